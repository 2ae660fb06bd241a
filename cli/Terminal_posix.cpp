#include "cli/Terminal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace terminal {

namespace {

// What a signal arriving while echo is off must put back before the process ends: a
// terminal left silent is a terminal that looks broken to whoever typed.
volatile sig_atomic_t g_restoreFd = -1;
termios g_restore{};

extern "C" void restoreAndDie(int signal)
{
    if (g_restoreFd >= 0)
        ::tcsetattr(g_restoreFd, TCSAFLUSH, &g_restore);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class Tty
{
public:
    Tty()
        : m_fd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY))
    {
    }
    ~Tty()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;
    int fd() const { return m_fd; }
    void write(const std::string& text) const
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // One line, byte by byte, so nothing of it waits in a buffer we do not wipe.
    bool readLine(SecureString& line) const
    {
        line.clear();
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(m_fd, &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return !line.empty();
            if (c == '\n' || c == '\r')
                return true;
            line.push_back(c);
            c = 0;
        }
    }

private:
    int m_fd;
};

// Echo off for as long as it lives, and back on however the reading ends.
class EchoOff
{
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        if (::tcgetattr(fd, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_restore = m_saved;
        g_restoreFd = fd;
        m_oldInt = std::signal(SIGINT, restoreAndDie);
        m_oldTerm = std::signal(SIGTERM, restoreAndDie);
        m_oldHup = std::signal(SIGHUP, restoreAndDie);
        m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        if (g_restoreFd == m_fd) {
            g_restoreFd = -1;
            std::signal(SIGINT, m_oldInt);
            std::signal(SIGTERM, m_oldTerm);
            std::signal(SIGHUP, m_oldHup);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
    void (*m_oldInt)(int) = SIG_DFL;
    void (*m_oldTerm)(int) = SIG_DFL;
    void (*m_oldHup)(int) = SIG_DFL;
};

} // namespace

bool available()
{
    const Tty tty;
    return tty.fd() >= 0 && ::isatty(tty.fd()) == 1;
}

bool inputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool readHidden(const std::string& prompt, SecureString& line)
{
    const Tty tty;
    if (tty.fd() < 0)
        return false;
    // Echo goes off before the prompt shows, as getpass does: turning it off flushes what was
    // typed so far, and a password typed at once after the prompt would otherwise be shown,
    // then thrown away.
    const EchoOff quiet(tty.fd());
    tty.write(prompt);
    return tty.readLine(line);
}

bool askYesNo(const std::string& question)
{
    const Tty tty;
    if (tty.fd() < 0)
        return false;
    tty.write(question + " [y/N] ");
    SecureString answer;
    return tty.readLine(answer) && !answer.empty() && (answer.view()[0] == 'y' || answer.view()[0] == 'Y');
}

long readInput(char* into, std::size_t most, std::string& error)
{
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, into, most);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            error = std::string("standard input cannot be read: ") + std::strerror(errno);
            return -1;
        }
    }
}

} // namespace terminal
