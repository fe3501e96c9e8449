// A registry reply once its bytes are in: the byte count, the UTF-8 check, the split into
// prefixes, and the memory they live in (the block, zero-filled and mapped from the kernel when
// large, with pages given back as a reader finishes with them; the piece lists, from the same
// allocator). No sockets and no waits. Failures are values, except memory exhaustion in a split:
// PieceList grows through PageAllocator, which throws std::bad_alloc as any standard allocator
// must. RegistryClient catches it (a watched block stops being told; a final split fails the
// query as an UnexpectedFailure); any other caller of a split must catch it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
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
// "incomplete utf-8 byte sequence from index {i}"), indexes counted from `first_index`: the
// position of `bytes` in a text whose start is already known to be ASCII.
struct Utf8Check {
    bool ascii;  // every byte below 0x80
};
std::expected<Utf8Check, std::string> check_utf8(std::string_view bytes,
                                                 std::size_t first_index = 0);

// The number of bytes at the start of `bytes` that are ASCII.
std::size_t ascii_length(std::string_view bytes) noexcept;

// Where the last ASCII separator of `bytes` ends (the index after it), or 0 without one.
// `bytes` must be ASCII.
std::size_t after_last_ascii_separator(std::string_view bytes) noexcept;

// True when the whole text is valid UTF-8 (the first-line check).
bool is_utf8(std::string_view bytes) noexcept;

// Arrays of at least this many bytes are mapped from the kernel rather than taken from the heap,
// so that the pages a reader has finished with can be given back while the rest is in use. At
// 1 MiB a mapping's two system calls are a small share of filling it, and smaller arrays are
// freed whole soon enough.
inline constexpr std::size_t mapped_from = std::size_t{1} << 20;

// A block of the reply, obtained zero-filled in one piece: calloc, or fresh pages for a large
// one, so that an announced count costs memory only as its bytes arrive.
class Block {
public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    static std::expected<Block, std::string> allocate(std::size_t size);

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Gives back the whole pages of a large block before `offset`, for a reader that is done
    // with them: those bytes read as zero afterwards. Small blocks keep their memory.
    void release_through(std::size_t offset) noexcept;

    // The same for a reader that is not the block's owner and keeps its own mark: gives back
    // the whole pages of the large block at `data` in [from, through) and returns where that
    // ended (`from` when no whole page fits).
    static std::size_t release_range(char* data, std::size_t from, std::size_t through) noexcept;

private:
    void reset() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::size_t released_ = 0;  // bytes from the start already given back
};

// Heap memory for small arrays, fresh pages for those of at least `mapped_from` bytes.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;

    friend bool operator==(const PageAllocator&, const PageAllocator&) = default;
};

// Arrays of exactly `mapped_from` bytes (the pieces told while a reply arrives, strings kept
// aside) come and go by the hundred for each large reply, and mapping and unmapping one costs
// tens of microseconds: its page faults, and a flush of the address cache of every processor
// that runs the process. Up to this many freed ones wait for reuse with the pages they were
// written on, so at most 16 MiB stay resident for them; the others go back to the system.
inline constexpr std::size_t kept_arrays = 16;

// What PageAllocator uses: throws std::bad_alloc, as operator new does (see the top of this file
// for who catches it).
void* allocate_array(std::size_t bytes);
void deallocate_array(void* data, std::size_t bytes) noexcept;

template <class T>
T* PageAllocator<T>::allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_array(n * sizeof(T)));
}

template <class T>
void PageAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    deallocate_array(p, n * sizeof(T));
}

// The validated text of a data block: UTF-8, and whether it is all ASCII.
struct ReplyText {
    Block block;
    bool ascii = true;
    // Bytes at the start that a BlockWatcher was told of (ASCII, ending after a separator):
    // their pieces are the watcher's to make.
    std::size_t watched = 0;
    std::string_view view() const noexcept { return block.view(); }
};

// One prefix: a piece of the block.
struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
};

using PieceList = std::vector<Piece, PageAllocator<Piece>>;

// Splits `text` at every White_Space character, dropping empty pieces, in order. Both splits
// throw std::bad_alloc when no memory can be had for the pieces.
PieceList split_white_space(std::string_view text);
// The same for a text known to be all ASCII, where white space is one byte (tab to CR, space)
// and most of the work is finding the separators.
PieceList split_ascii_white_space(std::string_view text);
// The same, appending to `pieces` (whose reserved room decides where the pieces live).
PieceList split_ascii_white_space(std::string_view text, PieceList pieces);

// The route prefixes of a reply: the block and the offsets of its pieces, so that each string
// is made once, straight from the block. The pieces start after `text.watched`: those before
// are the watcher's.
struct RoutePrefixes {
    ReplyText text;
    PieceList pieces;

    std::size_t size() const noexcept { return pieces.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
        return text.view().substr(pieces[i].offset, pieces[i].length);
    }
    // For a reader that takes the prefixes in order, once: gives back the memory of the pieces
    // before `i` and of the block before the piece `i`. Those read as empty afterwards.
    void release_before(std::size_t i) noexcept;

    std::size_t released_pieces = 0;  // kept by release_before
};

}  // namespace quessel
