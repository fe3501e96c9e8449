#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_reply: the cases of the reply table, whole and in segments.

Each file is a header (byte 0: cut count in bits 0-4, reset-at-end in bit 5; then one 16-bit
little-endian length per cut) followed by the stream the server sends.
"""
import pathlib
import struct

TWO = b"192.0.2.0/24 198.51.100.0/24\n"


def reply(block):
    """A whole successful reply around `block` (text)."""
    data = block.encode()
    return b"A%d\n" % len(data) + data + b"C\n"


CASES = {
    "a29_two_prefixes": b"A29\n" + TWO + b"C\n",
    "a0_empty": b"A0\nC\n",
    "d_no_key": b"D\n",
    "c_alone": b"C\n",
    "f_message": b"F unrecognized command\n",
    "lf_only": b"\n",
    "cr_and_spaces": b"A  29 \r\n" + TWO + b"C\n",
    "plus_count": b"A+29\n" + TWO,
    "minus_count": b"A-29\n" + TWO,
    "plus_only": b"A+\n",
    "max_then_letter": b"A4294967295x\n",
    "too_large": b"A4294967296\n",
    "above_largest_block": b"A2147483648\n",
    "largest_block_early_eof": b"A2147483647\n" + TWO,
    "digit_status": b"12\nab",
    "count_without_lf": b"A5",
    "zero_without_lf": b"A0",
    "early_eof": b"A100\n" + TWO,
    "close_before_reply": b"",
    "multibyte_status": "é29\n".encode() + TWO,
    "first_line_invalid_utf8": b"A2\xff\n..",
    "unicode_space_around_count": "A\u00a029\u3000\n".encode() + TWO,
    "bad_utf8_fifth_byte": b"A8\nabcd\xffefg",
    "incomplete_three_byte": b"A6\nabcd\xe2\x82",
    "surrogate": b"A3\n\xed\xa0\x80",
    "overlong": b"A2\n\xc0\xaf",
    "separators": reply("192.0.2.0/24\t\t198.51.100.0/24  \r\n203.0.113.0/24\u00a0192.0.2.0/24\n"),
    "nonascii_pieces": reply("π/24\u2028∅ 10.0.0.0/8\u3000"),
    # The first line's limit is 1024 bytes with its LF.
    "first_line_at_limit": b"A" + b"0" * 1020 + b"29\n" + TWO,
    "first_line_past_limit": b"A" + b"0" * 1021 + b"29\n" + TWO,
    "first_line_at_limit_without_lf": b"A" + b"0" * 1023,
    "first_line_past_limit_without_lf": b"A" + b"0" * 1024,
    "first_line_endless_letters": b"A" + b"abcdefghijklmnopqrstuvwxyz" * 200,
    "first_line_char_across_limit": b"A" + b" " * 1022 + "\u00a0".encode() + b"\n" + TWO,
    "first_line_invalid_past_limit": b"A" + b"\xff" * 1023 + b"\n",
}


def header(cuts, reset=False):
    return bytes([len(cuts) | (0x20 if reset else 0)]) + b"".join(struct.pack("<H", n) for n in cuts)


def main():
    out = pathlib.Path(__file__).with_name("corpus")
    out.mkdir(exist_ok=True)
    for name, stream in CASES.items():
        (out / name).write_bytes(header([]) + stream)
    # The same replies cut where the reader turns: inside the first line, at its end, in the block.
    (out / "a29_cut_in_count").write_bytes(header([2, 1, 3]) + CASES["a29_two_prefixes"])
    (out / "a29_byte_by_byte").write_bytes(header([1] * 31) + CASES["a29_two_prefixes"])
    (out / "separators_cut_in_nbsp").write_bytes(header([4, 47, 1]) + CASES["separators"])
    (out / "incomplete_cut").write_bytes(header([3, 4]) + CASES["incomplete_three_byte"])
    # Cut right at the first line's limit, and inside a character across it.
    (out / "first_line_cut_at_limit").write_bytes(header([1024, 1]) + CASES["first_line_past_limit"])
    (out / "first_line_cut_in_char").write_bytes(header([1023, 1, 1])
                                                 + CASES["first_line_char_across_limit"])
    (out / "reset_after_first_line_past_limit").write_bytes(
        header([], reset=True) + CASES["first_line_past_limit_without_lf"])
    # End with a reset instead of a close.
    (out / "reset_after_reply").write_bytes(header([], reset=True) + CASES["a29_two_prefixes"])
    (out / "reset_early").write_bytes(header([4], reset=True) + CASES["early_eof"])
    (out / "reset_count_without_lf").write_bytes(header([], reset=True) + CASES["count_without_lf"])
    # A block larger than the reader's buffer: receives that bypass it, a line behind it.
    block = b" ".join(b"10.%d.%d.0/24" % (i // 256, i % 256) for i in range(1500)) + b"\n"
    large = b"A%d\n" % len(block) + block + b"C\n"
    (out / "large_block").write_bytes(header([]) + large)
    (out / "large_block_cut").write_bytes(header([100, 8192, 9000]) + large)


if __name__ == "__main__":
    main()
