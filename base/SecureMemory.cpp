/*
 * Implements the wiping functions and the byte string built on them. Calls that lengthen the
 * string go through ensureCapacity first, so the vector operation after it finds room and does not
 * reallocate by itself. Calls that shorten it wipe the bytes given up while the buffer stays in
 * use.
 */
#include "base/SecureMemory.h"

#include <algorithm>
#include <stdexcept>

namespace {
// Calling memset through a volatile pointer keeps the compiler from proving the store dead;
// it works on every compiler we build with, unlike explicit_bzero or SecureZeroMemory alone.
void* (*const volatile volatileMemset)(void*, int, std::size_t) = std::memset;
} // namespace

void secureWipe(void* data, std::size_t size) noexcept
{
    secureFill(data, size, 0);
}

void secureFill(void* data, std::size_t size, unsigned char value) noexcept
{
    // An empty vector may hand over a null pointer, which memset must not get even for zero bytes.
    if (data != nullptr && size != 0)
        volatileMemset(data, value, size);
}

SecureString::SecureString(std::string_view text)
{
    append(text);
}

SecureString::SecureString(size_type count, char c)
{
    resize(count, c);
}

SecureString::SecureString(const SecureString& other)
{
    append(other.view());
}

SecureString::SecureString(SecureString&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
}

SecureString& SecureString::operator=(const SecureString& other)
{
    // Without this test, clear() would destroy the text about to be copied.
    if (this != &other) {
        clear();
        append(other.view());
    }
    return *this;
}

SecureString& SecureString::operator=(SecureString&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes); // the old buffer is freed through the wiping allocator
    }
    return *this;
}

void SecureString::ensureCapacity(size_type needed)
{
    if (needed <= m_bytes.capacity())
        return;
    // At least doubling keeps repeated push_back cheap. From an empty string, 5 bytes reserve 32;
    // from a capacity of 32, 33 bytes reserve 64 and 100 bytes reserve 100.
    m_bytes.reserve(std::max<size_type>({needed, 2 * m_bytes.capacity(), 32}));
}

void SecureString::append(std::string_view text)
{
    ensureCapacity(m_bytes.size() + text.size());
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
}

void SecureString::push_back(char c)
{
    ensureCapacity(m_bytes.size() + 1);
    m_bytes.push_back(c);
}

void SecureString::insert(size_type pos, std::string_view text)
{
    // A position equal to the size is valid and appends.
    if (pos > m_bytes.size())
        throw std::out_of_range("SecureString::insert");
    ensureCapacity(m_bytes.size() + text.size());
    m_bytes.insert(m_bytes.begin() + static_cast<std::ptrdiff_t>(pos), text.begin(), text.end());
}

void SecureString::erase(size_type pos, size_type count)
{
    if (pos > m_bytes.size())
        throw std::out_of_range("SecureString::erase");
    // Clamping lets the default npos mean "to the end": with 10 bytes and pos 4, 6 are removed.
    const size_type removed = std::min(count, m_bytes.size() - pos);
    // Taken before the erase to measure the stale tail: removing 3 of 10 bytes leaves 7, and the 3
    // behind them are wiped.
    const size_type oldSize = m_bytes.size();
    m_bytes.erase(m_bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                  m_bytes.begin() + static_cast<std::ptrdiff_t>(pos + removed));
    // The tail moved forward; its old copy is still in the buffer behind size().
    secureWipe(m_bytes.data() + m_bytes.size(), oldSize - m_bytes.size());
}

void SecureString::resize(size_type count, char c)
{
    if (count < m_bytes.size()) {
        erase(count);
        return;
    }
    ensureCapacity(count);
    m_bytes.resize(count, c);
}

void SecureString::clear() noexcept
{
    wipe();
    m_bytes.clear();
}

void SecureString::overwrite(char filler) noexcept
{
    // Covers only size() bytes, unlike wipe(), which covers the whole capacity.
    secureFill(m_bytes.data(), m_bytes.size(), static_cast<unsigned char>(filler));
}
