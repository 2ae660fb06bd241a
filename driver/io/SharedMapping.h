#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corbenix {

// A client's shared buffer, mapped into the service. Only a memfd sealed against shrinking
// is taken: a file that could shrink under the mapping would bring the service down.
class SharedMapping
{
public:
    // Null when the descriptor is not a sealed memory file of at least `size` bytes.
    static std::unique_ptr<SharedMapping> map(int fd, std::size_t size);
    ~SharedMapping();
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }

private:
    SharedMapping(std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    std::uint8_t* m_data;
    std::size_t m_size;
};

} // namespace corbenix
