#pragma once

#include <cstddef>
#include <cstdint>

namespace corbenix {

// Memory for key tables: its own pages, kept out of swap where the system allows it and out
// of core dumps, and wiped before it is given back.
class LockedBuffer
{
public:
    explicit LockedBuffer(std::size_t size);
    ~LockedBuffer();
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    // False where the system refused to lock the pages (RLIMIT_MEMLOCK); the keys still work.
    bool locked() const noexcept { return m_locked; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;
    bool m_locked = false;
};

} // namespace corbenix
