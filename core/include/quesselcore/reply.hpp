// Pure parsing of a registry reply: the byte count, the UTF-8 check, the split into prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quessel {

// Parses the byte count from the first line: the first character dropped (it must be one
// byte), white space trimmed, an unsigned 32-bit decimal. Errors carry the exact texts
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
struct ByteCountError {
    enum class Kind { parse, unexpected } kind;
    std::string text;
};
std::expected<std::uint32_t, ByteCountError> parse_byte_count(std::string_view first_line);

// Checks `bytes` as strict UTF-8. On failure the error is the exact text
// ("invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}").
struct Utf8Check {
    bool ascii;  // every byte below 0x80
};
std::expected<Utf8Check, std::string> check_utf8(std::string_view bytes);

// True when the whole text is valid UTF-8 (the first-line check).
bool is_utf8(std::string_view bytes) noexcept;

// A block of the reply, obtained zero-filled in one piece (calloc: large blocks cost no memory
// until their bytes arrive).
class Block {
public:
    Block() = default;
    // Empty optional-like result when the memory cannot be had.
    static std::expected<Block, std::string> allocate(std::size_t size);

    char* data() noexcept { return data_.get(); }
    const char* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// The validated text of a data block: UTF-8, and whether it is all ASCII.
struct ReplyText {
    Block block;
    bool ascii = true;
    std::string_view view() const noexcept { return block.view(); }
};

// One prefix: a piece of the block.
struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
};

// Splits `text` at every White_Space character, dropping empty pieces, in order.
std::vector<Piece> split_white_space(std::string_view text);

// The route prefixes of a reply: the block and the offsets of its pieces, so that each string
// is made once, straight from the block.
struct RoutePrefixes {
    ReplyText text;
    std::vector<Piece> pieces;

    std::size_t size() const noexcept { return pieces.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
        return text.view().substr(pieces[i].offset, pieces[i].length);
    }
};

}  // namespace quessel
