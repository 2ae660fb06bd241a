#include "platform/emulated/DesktopOpener.h"

#include "platform/machine/UniqueFd.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace win32::emulated {

using namespace ::machine;

namespace {

// What the children tell through the pipe.
struct Word
{
    enum Kind : int
    {
        ExecFailed, // value: errno
        Ended,      // value: the opener's wait status
        StillOpening,
    } kind;
    int value;
};

// xdg-open hands the target to the desktop's program and ends at once, with code 0 when it
// found one; some desktops' openers stay with the program they started. Past this long, the
// opener is taken to have opened it.
constexpr long kOpenerWaitMs = 1500;

void tell(int fd, Word word)
{
    [[maybe_unused]] const ssize_t n = ::write(fd, &word, sizeof word);
}

} // namespace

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
        // The middle child waits a moment for the opener's word, then leaves, so the opener
        // belongs to no one here and leaves no zombie behind.
        ::setsid();
        const pid_t opened = ::fork();
        if (opened == 0) {
            // What the opener says goes nowhere: its complaints are not the program's.
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(opener, argv);
            tell(fds[1], {Word::ExecFailed, errno});
            ::_exit(127);
        }
        if (opened < 0)
            ::_exit(1);
        const timespec pause{0, 10 * 1000 * 1000};
        for (long waited = 0; waited < kOpenerWaitMs; waited += 10) {
            int status = 0;
            if (::waitpid(opened, &status, WNOHANG) == opened) {
                tell(fds[1], {Word::Ended, status});
                ::_exit(0);
            }
            ::nanosleep(&pause, nullptr);
        }
        tell(fds[1], {Word::StillOpening, 0});
        ::_exit(0);
    }
    if (null >= 0)
        ::close(null);
    writeEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // The first word counts: an exec that failed comes before the opener's end.
    Word word{Word::ExecFailed, 0};
    ssize_t n;
    do
        n = ::read(readEnd.get(), &word, sizeof word);
    while (n < 0 && errno == EINTR);
    if (n != sizeof word)
        return false;
    return word.kind == Word::StillOpening ||
           (word.kind == Word::Ended && WIFEXITED(word.value) && WEXITSTATUS(word.value) == 0);
}

} // namespace win32::emulated
