#include "driver/system/ChildCall.h"

#include "platform/machine/SeqPacketSocket.h"
#include "platform/machine/UniqueFd.h"

#include <algorithm>
#include <sys/socket.h>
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

namespace corbenix {

win32::emulated::UniqueFd openInChild(const std::string& path, int flags, int& error)
{
    using win32::emulated::UniqueFd;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
        return {};
    }
    UniqueFd receiving(pair[0]), sending(pair[1]);
    // Everything the child touches is made here: after the fork it only makes system calls.
    const char* name = path.c_str();
    static constexpr std::uint8_t kByte[1] = {0};
    const int sender = sending.get();
    error = callInChild(
        [&] {
            const int fd = ::open(name, flags | O_CLOEXEC);
            if (fd < 0)
                return errno;
            return win32::emulated::sendParts(sender, kByte, {}, 0, fd) ? 0 : errno;
        },
        {sender});
    if (error != 0)
        return {};
    std::uint8_t byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(receiving.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    std::vector<UniqueFd> passed = win32::emulated::takeDescriptors(message, received);
    if (passed.size() != 1) {
        error = EIO;
        return {};
    }
    return std::move(passed.front());
}

} // namespace corbenix
