#pragma once

#include "driver/io/PiecePool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace corbenix {

class Volume;

// A request's whole sectors between a volume and `data`, for the cost of the cipher and one
// read or write of the volume file: the file is read (or written) in one call, and the cipher
// runs over pieces of kSectorGrain sectors on every worker of the pool at once. A request of
// one piece is done whole by one worker.

// Hands the transfer to the pool; `done` gets the platform's error (or 0) on the worker that
// finished it. `volume` and `data` stay valid until then.
void moveSectors(PiecePool& pool, const std::shared_ptr<Volume>& volume, bool writing, std::uint64_t first,
                 std::uint8_t* data, std::size_t count, std::function<void(std::uint32_t)> done);

// The same, over when it returns, from a thread that is not one of the pool's: the file is
// read or written here, and a request of one piece is done here whole, as worker `slot` (when
// `slot` is below `slots`, else on the pool).
std::uint32_t moveSectorsNow(PiecePool& pool, Volume& volume, bool writing, std::uint64_t first,
                             std::uint8_t* data, std::size_t count, unsigned slot, unsigned slots);

} // namespace corbenix
