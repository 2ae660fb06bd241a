/*
 * Starts a program with fork and execve, gathers what it prints through non-blocking pipes, and
 * reaps it. start() returns an object owning the child's number, a pidfd and the pipes' read ends.
 * All reaping happens in wait(), which ended(), terminate(), runToEnd() and the destructor go
 * through. It records the result in m_status, and from then on no signal or waitpid goes to that
 * number, which the kernel may have given to another process.
 */
#include "platform/machine/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace machine {

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, const Options& options,
                                                std::string& why)
{
    if (argv.empty() || argv[0].empty()) {
        why = "no program to run";
        return std::nullopt;
    }
    // Everything the child needs is made before the fork: after it, in a process with other
    // threads, only calls that allocate nothing are safe.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // Stays -1 without errorsApart; takeErrors() then gives an empty string, as takeFrom() reads
    // nothing from a negative descriptor.
    int err[2] = {-1, -1};
    // Tells the parent whether execve worked. Success closes the write end, being close-on-exec,
    // so the parent reads 0 bytes; failure sends the child's errno, a whole int.
    int status[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || (options.errorsApart && ::pipe2(err, O_CLOEXEC) != 0) ||
        ::pipe2(status, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]), statusRead(status[0]),
        statusWrite(status[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        if (options.deathSignal != 0) {
            ::prctl(PR_SET_PDEATHSIG, options.deathSignal);
            // A parent that died between the fork and the prctl would send no death signal, so its
            // number, taken before the fork, is compared here.
            if (::getppid() != parent)
                ::_exit(127); // the parent is gone already
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr); // the service blocks its stop signals
        // The copies dup2 makes on 0, 1 and 2 are not close-on-exec, so they outlive the execve
        // while the originals close with it.
        const int output = options.discardOutput ? null.get() : out[1];
        ::dup2(null.get(), 0);
        ::dup2(output, 1);
        ::dup2(options.errorsApart ? err[1] : output, 2);
        ::execve(args[0], args.data(), environ);
        // Saved at once, since the write below may change errno.
        const int failed = errno;
        [[maybe_unused]] const ssize_t n = ::write(status[1], &failed, sizeof failed);
        ::_exit(127);
    }
    // The parent's write ends must go before the read below: with its own copy of the status pipe
    // open, a successful execve would never show as end of file.
    statusWrite.reset();
    outWrite.reset();
    errWrite.reset();
    ChildProcess child;
    child.m_pid = pid;
    // A pidfd turns readable when the child ends, which lets wait() poll with a timeout. Without
    // one, wait() makes a single WNOHANG check for any timeout of zero or more.
    child.m_pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.m_output = std::move(outRead);
    child.m_errors = std::move(errRead);
    ::fcntl(child.m_output.get(), F_SETFL, O_NONBLOCK);
    if (child.m_errors)
        ::fcntl(child.m_errors.get(), F_SETFL, O_NONBLOCK);
    int failed = 0;
    ssize_t n;
    do
        n = ::read(statusRead.get(), &failed, sizeof failed);
    while (n < 0 && errno == EINTR);
    // The child is already on its way out through _exit, so this wait is short; it also sets
    // m_status, which keeps the destructor from signalling.
    if (n == sizeof failed) {
        child.wait(std::chrono::milliseconds(-1));
        why = std::string("cannot run ") + argv[0] + ": " + std::strerror(failed);
        return std::nullopt;
    }
    return child;
}

// The source is left with -1 for its number, so its destructor neither kills nor reaps the child
// that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidFd(std::move(other.m_pidFd))
    , m_output(std::move(other.m_output))
    , m_errors(std::move(other.m_errors))
    , m_status(other.m_status)
{
}

// A child still held here is killed and reaped first; overwriting its number would leave nobody to
// wait for it.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        if (m_pid > 0 && !m_status)
            terminate(std::chrono::milliseconds(0));
        m_pid = std::exchange(other.m_pid, -1);
        m_pidFd = std::move(other.m_pidFd);
        m_output = std::move(other.m_output);
        m_errors = std::move(other.m_errors);
        m_status = other.m_status;
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !m_status)
        terminate(std::chrono::milliseconds(0));
}

namespace {

// Stops at an empty pipe, at end of file or on an error alike, and returns what was read up to
// then.
std::string takeFrom(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = fd < 0 ? 0 : ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

std::string ChildProcess::takeOutput()
{
    return takeFrom(m_output.get());
}

std::string ChildProcess::takeErrors()
{
    return takeFrom(m_errors.get());
}

// A negative timeout blocks until the child ends, zero only looks, and a positive one waits that
// many milliseconds. Once reaped, each later call returns the stored status.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_status || m_pid <= 0)
        return m_status;
    if (timeout.count() >= 0 && m_pidFd) {
        pollfd p{m_pidFd.get(), POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (r < 0 && errno == EINTR);
        if (r == 0)
            return std::nullopt;
    }
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(m_pid, &status, timeout.count() >= 0 && !m_pidFd ? WNOHANG : 0);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return std::nullopt;
    m_status = r == m_pid ? status : 0;
    return m_status;
}

bool ChildProcess::ended()
{
    return wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int signo)
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signo); // still our unreaped child: the number cannot be another's
}

// With a grace of 0, SIGKILL follows SIGTERM at once unless the child has already ended. For a
// child already reaped, both signals are skipped and the stored status comes back.
int ChildProcess::terminate(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    if (auto s = wait(grace))
        return *s;
    signal(SIGKILL);
    return wait(std::chrono::milliseconds(-1)).value_or(0);
}

std::optional<ChildProcess::Ended> ChildProcess::runToEnd(const std::vector<std::string>& argv, std::string& why,
                                                         const std::function<void(const std::string&)>& heard)
{
    auto child = start(argv, {}, why);
    if (!child)
        return std::nullopt;
    Ended ended;
    for (;;) {
        // The status is asked for before the output is taken, so what the child printed just
        // before ending is still picked up in the last round. Emptying the pipe every round also
        // keeps a talkative child from blocking on a full one.
        const std::optional<int> status = child->wait(std::chrono::milliseconds(20));
        const std::string said = child->takeOutput();
        ended.output += said;
        if (heard && !said.empty())
            heard(said);
        if (status) {
            ended.status = *status;
            return ended;
        }
    }
}

// Takes the raw waitpid status, not an exit code: on Linux 768 (3 shifted left by 8) gives "ended
// with code 3", and 9 gives "killed by signal 9".
std::string describeExit(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with code " + std::to_string(WEXITSTATUS(status));
}

} // namespace machine
