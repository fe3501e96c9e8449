// Parsing of a registry reply. Everything here works on bytes already received.
#include "quesselcore/reply.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <format>
#include <limits>
#include <new>
#include <utility>

#include "quesselcore/platform.hpp"

namespace quessel {

namespace {

using Bytes = const unsigned char*;

// Length of the White_Space character that starts at `i`, or 0. Expects valid UTF-8, but never
// reads past `n`.
std::size_t white_space_at(Bytes p, std::size_t i, std::size_t n) noexcept {
    const unsigned char c = p[i];
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    if (c == 0xC2) return i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0) ? 2 : 0;
    if (i + 2 >= n) return 0;
    const unsigned char b1 = p[i + 1], b2 = p[i + 2];
    switch (c) {
    case 0xE1:  // U+1680
        return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
        if (b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
        return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Length of the White_Space character that ends just before `end`, or 0. A candidate counts
// only when it ends exactly there: the byte two or three back may be an ASCII space in front
// of a longer letter.
std::size_t white_space_before(Bytes p, std::size_t end) noexcept {
    if (end == 0) return 0;
    if (p[end - 1] < 0x80) return white_space_at(p, end - 1, end);
    if (end >= 2 && white_space_at(p, end - 2, end) == 2) return 2;
    if (end >= 3 && white_space_at(p, end - 3, end) == 3) return 3;
    return 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<Bytes>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const std::size_t w = white_space_at(p, begin, end);
        if (w == 0) break;
        begin += w;
    }
    while (end > begin) {
        const std::size_t w = white_space_before(p + begin, end - begin);
        if (w == 0) break;
        end -= w;
    }
    return text.substr(begin, end - begin);
}

// The largest block a reply may announce: every size on its way (a 32-bit platform's
// Py_ssize_t included) holds 2 GiB - 1 bytes; more is refused rather than half held.
constexpr std::uint32_t largest_block = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::expected<std::uint32_t, ByteCountError> parse_byte_count(std::string_view first_line) {
    using Kind = ByteCountError::Kind;
    if (first_line.empty())
        return std::unexpected(ByteCountError{
            Kind::unexpected, "the registry closed the connection without replying"});
    if (static_cast<unsigned char>(first_line.front()) >= 0x80)
        return std::unexpected(ByteCountError{
            Kind::unexpected, "the first character of the reply is longer than one byte"});

    std::string_view digits = trim_white_space(first_line.substr(1));
    if (digits.empty())
        return std::unexpected(
            ByteCountError{Kind::parse, "cannot parse integer from empty string"});
    const ByteCountError invalid_digit{Kind::parse, "invalid digit found in string"};
    if (digits.size() == 1 && (digits[0] == '+' || digits[0] == '-'))
        return std::unexpected(invalid_digit);
    if (digits[0] == '+') digits.remove_prefix(1);

    // Left to right, so the first offending character decides: a non-digit is reported even
    // where the value has already overflowed.
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(invalid_digit);
        if (value > (std::numeric_limits<std::uint32_t>::max() - (c - '0')) / 10)
            return std::unexpected(
                ByteCountError{Kind::parse, "number too large to fit in target type"});
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > largest_block)
        return std::unexpected(ByteCountError{
            Kind::unexpected,
            std::format("the registry announced a block of {} bytes, more than the {} that can "
                        "be held",
                        value, largest_block)});
    return value;
}

namespace {

// Where and how a text stops being UTF-8. `length` is the maximal subpart at `index`; 0 means
// the text ends inside a sequence that is well formed so far.
struct Utf8Scan {
    bool valid;
    bool ascii;
    std::size_t index;
    std::size_t length;
};

Utf8Scan scan_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<Bytes>(bytes.data());
    const std::size_t n = bytes.size();
    bool ascii = true;
    std::size_t i = 0;
    while (i < n) {
        // Replies are nearly all ASCII: skip eight bytes at a time while no high bit is set.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        if (i == n) break;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        ascii = false;
        // The range of the second byte depends on the lead (no overlong forms, no surrogates,
        // nothing above U+10FFFF); the others are plain continuation bytes.
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return {false, false, i, 1};
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) return {false, false, i, 0};
            const unsigned char b = p[i + k];
            const bool fits = k == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
            if (!fits) return {false, false, i, k};
        }
        i += length;
    }
    return {true, ascii, n, 0};
}

}  // namespace

std::expected<Utf8Check, std::string> check_utf8(std::string_view bytes, std::size_t first_index) {
    const Utf8Scan scan = scan_utf8(bytes);
    if (scan.valid) return Utf8Check{scan.ascii};
    const std::size_t index = first_index + scan.index;
    if (scan.length == 0)
        return std::unexpected(std::format("incomplete utf-8 byte sequence from index {}", index));
    return std::unexpected(
        std::format("invalid utf-8 sequence of {} bytes from index {}", scan.length, index));
}

std::size_t ascii_length(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<Bytes>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word & 0x8080808080808080u) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

namespace {

inline bool is_ascii_separator(unsigned char c) noexcept {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

}  // namespace

std::size_t after_last_ascii_separator(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<Bytes>(bytes.data());
    for (std::size_t i = bytes.size(); i > 0; --i)
        if (is_ascii_separator(p[i - 1])) return i;
    return 0;
}

bool is_utf8(std::string_view bytes) noexcept { return scan_utf8(bytes).valid; }

Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)), released_(std::exchange(other.released_, 0)) {}

Block& Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        released_ = std::exchange(other.released_, 0);
    }
    return *this;
}

Block::~Block() { reset(); }

void Block::reset() noexcept {
    if (mapped_)
        platform::unmap_pages(data_, size_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
    released_ = 0;
}

std::expected<Block, std::string> Block::allocate(std::size_t size) {
    Block block;
    if (size == 0) return block;
    // Not new[], which writes every page: fresh pages from the kernel are already zero.
    if (size >= mapped_from) {
        block.data_ = static_cast<char*>(platform::map_pages(size));
        block.mapped_ = true;
    } else {
        block.data_ = static_cast<char*>(std::calloc(size, 1));
    }
    if (block.data_ == nullptr)
        return std::unexpected(std::format("could not obtain a block buffer of {} bytes", size));
    block.size_ = size;
    return block;
}

namespace {

// Where giving back memory up to `end` should stop, so that no huge page is split.
char* granule_floor(char* end) noexcept {
    const std::uintptr_t granule = platform::release_granule();
    return end - (reinterpret_cast<std::uintptr_t>(end) & (granule - 1));
}

}  // namespace

void Block::release_through(std::size_t offset) noexcept {
    if (!mapped_ || offset <= released_) return;
    // Through the end: the whole rest of the mapping, whose last part is never a huge page.
    if (offset >= size_) {
        const std::size_t page = platform::page_size();
        char* const end = data_ + (size_ + page - 1) / page * page;
        released_ =
            static_cast<std::size_t>(platform::release_pages(data_ + released_, end) - data_);
        return;
    }
    released_ = release_range(data_, released_, offset);
}

std::size_t Block::release_range(char* data, std::size_t from, std::size_t through) noexcept {
    char* const end = granule_floor(data + through);
    if (end <= data + from) return from;
    return static_cast<std::size_t>(platform::release_pages(data + from, end) - data);
}

namespace {

// Slots, not a lock: a child forked while another thread held a lock could never take it.
std::array<std::atomic<void*>, kept_arrays> spare_arrays{};

void* reuse_array() noexcept {
    for (std::atomic<void*>& slot : spare_arrays)
        if (slot.load(std::memory_order_relaxed) != nullptr)
            if (void* data = slot.exchange(nullptr, std::memory_order_acquire)) return data;
    return nullptr;
}

bool keep_array(void* data) noexcept {
    for (std::atomic<void*>& slot : spare_arrays) {
        void* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, data, std::memory_order_release))
            return true;
    }
    return false;
}

}  // namespace

void* allocate_array(std::size_t bytes) {
    void* data = nullptr;
    if (bytes == mapped_from) data = reuse_array();
    if (data == nullptr)
        data = bytes >= mapped_from ? platform::map_pages(bytes) : std::malloc(bytes);
    if (data == nullptr && bytes != 0) throw std::bad_alloc();
    return data;
}

void deallocate_array(void* data, std::size_t bytes) noexcept {
    if (bytes == mapped_from && keep_array(data)) return;
    if (bytes >= mapped_from)
        platform::unmap_pages(data, bytes);
    else
        std::free(data);
}

void RoutePrefixes::release_before(std::size_t i) noexcept {
    i = std::min(i, pieces.size());
    if (i == pieces.size())
        text.block.release_through(text.block.size());
    else
        text.block.release_through(pieces[i].offset);
    // Only pieces taken from our own pages are given back; heap memory stays as it is.
    if (pieces.capacity() * sizeof(Piece) >= mapped_from && i > released_pieces) {
        auto* base = reinterpret_cast<char*>(pieces.data());
        char* const from = base + released_pieces * sizeof(Piece);
        char* const end = granule_floor(reinterpret_cast<char*>(pieces.data() + i));
        if (end > from)
            released_pieces =
                static_cast<std::size_t>(platform::release_pages(from, end) - base) / sizeof(Piece);
    }
}

namespace {

// Marks (high bit) the bytes of a word that may start white space: below 0x21, or not ASCII.
// Adding 0x5F to the low seven bits never carries into the next byte, so every mark is exact.
inline std::uint64_t separator_candidates(std::uint64_t word) noexcept {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu, highs = 0x8080808080808080u;
    return (~((word & low7) + 0x5F5F5F5F5F5F5F5Fu) | word) & highs;
}

// A prefix takes at least nine bytes with its separator, so this rarely grows: growing would
// copy every piece into fresh pages, and reserved pages cost nothing until written. At most
// 16 Mi pieces (128 MiB of address space) are reserved at once, however large the text.
PieceList piece_list_for(std::size_t text_size) {
    PieceList pieces;
    pieces.reserve(std::min<std::size_t>(text_size / 9 + 1, std::size_t{1} << 24));
    return pieces;
}

}  // namespace

PieceList split_ascii_white_space(std::string_view text) {
    return split_ascii_white_space(text, piece_list_for(text.size()));
}

PieceList split_ascii_white_space(std::string_view text, PieceList pieces) {
    const auto* p = reinterpret_cast<Bytes>(text.data());
    const std::size_t n = text.size();
    // Every byte that is not white space belongs to a piece, so a piece is simply what lies
    // between two separators: [start, at).
    std::size_t start = 0;
    auto visit = [&](std::size_t at) {
        if (!is_ascii_separator(p[at])) return;  // a control character, kept
        if (at > start)
            pieces.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(at - start)});
        start = at + 1;
    };
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            // In ASCII text the candidates are exactly the bytes below 0x21.
            for (std::uint64_t marks = separator_candidates(word); marks != 0; marks &= marks - 1)
                visit(i + static_cast<std::size_t>(std::countr_zero(marks)) / 8);
        }
    }
    for (; i < n; ++i)
        if (p[i] <= 0x20) visit(i);
    if (n > start)
        pieces.push_back(
            {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(n - start)});
    return pieces;
}

PieceList split_white_space(std::string_view text) {
    const auto* p = reinterpret_cast<Bytes>(text.data());
    const std::size_t n = text.size();
    PieceList pieces = piece_list_for(n);

    // [start, ...) is the piece under way, if any; bytes before `next` are accounted for.
    std::size_t start = 0;
    bool in_piece = false;
    std::size_t next = 0;
    // Looks at the byte at `at`, which may be white space; everything before it is in a piece.
    auto visit = [&](std::size_t at) {
        if (at < next) return;  // inside a white-space character already taken
        if (at > next && !in_piece) {
            start = next;
            in_piece = true;
        }
        const std::size_t w = white_space_at(p, at, n);
        if (w == 0) {
            if (!in_piece) {
                start = at;
                in_piece = true;
            }
            next = at + 1;
            return;
        }
        if (in_piece) {
            pieces.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(at - start)});
            in_piece = false;
        }
        next = at + w;
    };

    std::size_t i = 0;
    // Most bytes are printable ASCII inside a prefix: only the marked bytes are looked at.
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            for (std::uint64_t marks = separator_candidates(word); marks != 0; marks &= marks - 1)
                visit(i + static_cast<std::size_t>(std::countr_zero(marks)) / 8);
        }
    }
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        if (c <= 0x20 || c >= 0x80) visit(i);
    }
    if (n > next && !in_piece) {
        start = next;
        in_piece = true;
    }
    if (in_piece)
        pieces.push_back(
            {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(n - start)});
    return pieces;
}

}  // namespace quessel
