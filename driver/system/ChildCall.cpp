#include "driver/system/ChildCall.h"

#include "platform/machine/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corbenix::detail {

namespace {

// Closes every descriptor from 3 on but the ones in `keep` (ascending).
void closeAllBut(const int* keep, std::size_t count)
{
    int first = 3;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = keep[i];
        if (fd > first)
            ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(fd - 1), 0);
        first = std::max(first, fd + 1);
    }
    ::close_range(static_cast<unsigned>(first), ~0u, 0);
}

// A child running the call, and the read end of the pipe it reports on.
struct Forked
{
    pid_t pid = -1;
    machine::UniqueFd report;
};

// The child, or its pid -1 with errno set.
Forked forkCall(int (*call)(void*), void* context, std::initializer_list<int> keepList)
{
    Forked child;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return child;
    machine::UniqueFd reportWrite(report[1]);
    child.report.reset(report[0]);
    std::vector<int> keep(keepList);
    keep.push_back(report[1]);
    std::sort(keep.begin(), keep.end());
    child.pid = ::fork();
    if (child.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        closeAllBut(keep.data(), keep.size());
        const int result = call(context);
        [[maybe_unused]] const ssize_t n = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    return child;
}

// What the child reported, once it has (EIO when it ended without a word); it is reaped.
int reportOf(const Forked& child)
{
    int result = EIO;
    ssize_t n;
    do
        n = ::read(child.report.get(), &result, sizeof result);
    while (n < 0 && errno == EINTR);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == sizeof result ? result : EIO;
}

} // namespace

int callInChild(int (*call)(void*), void* context, std::initializer_list<int> keepList)
{
    const Forked child = forkCall(call, context, keepList);
    return child.pid < 0 ? errno : reportOf(child);
}

std::optional<int> callInChildWhile(int (*call)(void*), void* context, const std::function<bool()>& worthWaiting,
                                    std::initializer_list<int> keepList)
{
    Forked child = forkCall(call, context, keepList);
    if (child.pid < 0)
        return errno;
    for (;;) {
        pollfd ready{child.report.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0)
            return reportOf(child);
        if (!worthWaiting()) {
            // Held up where no signal reaches it: reaped once it ends by itself.
            std::thread([pid = child.pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return std::nullopt;
        }
    }
}

} // namespace corbenix::detail
