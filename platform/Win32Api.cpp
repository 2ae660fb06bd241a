/*
 * Keeps the one process-wide pointer that picks the backend behind the free functions, with null
 * meaning the platform's own.
 */
#include "platform/Win32Api.h"

#include <atomic>

namespace win32 {

namespace {
std::atomic<Api*> g_current{nullptr};
}

Api& current()
{
    Api* api = g_current.load(std::memory_order_acquire);
    return api != nullptr ? *api : platformApi();
}

ScopedApi::ScopedApi(Api& api)
    : m_previous(g_current.exchange(&api))
{
}

ScopedApi::~ScopedApi()
{
    g_current.store(m_previous);
}

} // namespace win32
