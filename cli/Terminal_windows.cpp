#include "cli/Terminal.h"

#include <windows.h>

#include <cstring>
#include <io.h>

namespace terminal {

namespace {

// The console's input mode to put back when Ctrl+C or a closing window ends the process
// while echo is off.
HANDLE g_restoreHandle = nullptr;
DWORD g_restoreMode = 0;

BOOL WINAPI restoreOnBreak(DWORD)
{
    if (g_restoreHandle != nullptr)
        ::SetConsoleMode(g_restoreHandle, g_restoreMode);
    return FALSE; // and let the default handling end the process
}

class Console
{
public:
    Console()
        : m_in(::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr))
        , m_out(::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr))
    {
        DWORD mode = 0;
        m_usable = m_in != INVALID_HANDLE_VALUE && m_out != INVALID_HANDLE_VALUE && ::GetConsoleMode(m_in, &mode);
    }
    ~Console()
    {
        if (m_in != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_in);
        if (m_out != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_out);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    bool usable() const { return m_usable; }
    HANDLE in() const { return m_in; }
    void write(const std::string& text) const
    {
        DWORD done = 0;
        ::WriteConsoleA(m_out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    }
    // One character at a time, so nothing of the line waits in a buffer we do not wipe.
    bool readLine(SecureString& line) const
    {
        line.clear();
        for (;;) {
            char c = 0;
            DWORD got = 0;
            if (!::ReadConsoleA(m_in, &c, 1, &got, nullptr) || got == 0)
                return !line.empty();
            if (c == '\n')
                return true;
            if (c != '\r')
                line.push_back(c);
            c = 0;
        }
    }

private:
    HANDLE m_in;
    HANDLE m_out;
    bool m_usable = false;
};

class EchoOff
{
public:
    explicit EchoOff(HANDLE in)
        : m_in(in)
    {
        if (!::GetConsoleMode(in, &m_saved))
            return;
        g_restoreHandle = in;
        g_restoreMode = m_saved;
        ::SetConsoleCtrlHandler(restoreOnBreak, TRUE);
        m_active = ::SetConsoleMode(in, m_saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~EchoOff()
    {
        if (m_active)
            ::SetConsoleMode(m_in, m_saved);
        ::SetConsoleCtrlHandler(restoreOnBreak, FALSE);
        g_restoreHandle = nullptr;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    HANDLE m_in;
    DWORD m_saved = 0;
    bool m_active = false;
};

} // namespace

bool available()
{
    const Console console;
    return console.usable();
}

bool inputIsTerminal()
{
    return ::_isatty(0) != 0;
}

bool readHidden(const std::string& prompt, SecureString& line)
{
    const Console console;
    if (!console.usable())
        return false;
    bool got = false;
    {
        // Echo goes off before the prompt shows: what is typed at once after it stays unseen.
        const EchoOff quiet(console.in());
        console.write(prompt);
        got = console.readLine(line);
    }
    console.write("\r\n"); // the line break the hidden Enter did not show
    return got;
}

bool askYesNo(const std::string& question)
{
    const Console console;
    if (!console.usable())
        return false;
    console.write(question + " [y/N] ");
    SecureString answer;
    return console.readLine(answer) && !answer.empty() && (answer.view()[0] == 'y' || answer.view()[0] == 'Y');
}

long readInput(char* into, std::size_t most, std::string& error)
{
    DWORD n = 0;
    if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), into, static_cast<DWORD>(most), &n, nullptr))
        return static_cast<long>(n);
    if (::GetLastError() == ERROR_BROKEN_PIPE)
        return 0; // the writer closed its end: that is the end of input
    error = "standard input cannot be read (error " + std::to_string(::GetLastError()) + ")";
    return -1;
}

} // namespace terminal
