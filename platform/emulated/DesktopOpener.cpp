#include "platform/emulated/DesktopOpener.h"

#include "platform/emulated/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace win32::emulated {

bool openWithDesktop(const std::string& target)
{
    // Everything the children need is made before the fork: after it, in a process with
    // other threads, only calls that allocate nothing are safe.
    char opener[] = "xdg-open";
    std::string argument = target;
    char* argv[] = {opener, argument.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child < 0) {
        if (null >= 0)
            ::close(null);
        return false;
    }
    if (child == 0) {
        // The middle child leaves at once, so the opener belongs to no one here and leaves
        // no zombie behind; the pipe tells whether its exec worked.
        ::setsid();
        const pid_t opened = ::fork();
        if (opened != 0)
            ::_exit(opened < 0 ? 1 : 0);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::execvp(opener, argv);
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    if (null >= 0)
        ::close(null);
    writeEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    int err = 0;
    ssize_t n;
    do
        n = ::read(readEnd.get(), &err, sizeof err);
    while (n < 0 && errno == EINTR);
    return n == 0; // closed by the exec: the opener runs
}

} // namespace win32::emulated
