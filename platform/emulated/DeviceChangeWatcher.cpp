/*
 * Keeps a subscription to the driver service alive on a background thread and turns its notices
 * into callbacks. The thread alternates between connecting, with a pause after each failure, and
 * waiting for messages. An eventfd polled beside the connection lets the destructor end either
 * wait at once.
 */
#include "platform/emulated/DeviceChangeWatcher.h"

#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <thread>

namespace win32::emulated {

using namespace ::machine;

using namespace corbenix::protocol;

namespace {

class Watcher final : public DeviceChangeSubscription
{
public:
    explicit Watcher(std::function<void()> onChange)
        : m_onChange(std::move(onChange))
        , m_stop(::eventfd(0, EFD_CLOEXEC))
        , m_thread([this] { run(); })
    {
    }

    // Wakes the thread and waits for it, including a callback in progress, so the callback must
    // not destroy the subscription: the thread would be joining itself. The eventfd is never read,
    // so it stays readable and a stop cannot be missed.
    ~Watcher() override
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }

private:
    // True when stopped; otherwise the wait ran out or the connection has something.
    bool wait(int fd, int timeoutMs)
    {
        // With fd -1 only the stop entry is polled, which makes this an interruptible sleep.
        pollfd fds[2] = {{m_stop.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        while (::poll(fds, fd >= 0 ? 2 : 1, timeoutMs) < 0)
            if (errno != EINTR)
                return true;
        // A stop wins even when the connection is readable too.
        return (fds[0].revents & POLLIN) != 0;
    }

    void run()
    {
        static constexpr int kRetryMs = 500;
        MessageBuffer buffer;
        // Starts true so that a service absent from the outset is reported once; later failures
        // stay silent until a subscription succeeds.
        bool wasConnected = true;
        for (;;) {
            UniqueFd fd = connectToService();
            auto reply = fd ? call(fd.get(), Op::Subscribe, 0, 0, 0, {}, buffer) : std::nullopt;
            if (!reply || reply->error != 0) {
                if (wasConnected) {
                    wasConnected = false;
                    m_onChange();
                }
                if (wait(-1, kRetryMs))
                    return;
                continue;
            }
            // Whatever changed between the caller's last look and this subscription (or while
            // the service was away) sent its notice to nobody: call back once now.
            m_onChange();
            wasConnected = true;
            for (;;) {
                if (wait(fd.get(), -1))
                    return;
                // A lost connection leads back to the outer loop, which reconnects immediately and
                // pauses only if that fails.
                if (!receiveMessage(fd.get(), buffer))
                    break;
                if (auto notice = decodeReply(buffer.message()); notice && notice->op == Op::Notice)
                    m_onChange();
            }
        }
    }

    std::function<void()> m_onChange;
    UniqueFd m_stop;
    // Declared last because it starts in the constructor and uses the members above, which must
    // already exist.
    std::thread m_thread;
};

} // namespace

std::unique_ptr<DeviceChangeSubscription> watchDeviceChanges(std::function<void()> onChange)
{
    return std::make_unique<Watcher>(std::move(onChange));
}

} // namespace win32::emulated
