#pragma once

#include "platform/machine/UniqueFd.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace machine {

// A program run as this process's child, with no shell between: its standard input is
// /dev/null and what it prints (stdout and stderr together, unless asked) comes through a pipe. Killed and
// reaped when the object goes, unless it has been waited for.
class ChildProcess
{
public:
    struct Options
    {
        // Sent to the child when the thread that started it ends (the service dying).
        int deathSignal = 0;
        // What it prints goes to /dev/null instead: for a program that prints without end.
        bool discardOutput = false;
        // Its standard error comes through a pipe of its own (takeErrors): for a program that
        // says what went wrong there and prints a banner on its standard output.
        bool errorsApart = false;
    };

    // Null with the reason when the program cannot be started.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv, const Options& options,
                                             std::string& why);

    // Runs a program to its end: its exit status (as waitpid gives it) and all it printed, or
    // nothing with the reason when it cannot be started. `heard` (may be empty) is given what
    // it prints as it prints it.
    struct Ended
    {
        int status = 0;
        std::string output;
    };
    static std::optional<Ended> runToEnd(const std::vector<std::string>& argv, std::string& why,
                                         const std::function<void(const std::string&)>& heard = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const noexcept { return m_pid; }
    int outputFd() const noexcept { return m_output.get(); }
    int pidFd() const noexcept { return m_pidFd.get(); }
    // What it has printed since the last call, without waiting.
    std::string takeOutput();
    // What it has printed on its standard error since the last call, with errorsApart.
    std::string takeErrors();
    // Its exit status (as waitpid gives it) once it has ended, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool ended();
    void signal(int signo);
    // SIGTERM, then SIGKILL when it is still there after `grace`; reaped.
    int terminate(std::chrono::milliseconds grace);

private:
    ChildProcess() = default;
    pid_t m_pid = -1;
    UniqueFd m_pidFd;
    UniqueFd m_output;
    UniqueFd m_errors;
    std::optional<int> m_status;
};

// "ended with code 3", "killed by signal 9".
std::string describeExit(int status);

} // namespace machine
