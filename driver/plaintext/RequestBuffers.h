#pragma once

#include "driver/system/HugePages.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corbenix {

// The largest request the plaintext files take: one 1 MiB request stays one request.
constexpr std::size_t kMaxRequest = std::size_t{1} << 20;

// A buffer a request is ciphered in: one for each request under way, taken from those that
// are free and given back after. What busy drives took goes back to the system once they are
// all gone (releaseIdleRequestBuffers), instead of staying with every thread that ever served
// one.
class RequestBuffer
{
public:
    RequestBuffer();
    ~RequestBuffer();
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    // Room for `bytes`: a request's sectors, with one more at each end at most. Page-aligned.
    std::uint8_t* data(std::size_t bytes);

private:
    // Page-aligned, on huge pages where the system gives them, so that a large read of the
    // volume file may go straight from the disk into it (see Volume::readLocked).
    PageRun m_bytes;
};

// The buffers that requests were ciphered in and that none uses now go back to the system:
// for when no volume is left.
void releaseIdleRequestBuffers();

} // namespace corbenix
