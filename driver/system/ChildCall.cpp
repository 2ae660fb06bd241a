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

} // namespace

namespace {

// The child, forked with the report pipe's write end as `reportWrite`: its pid, or -1 with errno.
pid_t forkCall(int (*call)(void*), void* context, std::initializer_list<int> keepList, int reportWrite)
{
    std::vector<int> keep(keepList);
    keep.push_back(reportWrite);
    std::sort(keep.begin(), keep.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        closeAllBut(keep.data(), keep.size());
        const int result = call(context);
        [[maybe_unused]] const ssize_t n = ::write(reportWrite, &result, sizeof result);
        ::_exit(0);
    }
    return pid;
}

// What the child reported, once it has (EIO when it ended without a word).
int reportOf(int reportRead)
{
    int result = EIO;
    ssize_t n;
    do
        n = ::read(reportRead, &result, sizeof result);
    while (n < 0 && errno == EINTR);
    return n == sizeof result ? result : EIO;
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

int callInChild(int (*call)(void*), void* context, std::initializer_list<int> keepList)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    win32::emulated::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    const pid_t pid = forkCall(call, context, keepList, report[1]);
    if (pid < 0)
        return errno;
    reportWrite.reset();
    const int result = reportOf(reportRead.get());
    reap(pid);
    return result;
}

std::optional<int> callInChildWhile(int (*call)(void*), void* context, const std::function<bool()>& worthWaiting,
                                    std::initializer_list<int> keepList)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    win32::emulated::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    const pid_t pid = forkCall(call, context, keepList, report[1]);
    if (pid < 0)
        return errno;
    reportWrite.reset();
    for (;;) {
        pollfd ready{reportRead.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0)
            break;
        if (!worthWaiting()) {
            std::thread([pid] { reap(pid); }).detach();
            return std::nullopt;
        }
    }
    const int result = reportOf(reportRead.get());
    reap(pid);
    return result;
}

} // namespace corbenix::detail
