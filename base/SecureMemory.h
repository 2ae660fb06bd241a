#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

// Everything that may hold a password or key lives in storage from this header, so that no
// copy survives the moment it is let go.

// Overwrites n bytes with zeros in a way the optimiser may not drop as a dead store.
void secureWipe(void* data, std::size_t size) noexcept;

// Fills n bytes with the given byte through the same barrier as secureWipe; used where a
// secret must be replaced by a visible filler rather than zeros.
void secureFill(void* data, std::size_t size, unsigned char value) noexcept;

template <class T>
class SecureAllocator
{
public:
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <class U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        secureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const SecureAllocator<U>&) const noexcept { return true; }
};

// A byte string whose every buffer is wiped before it is freed. It is built on a vector and
// not on std::string on purpose: a string keeps short texts inside the object itself, where
// no allocator sees them and copies linger after the text moves to the heap.
class SecureString
{
public:
    using size_type = std::size_t;
    static constexpr size_type npos = std::string_view::npos;

    SecureString() = default;
    explicit SecureString(std::string_view text);
    SecureString(size_type count, char c);
    SecureString(const SecureString& other);
    SecureString(SecureString&& other) noexcept;
    SecureString& operator=(const SecureString& other);
    SecureString& operator=(SecureString&& other) noexcept;
    ~SecureString() { wipe(); }

    size_type size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    const char* data() const noexcept { return m_bytes.data(); }
    char* data() noexcept { return m_bytes.data(); }
    char& operator[](size_type i) noexcept { return m_bytes[i]; }
    char operator[](size_type i) const noexcept { return m_bytes[i]; }
    std::string_view view() const noexcept { return {m_bytes.data(), m_bytes.size()}; }

    void reserve(size_type capacity) { m_bytes.reserve(capacity); }
    void append(std::string_view text);
    void push_back(char c);
    void insert(size_type pos, std::string_view text);
    void erase(size_type pos, size_type count = npos);
    // Shortens or lengthens; bytes cut off are wiped at once, not when the buffer goes.
    void resize(size_type count, char c = '\0');
    // Empties the string and wipes the bytes it held; the buffer is kept for reuse.
    void clear() noexcept;
    // Replaces every character with the filler, keeping the length.
    void overwrite(char filler) noexcept;

    friend bool operator==(const SecureString& a, const SecureString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecureString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    // Whole capacity, not just size: erased tails and old contents sit behind size().
    void wipe() noexcept { secureWipe(m_bytes.data(), m_bytes.capacity()); }
    // Grows to at least the given capacity with our own growth step, so that the old buffer
    // goes through the wiping allocator in one place.
    void ensureCapacity(size_type needed);

    std::vector<char, SecureAllocator<char>> m_bytes;
};
