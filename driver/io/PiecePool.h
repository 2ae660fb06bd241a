#pragma once

#include <cstddef>
#include <functional>

namespace corbenix {

// Sectors per piece of a transfer that one worker does from start to end: large enough that
// handing a piece over costs little, small enough that a 1 MiB request feeds every core.
constexpr std::size_t kSectorGrain = 64;

// Where a transfer's pieces are ciphered: the worker pool.
class PiecePool
{
public:
    using Body = std::function<void(std::size_t begin, std::size_t end, unsigned worker)>;
    virtual ~PiecePool() = default;
    // Runs body over [0, count) in pieces of `grain`; `done` runs when the last piece is over.
    virtual void submit(std::size_t count, std::size_t grain, Body body, std::function<void()> done) = 0;
    // The same, returning when every piece is done.
    virtual void run(std::size_t count, std::size_t grain, Body body) = 0;
};

} // namespace corbenix
