// A reader that takes up the start of a large data block while the rest is still arriving, so
// that what it makes of the block is mostly done when the last byte comes in.
#pragma once

#include <cstddef>

#include "quesselcore/reply.hpp"

namespace quessel {

// Blocks of at least this many bytes are watched; smaller ones arrive too fast to be worth it.
inline constexpr std::size_t watched_from = mapped_from;

class BlockWatcher {
public:
    virtual ~BlockWatcher() = default;

    // On the receiving thread, as the block arrives: `pieces` are the pieces of the bytes
    // that became ready since the last call (offsets into the block at `block`, in order; never
    // none: a stretch of white space alone is not told).
    // Ready bytes have arrived, are ASCII and end just after a separator, so their pieces are
    // final, and nobody writes them again. The watcher may read them, and give back whole
    // pages of those it is done with, from any thread, for as long as it keeps the block alive.
    virtual void pieces_arrived(char* block, PieceList pieces) noexcept = 0;

    // On the receiving thread: a block that was watched is dropped before it could be handed
    // out (failure, cancellation). The watcher owns it from now on, so that a reader still
    // busy with it is never left with freed memory.
    virtual void adopt_block(Block block) noexcept = 0;
};

}  // namespace quessel
