#pragma once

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

    // Room for `bytes`: a request's sectors, with one more at each end at most.
    std::uint8_t* data(std::size_t bytes);

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size; // of m_bytes, when there is one
};

// The buffers that requests were ciphered in and that none uses now go back to the system:
// for when no volume is left.
void releaseIdleRequestBuffers();

} // namespace corbenix
