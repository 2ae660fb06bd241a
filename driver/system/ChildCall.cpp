#include "driver/system/ChildCall.h"

#include "platform/machine/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

int callInChild(int (*call)(void*), void* context, std::initializer_list<int> keepList)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    win32::emulated::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    std::vector<int> keep(keepList);
    keep.push_back(report[1]);
    std::sort(keep.begin(), keep.end());
    const pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        closeAllBut(keep.data(), keep.size());
        const int result = call(context);
        [[maybe_unused]] const ssize_t n = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    reportWrite.reset();
    int result = EIO; // the child ended without a word
    ssize_t n;
    do
        n = ::read(reportRead.get(), &result, sizeof result);
    while (n < 0 && errno == EINTR);
    if (n != sizeof result)
        result = EIO;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace corbenix::detail
