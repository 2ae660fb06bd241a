/*
 * Ties file handles, registry keys and service handles to the lifetime of C++ objects, so an early
 * return cannot leak one. The three owners differ in what counts as empty and in whether ownership
 * can move: a file handle can be handed on, the other two stay where they were made.
 */
#pragma once

#include "platform/Win32Api.h"

#include <utility>

// Owners for the platform's handles: each closes its handle through the current platform
// when it goes, on every path.
namespace win32 {

class UniqueHandle
{
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) noexcept
        : m_h(h)
    {
    }
    // The source is left holding INVALID_HANDLE_VALUE, so its destructor closes nothing.
    UniqueHandle(UniqueHandle&& o) noexcept
        : m_h(std::exchange(o.m_h, INVALID_HANDLE_VALUE))
    {
    }
    UniqueHandle& operator=(UniqueHandle&& o) noexcept
    {
        if (this != &o) {
            reset();
            m_h = std::exchange(o.m_h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return m_h; }
    bool valid() const noexcept { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    void reset() noexcept
    {
        // Null and INVALID_HANDLE_VALUE both count as empty, and neither is passed to CloseHandle.
        if (valid())
            CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

class UniqueKey
{
public:
    UniqueKey() = default;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    HKEY get() const noexcept { return m_key; }
    // For RegOpenKeyExA to fill in. Use it only while the key is null: one already held would be
    // overwritten without being closed.
    HKEY* out() noexcept { return &m_key; }

private:
    HKEY m_key = nullptr;
};

class UniqueServiceHandle
{
public:
    explicit UniqueServiceHandle(SC_HANDLE h = nullptr) noexcept
        : m_h(h)
    {
    }
    UniqueServiceHandle(const UniqueServiceHandle&) = delete;
    UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
    ~UniqueServiceHandle()
    {
        if (m_h != nullptr)
            CloseServiceHandle(m_h);
    }
    SC_HANDLE get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != nullptr; }

private:
    SC_HANDLE m_h;
};

} // namespace win32
