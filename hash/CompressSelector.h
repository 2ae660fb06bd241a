#pragma once

#include <atomic>

// Which form of a compression function an engine uses: the fastest this processor runs,
// chosen once, and swappable for as long as a ScopedCompress lives (tests pin each form in
// turn, benchmarks compare them).
namespace hashdetail {

template <class Fn>
class CompressSelector
{
public:
    explicit CompressSelector(Fn best) noexcept
        : m_active(best)
    {
    }
    Fn get() const noexcept { return m_active.load(std::memory_order_relaxed); }
    Fn exchange(Fn fn) noexcept { return m_active.exchange(fn); }

private:
    std::atomic<Fn> m_active;
};

template <class Fn>
class ScopedCompress
{
public:
    ScopedCompress(CompressSelector<Fn>& selector, Fn fn) noexcept
        : m_selector(selector)
        , m_previous(selector.exchange(fn))
    {
    }
    ~ScopedCompress() { m_selector.exchange(m_previous); }
    ScopedCompress(const ScopedCompress&) = delete;
    ScopedCompress& operator=(const ScopedCompress&) = delete;

private:
    CompressSelector<Fn>& m_selector;
    Fn m_previous;
};

// A form by name, for test output and benchmark tables.
template <class Fn>
struct NamedCompress
{
    const char* name;
    Fn fn;
};

} // namespace hashdetail
