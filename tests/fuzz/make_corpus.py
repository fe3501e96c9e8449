#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_reply: every reply of the shared table of replies
(tests/data/reply_cases.json) in its own segments, a few of them ended by a reset or cut
elsewhere, the start of each endless first line, and a block larger than the reader's buffer.
Seeds the fuzzer found itself stay as they are.

Each file is a header (byte 0: cut count in bits 0-4, reset-at-end in bit 5; then one 16-bit
little-endian length per cut) followed by the stream the server sends.
"""
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
import reply_cases  # noqa: E402

# Replies of the table that are ended by a reset instead of a close as well.
ALSO_RESET = ("two_prefixes_then_closing_line", "block_cut_short",
              "count_without_line_feed_then_close", "past_limit_without_line_feed_then_close")
# Replies of the table cut elsewhere as well: right at the first line's limit, and inside a
# character across it.
ALSO_CUT = {"digits_past_limit": [1024, 1], "character_straddles_limit": [1023, 1, 1]}
# Endless first lines as far as a seed goes.
ENDLESS_LENGTH = 5200


def header(cuts, reset=False):
    return bytes([len(cuts) | (0x20 if reset else 0)]) + b"".join(struct.pack("<H", n) for n in cuts)


def seed(exchange, reset):
    cuts = [len(segment) for segment in exchange.segments[:-1]]
    if len(cuts) > 0x1F:  # more cuts than the header holds: every byte apart, as far as it goes
        cuts = cuts[:0x1F]
    return header(cuts, reset) + exchange.stream


def main():
    out = pathlib.Path(__file__).with_name("corpus")
    out.mkdir(exist_ok=True)
    for exchange in reply_cases.exchanges():
        (out / exchange.name).write_bytes(seed(exchange, exchange.end == "reset"))
        if exchange.name in ALSO_RESET:
            (out / f"{exchange.name}_reset").write_bytes(seed(exchange, True))
        if exchange.name in ALSO_CUT:
            (out / f"{exchange.name}_cut").write_bytes(header(ALSO_CUT[exchange.name])
                                                       + exchange.stream)
    for endless in reply_cases.endless_first_lines():
        line = endless.start + endless.unit * (ENDLESS_LENGTH // len(endless.unit))
        (out / f"endless_{endless.name}").write_bytes(header([]) + line)
    # A block larger than the reader's buffer: receives that bypass it, a line behind it.
    block = b" ".join(b"10.%d.%d.0/24" % (i // 256, i % 256) for i in range(1500)) + b"\n"
    large = b"A%d\n" % len(block) + block + b"C\n"
    (out / "large_block").write_bytes(header([]) + large)
    (out / "large_block_cut").write_bytes(header([100, 8192, 9000]) + large)


if __name__ == "__main__":
    main()
