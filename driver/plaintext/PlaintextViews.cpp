#include "driver/plaintext/PlaintextViews.h"

#include <atomic>
#include <future>
#include <memory>

namespace corbenix {

PlaintextViews::PlaintextViews(DeviceFileHost& host, DeviceFiles& shown, DeviceFiles* helpers)
    : m_host(host)
    , m_shown(shown)
    , m_helpers(helpers)
{
    if (m_helpers != nullptr) {
        m_helpers->dropWritesFrom(m_shown);
        m_shown.dropWritesFrom(*m_helpers);
    }
}

void PlaintextViews::forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                            std::function<void()> then)
{
    if (m_helpers == nullptr) {
        m_shown.forget(device, serial, offset, length, std::move(then));
        return;
    }
    // `then` once both have let go, on whichever thread finishes last.
    auto both = std::make_shared<std::pair<std::atomic<int>, std::function<void()>>>(2, std::move(then));
    auto one = [both] {
        if (--both->first == 0 && both->second)
            both->second();
    };
    m_shown.forget(device, serial, offset, length, one);
    m_helpers->forget(device, serial, offset, length, one);
}

void PlaintextViews::dropAll(int device, bool helpersView)
{
    DeviceFiles* view = helpersView ? m_helpers : &m_shown;
    const auto entry = m_host.deviceFile(device);
    if (view == nullptr || !entry)
        return;
    std::promise<void> dropped;
    view->forget(device, entry->serial, 0, 0, [&dropped] { dropped.set_value(); }); // 0: to the end
    dropped.get_future().wait();
}

const std::string& PlaintextViews::helpersFolder() const noexcept
{
    return (m_helpers != nullptr ? *m_helpers : m_shown).mountPoint();
}

} // namespace corbenix
