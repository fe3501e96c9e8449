// The reply parsing on its own: byte count, UTF-8 check, split, block buffer. No sockets. The
// first lines and blocks are those of the shared table (reply_cases.hpp).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quesselcore/platform.hpp"
#include "quesselcore/reply.hpp"
#include "reply_cases.hpp"

// Sanitizers replace calloc: theirs may write every page, and reports an impossible size
// instead of returning null.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUESSEL_SANITIZED_ALLOCATOR 1
#elifdef __has_feature
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUESSEL_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace quessel {
namespace {

using test::Expected;

// The first lines of the shared table.
class ByteCount : public ::testing::TestWithParam<test::FirstLineCase> {};

TEST_P(ByteCount, Parses) {
    const auto& c = GetParam();
    const auto parsed = parse_byte_count(c.line);
    switch (c.expected.kind) {
    case Expected::Kind::prefixes:
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(*parsed, c.count);
        break;
    case Expected::Kind::registry_error:
        ASSERT_FALSE(parsed) << "got " << *parsed;
        EXPECT_EQ(parsed.error().kind, ByteCountError::Kind::parse);
        EXPECT_EQ(parsed.error().text, c.expected.text);
        break;
    case Expected::Kind::unexpected:
        ASSERT_FALSE(parsed) << "got " << *parsed;
        EXPECT_EQ(parsed.error().kind, ByteCountError::Kind::unexpected);
        EXPECT_EQ(parsed.error().text, c.expected.text);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(FirstLine, ByteCount, ::testing::ValuesIn(test::first_line_cases()),
                         [](const auto& info) { return info.param.name; });

// The blocks of the shared table: the UTF-8 check, then both splits where they apply.
class BlockText : public ::testing::TestWithParam<test::BlockCase> {};

std::vector<std::string> pieces_of(const std::string& text, const PieceList& list) {
    std::vector<std::string> pieces;
    for (const Piece& p : list) pieces.push_back(text.substr(p.offset, p.length));
    return pieces;
}

TEST_P(BlockText, ChecksAndSplits) {
    const auto& c = GetParam();
    const auto checked = check_utf8(c.block);
    const bool valid = c.expected.kind == Expected::Kind::prefixes;
    EXPECT_EQ(is_utf8(c.block), valid);
    if (!valid) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.expected.text);
        return;
    }
    ASSERT_TRUE(checked) << checked.error();
    bool ascii = true;
    for (unsigned char b : c.block) ascii = ascii && b < 0x80;
    EXPECT_EQ(checked->ascii, ascii);
    EXPECT_EQ(pieces_of(c.block, split_white_space(c.block)), c.expected.prefixes);
    // An ASCII text gives the same pieces through the ASCII split.
    if (ascii) {
        EXPECT_EQ(pieces_of(c.block, split_ascii_white_space(c.block)), c.expected.prefixes);
    }
}

INSTANTIATE_TEST_SUITE_P(Block, BlockText, ::testing::ValuesIn(test::block_cases()),
                         [](const auto& info) { return info.param.name; });

// A text checked from `first_index` on, its start being known ASCII already: both error texts
// count from the start of the whole text.
struct Utf8FromCase {
    const char* name;
    std::string bytes;
    std::size_t first_index;
    std::string error;  // empty: valid
};

class Utf8From : public ::testing::TestWithParam<Utf8FromCase> {};

TEST_P(Utf8From, CountsIndexesFromTheWholeText) {
    const auto& c = GetParam();
    const auto checked = check_utf8(c.bytes, c.first_index);
    if (c.error.empty()) {
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_FALSE(checked->ascii);
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Block, Utf8From,
    ::testing::Values(
        Utf8FromCase{"valid_after_the_start", "\xC3\xA9 x", 1000, ""},
        Utf8FromCase{"invalid",
                     "\xC3\xA9"
                     "ab\xFF",
                     1000, "invalid utf-8 sequence of 1 bytes from index 1004"},
        Utf8FromCase{"invalid_two_bytes", "\xE2\x82z", 70,
                     "invalid utf-8 sequence of 2 bytes from index 70"},
        Utf8FromCase{"incomplete", "\xC3\xA9 \xE2\x82", 1048576,
                     "incomplete utf-8 byte sequence from index 1048579"},
        // Indexes of blocks near the largest count, past what 32 bits hold, still add up.
        Utf8FromCase{"index_past_32_bits", "\x80", 5000000000,
                     "invalid utf-8 sequence of 1 bytes from index 5000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AsciiScanCase {
    const char* name;
    std::string bytes;
    std::size_t ascii;            // ascii_length
    std::size_t after_separator;  // after_last_ascii_separator of those ASCII bytes
};

class AsciiScan : public ::testing::TestWithParam<AsciiScanCase> {};

TEST_P(AsciiScan, FindsTheAsciiStartAndItsLastSeparator) {
    const auto& c = GetParam();
    const std::size_t ascii = ascii_length(c.bytes);
    EXPECT_EQ(ascii, c.ascii);
    EXPECT_EQ(after_last_ascii_separator(std::string_view(c.bytes).substr(0, c.ascii)),
              c.after_separator);
}

using namespace std::string_literals;

AsciiScanCase separator_case(const char* name, char separator) {
    return {name, "ab"s + separator + "cd", 5, 3};
}
AsciiScanCase control_case(const char* name, char control) {
    return {name, "ab"s + control + "cd", 5, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Block, AsciiScan,
    ::testing::Values(
        AsciiScanCase{"empty", "", 0, 0},
        AsciiScanCase{"ascii_without_separator", "192.0.2.0/24", 12, 0},
        AsciiScanCase{"ascii_ending_in_line_feed", "192.0.2.0/24\n198.51.100.0/24\n", 29, 29},
        AsciiScanCase{"separator_first_only", " 192.0.2.0/24", 13, 1},
        AsciiScanCase{"last_of_several_separators", "a b\tc\r\nd", 8, 7},
        AsciiScanCase{"high_byte_first", "\xC3\xA9 a b", 0, 0},
        AsciiScanCase{"high_byte_in_the_middle", "ab c\xC3\xA9 d", 4, 3},
        AsciiScanCase{"high_byte_last", "abc def\xFF", 7, 4},
        AsciiScanCase{"separator_after_high_byte_not_counted", "ab\x80 c d", 2, 0},
        AsciiScanCase{"high_byte_starts_the_second_word", "abcdefgh\x80 x", 8, 0},
        AsciiScanCase{"high_byte_inside_the_second_word", "abcdefgh ij\x80kl", 11, 9},
        AsciiScanCase{"high_byte_in_the_tail_after_words", std::string(19, 'a') + " \xE2\x82\xAC",
                      20, 20},
        AsciiScanCase{"high_byte_after_many_words",
                      std::string(64, 'a') + "\n" + std::string(30, 'b') + "\xC2\xA0", 95, 65},
        separator_case("tab", '\t'), separator_case("line_feed", '\n'),
        separator_case("vertical_tab", '\v'), separator_case("form_feed", '\f'),
        separator_case("carriage_return", '\r'), separator_case("space", ' '),
        control_case("nul_is_not_a_separator", '\0'),
        control_case("backspace_is_not_a_separator", '\x08'),
        control_case("shift_out_is_not_a_separator", '\x0E'),
        control_case("file_separator_is_not_a_separator", '\x1C'),
        control_case("unit_separator_is_not_a_separator", '\x1F'),
        control_case("delete_is_not_a_separator", '\x7F')),
    [](const auto& info) { return std::string(info.param.name); });

// Random texts of `length` characters at most, drawn from white-space and other characters,
// each with the pieces a character-by-character reading gives.
struct ReferenceCase {
    std::string text;
    std::vector<std::string> pieces;
};

ReferenceCase random_reference_case(std::mt19937& random, int max_length,
                                    const std::vector<std::string>& white,
                                    const std::vector<std::string>& other) {
    ReferenceCase c;
    bool in_piece = false;
    const int length = static_cast<int>(random() % static_cast<unsigned>(max_length));
    for (int k = 0; k < length; ++k) {
        if (random() % 3 == 0) {
            c.text += white[random() % white.size()];
            in_piece = false;
        } else {
            const std::string& character = other[random() % other.size()];
            if (!in_piece) c.pieces.emplace_back();
            c.pieces.back() += character;
            c.text += character;
            in_piece = true;
        }
    }
    return c;
}

// The split against the reference on random mixes of ASCII, every White_Space character and
// other multibyte characters (fixed seed).
TEST(Split, AgreesWithACharacterByCharacterReference) {
    const std::vector<std::string> white = {"\t",           "\n",           "\v",
                                            "\f",           "\r",           " ",
                                            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                            "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                            "\xE3\x80\x80"};
    const std::vector<std::string> other = {"a",
                                            "7",
                                            "/",
                                            ":",
                                            ".",
                                            "\x01",
                                            "\x7F",
                                            "\xC3\xA9",
                                            "\xC2\xA1",
                                            "\xE2\x80\x8B",
                                            "\xE1\x9A\x81",
                                            "\xE3\x80\x81",
                                            "\xF0\x9F\x98\x80"};
    std::mt19937 random(20240601);
    for (int round = 0; round < 2000; ++round) {
        const ReferenceCase c = random_reference_case(random, 40, white, other);
        ASSERT_EQ(pieces_of(c.text, split_white_space(c.text)), c.pieces)
            << "text of " << c.text.size() << " bytes, round " << round;
    }
}

// The ASCII split against the same reference, on ASCII text only: every separator, and the
// control characters around them that are not white space.
TEST(Split, AsciiSplitAgreesWithACharacterByCharacterReference) {
    const std::vector<std::string> white = {"\t", "\n", "\v", "\f", "\r", " "};
    const std::vector<std::string> other = {"a",    "7",    "/",    ":",    ".",   "\x01",
                                            "\x08", "\x0E", "\x1C", "\x1F", "\x7F"};
    std::mt19937 random(20261214);
    for (int round = 0; round < 4000; ++round) {
        const ReferenceCase c = random_reference_case(random, 48, white, other);
        ASSERT_EQ(pieces_of(c.text, split_ascii_white_space(c.text)), c.pieces)
            << "text of " << c.text.size() << " bytes, round " << round;
    }
}

TEST(Block, ZeroSizeIsEmpty) {
    auto block = Block::allocate(0);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 0u);
    EXPECT_TRUE(block->view().empty());
}

TEST(Block, IsZeroFilled) {
    auto block = Block::allocate(100000);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->view(), std::string(100000, '\0'));
}

// An announced count must cost nothing until its bytes arrive: almost none of a large block's
// pages are resident after allocation. Large blocks are mapped, not taken from calloc, so this
// holds under the sanitizers too.
TEST(Block, LargeBlockIsNotTouched) {
    constexpr std::size_t size = std::size_t{1} << 30;
    auto block = Block::allocate(size);
    ASSERT_TRUE(block) << block.error();
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto begin =
        reinterpret_cast<std::uintptr_t>(block->data()) & ~static_cast<std::uintptr_t>(page - 1);
    const std::size_t span = reinterpret_cast<std::uintptr_t>(block->data()) + size - begin;
    std::vector<unsigned char> resident((span + page - 1) / page);
    // The page that holds the block's start lies before the block: only an address reaches it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), span, resident.data()), 0);
    std::size_t touched = 0;
    for (unsigned char r : resident) touched += r & 1;
    EXPECT_LT(touched, 16u) << "of " << resident.size() << " pages";
}

// Which pages of [data, data + size) are resident: one flag per page, from the page that
// holds `data`.
std::vector<bool> resident_pages(const void* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::size_t span = reinterpret_cast<std::uintptr_t>(data) + size - begin;
    std::vector<unsigned char> flags((span + page - 1) / page);
    // As above: the first page may start before `data`.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (::mincore(reinterpret_cast<void*>(begin), span, flags.data()) != 0) return {};
    return std::vector<bool>(flags.begin(), flags.end());
}

// Pages of memory at `base` that giving back through `offset` frees: the whole release granules
// (huge pages, where the system may use them) before it.
std::size_t pages_given_back(const void* base, std::size_t offset) {
    const auto granule = static_cast<std::uintptr_t>(platform::release_granule());
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const auto end = (start + offset) & ~(granule - 1);
    return end > start ? (end - start) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Offsets are counted in units of a whole number of release granules, four of them and 100
// bytes making a large block.
std::size_t release_unit() { return std::max(platform::release_granule(), mapped_from / 2); }

struct ReleaseCase {
    const char* name;
    std::size_t units;     // the offset: this many units, and
    std::ptrdiff_t bytes;  // this many bytes more
};

class BlockRelease : public ::testing::TestWithParam<ReleaseCase> {};

// The memory before the offset is given back, not one granule more: the bytes from the offset
// on are still there, and the rest of the block stays resident.
TEST_P(BlockRelease, GivesBackTheWholeGranulesBeforeTheOffset) {
    const ReleaseCase& c = GetParam();
    const std::size_t unit = release_unit();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 4 * unit + 100;
    const std::size_t offset = c.units * unit + static_cast<std::size_t>(c.bytes);
    auto block = Block::allocate(size);
    ASSERT_TRUE(block) << block.error();
    for (std::size_t i = 0; i < size; ++i) block->data()[i] = static_cast<char>('a' + i % 26);

    block->release_through(offset);

    const std::vector<bool> resident = resident_pages(block->data(), size);
    ASSERT_EQ(resident.size(), (size + page - 1) / page);
    const std::size_t released =
        offset >= size ? resident.size() : pages_given_back(block->data(), offset);
    if (c.units > 1 && offset < size) {
        ASSERT_GT(released, 0u);
    }
    for (std::size_t p = 0; p < resident.size(); ++p)
        ASSERT_EQ(resident[p], p >= released) << "page " << p << " of " << resident.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char expected = i < released * page ? '\0' : static_cast<char>('a' + i % 26);
        ASSERT_EQ(block->data()[i], expected) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Block, BlockRelease,
    ::testing::Values(ReleaseCase{"Nothing", 0, 0}, ReleaseCase{"OneByteShortOfAUnit", 1, -1},
                      ReleaseCase{"OneUnit", 1, 0}, ReleaseCase{"InsideAUnit", 3, 7},
                      ReleaseCase{"TheLastWholeUnit", 4, 0}, ReleaseCase{"TheLastByte", 4, 99},
                      ReleaseCase{"ToTheEnd", 4, 100}, ReleaseCase{"PastTheEnd", 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Releases in steps add up, and an offset already passed gives back nothing more.
TEST(Block, ReleasesInStepsAndNeverBackwards) {
    const std::size_t unit = release_unit();
    const std::size_t size = 4 * unit;
    auto block = Block::allocate(size);
    ASSERT_TRUE(block) << block.error();
    std::memset(block->data(), 'x', size);
    block->release_through(unit);
    block->release_through(unit / 2);
    const std::size_t first = pages_given_back(block->data(), unit);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::memset(block->data(), 'y', first * page);  // written again: resident again
    block->release_through(2 * unit);
    const std::size_t second = pages_given_back(block->data(), 2 * unit);
    ASSERT_GT(second, first);
    const std::vector<bool> resident = resident_pages(block->data(), size);
    for (std::size_t p = 0; p < resident.size(); ++p)
        ASSERT_EQ(resident[p], p < first || p >= second) << "page " << p;
}

struct RangeCase {
    const char* name;
    // [from, through) as a number of units and bytes more, each.
    std::size_t from_units;
    std::size_t from_bytes;
    std::size_t through_units;
    std::size_t through_bytes;
};

class BlockReleaseRange : public ::testing::TestWithParam<RangeCase> {};

// A reader other than the owner gives back the whole pages of [from, granule floor of through)
// and keeps the returned mark; a range too short to hold one whole page gives back nothing and
// leaves the mark where it was.
TEST_P(BlockReleaseRange, GivesBackTheWholePagesOfTheRange) {
    const RangeCase& c = GetParam();
    const std::size_t unit = release_unit();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 4 * unit + 100;
    const std::size_t from = c.from_units * unit + c.from_bytes;
    const std::size_t through = c.through_units * unit + c.through_bytes;
    auto block = Block::allocate(size);
    ASSERT_TRUE(block) << block.error();
    for (std::size_t i = 0; i < size; ++i) block->data()[i] = static_cast<char>('a' + i % 26);

    const std::size_t mark = Block::release_range(block->data(), from, through);

    // The block starts on a page, so these are counted from its start.
    const std::size_t first = (from + page - 1) / page * page;
    const std::size_t floor = pages_given_back(block->data(), through) * page;
    const bool releases = floor > first;
    EXPECT_EQ(mark, releases ? floor : from);
    const std::vector<bool> resident = resident_pages(block->data(), size);
    ASSERT_EQ(resident.size(), (size + page - 1) / page);
    for (std::size_t p = 0; p < resident.size(); ++p) {
        const bool released = releases && p * page >= first && p * page < floor;
        ASSERT_EQ(resident[p], !released) << "page " << p << " of " << resident.size();
    }
    for (std::size_t i = 0; i < size; ++i) {
        const bool released = releases && i >= first && i < floor;
        ASSERT_EQ(block->data()[i], released ? '\0' : static_cast<char>('a' + i % 26))
            << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Block, BlockReleaseRange,
    ::testing::Values(RangeCase{"FromTheStart", 0, 0, 2, 0},
                      RangeCase{"FromAMarkToInsideAUnit", 1, 0, 3, 7},
                      RangeCase{"FromInsideAPage", 1, 1, 3, 0}, RangeCase{"EmptyRange", 2, 0, 2, 0},
                      RangeCase{"LessThanAPageFromAMark", 2, 0, 2, 4095},
                      RangeCase{"LessThanAPageAcrossAPageStart", 2, 1, 2, 4097},
                      RangeCase{"ToTheLastByte", 1, 0, 4, 99}),
    [](const auto& info) { return std::string(info.param.name); });

// A small block comes from the heap, which it shares: it is never given back piecemeal.
TEST(Block, SmallBlockKeepsItsBytes) {
    const std::size_t size = mapped_from - 1;
    auto block = Block::allocate(size);
    ASSERT_TRUE(block) << block.error();
    std::memset(block->data(), 'x', size);
    block->release_through(size);
    EXPECT_EQ(block->view(), std::string(size, 'x'));
}

// The hand-over's use: prefixes taken in order, the memory behind them given back on the way.
// Freed arrays of `mapped_from` bytes come back, written as they were, up to `kept_arrays` of
// them; the rest were unmapped, and fresh mappings read as zero.
TEST(PageArrays, ArraysOfTheMappedSizeAreReusedUpToTheBound) {
    // Whatever an earlier test left for reuse is taken first, so that every slot is free.
    std::vector<void*> earlier;
    earlier.reserve(kept_arrays);
    for (std::size_t i = 0; i < kept_arrays; ++i) earlier.push_back(allocate_array(mapped_from));
    constexpr std::size_t count = kept_arrays * 3;
    std::vector<void*> arrays;
    arrays.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        arrays.push_back(allocate_array(mapped_from));
        std::memset(arrays.back(), 0xAB, mapped_from);
    }
    for (void* data : arrays) deallocate_array(data, mapped_from);
    arrays.clear();
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        arrays.push_back(allocate_array(mapped_from));
        const auto* bytes = static_cast<const unsigned char*>(arrays.back());
        ASSERT_TRUE(bytes[0] == 0xAB || bytes[0] == 0) << "array " << i;
        ASSERT_EQ(bytes[0], bytes[mapped_from - 1]) << "array " << i;
        written += bytes[0] == 0xAB;
    }
    EXPECT_EQ(written, kept_arrays);
    for (void* data : arrays) deallocate_array(data, mapped_from);
    for (void* data : earlier) deallocate_array(data, mapped_from);
}

TEST(RoutePrefixes, ReleaseBeforeGivesBackTheConsumedPiecesAndBlock) {
    const std::string prefix = "192.0.2.0/24 ";  // 13 bytes
    const std::size_t count = 1000000;           // 13 MB of text, 8 MB of pieces
    auto block = Block::allocate(prefix.size() * count);
    ASSERT_TRUE(block) << block.error();
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(block->data() + i * prefix.size(), prefix.data(), prefix.size());
    RoutePrefixes prefixes{ReplyText{std::move(*block), true}, {}};
    prefixes.pieces = split_white_space(prefixes.text.view());
    ASSERT_EQ(prefixes.size(), count);

    const std::size_t half = count / 2;
    prefixes.release_before(half);

    const Block& text = prefixes.text.block;
    const std::size_t text_released = pages_given_back(text.data(), half * prefix.size());
    const std::vector<bool> text_pages = resident_pages(text.data(), text.size());
    ASSERT_GT(text_released, 0u);
    for (std::size_t p = 0; p < text_pages.size(); ++p)
        ASSERT_EQ(text_pages[p], p >= text_released) << "text page " << p;
    const std::size_t pieces_released =
        pages_given_back(prefixes.pieces.data(), half * sizeof(Piece));
    const std::vector<bool> piece_pages =
        resident_pages(prefixes.pieces.data(), count * sizeof(Piece));
    ASSERT_GT(pieces_released, 0u);
    for (std::size_t p = 0; p < piece_pages.size(); ++p)
        ASSERT_EQ(piece_pages[p], p >= pieces_released) << "piece page " << p;
    for (std::size_t i = half; i < count; ++i) ASSERT_EQ(prefixes[i], "192.0.2.0/24") << i;

    prefixes.release_before(count);
    for (bool r : resident_pages(text.data(), text.size())) ASSERT_FALSE(r);
}

#ifndef QUESSEL_SANITIZED_ALLOCATOR
TEST(Block, UnobtainableSizeIsAnError) {
    const std::size_t size = std::size_t{1} << 62;
    auto block = Block::allocate(size);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error(), "could not obtain a block buffer of 4611686018427387904 bytes");
}
#endif

}  // namespace
}  // namespace quessel
