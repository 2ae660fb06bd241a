#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A real driver service for one test: a fresh machine folder of its own (installed, unless
// told otherwise), `corbenix --foreground` serving it, and MURKWELL_ROOT pointing this
// process at it. Stopped and removed when the object goes.
class CorbenixProcess
{
public:
    struct Options
    {
        bool install = true;
        bool start = true;
        // Registry text written after install and before the service starts (replacing the file).
        std::string registryText;
        // When not 0, the service starts with this many file descriptors at most.
        unsigned long fileLimit = 0;
        // A command that the service is started through (it is given the service's own
        // command line as its arguments), e.g. to run it where some device is missing.
        std::vector<std::string> launcher;
        // Serves a user's default machine, as a service started at login does: the machine
        // folder is ~/.local/state/murkwell in a home folder of its own (`home()`), and the
        // service runs without MURKWELL_ROOT.
        bool defaultMachine = false;
        // Lines for the service's Parameters key ("\"NoSpaceTimeout\"=dword:0000000a\n"), added
        // to registryText, or to the registry install writes.
        std::string parameters = {};
    };

    CorbenixProcess();
    explicit CorbenixProcess(const Options& options);
    // A machine whose drives are shown by the FUSE helpers, also where the kernel's own file
    // systems would be used (as root, or through udisks2).
    static Options helpersOnly();
    ~CorbenixProcess();
    CorbenixProcess(const CorbenixProcess&) = delete;
    CorbenixProcess& operator=(const CorbenixProcess&) = delete;

    const std::string& root() const { return m_root; }
    // The home folder the service was given (empty unless Options::defaultMachine).
    const std::string& home() const { return m_home; }
    std::string log() const;
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Starts the service (when not started by the constructor); false if it did not answer.
    bool start();
    // Stops it with SIGTERM and waits; returns its exit status.
    int stop();
    // Kills it with SIGKILL and waits for it to end, at most `longest`; false when it has
    // not ended by then (it is still the object's, and `pid()` still names it).
    bool kill(std::chrono::milliseconds longest = std::chrono::seconds(10));
    // Waits for it to end by itself (told to stop another way), at most `longest`.
    bool waitForEnd(std::chrono::milliseconds longest) { return m_pid <= 0 || ended(longest); }
    // Aborts the FUSE file systems mounted in the machine folder: a service that cannot end
    // because it waits on one of them then does.
    void abortFileSystems() const;

    // Runs the corbenix command with the given arguments against this machine; returns its
    // exit code, with what it printed in `output`.
    int command(const std::string& args, std::string* output = nullptr) const;
    // The same against any machine folder.
    static int run(const std::string& root, const std::string& args, std::string* output = nullptr);

    static std::string corbenixPath();
    // The registry `corbenix install` writes, with `parameters` in its Parameters key.
    static std::string registryWith(const std::string& parameters);

private:
    // Whether it has ended within `longest`; reaped if so.
    bool ended(std::chrono::milliseconds longest);

    std::string m_root;
    std::string m_home;
    pid_t m_pid = -1;
    unsigned long m_fileLimit = 0;
    std::vector<std::string> m_launcher;
    std::string m_previousRoot;
    bool m_hadPreviousRoot = false;
};
