/*
 * Runs the real service program for one test and clears up after it. The constructor makes the
 * machine folder, points MURKWELL_ROOT at it, installs, writes the registry file and only then
 * starts the service. A positive m_pid means a child that has not been reaped; whichever method
 * collects it sets m_pid back to -1. The destructor ends the service, unmounts what is left,
 * removes the folder and puts the environment back.
 */
#include "CorbenixProcess.h"

#include "driver/system/DyingService.h"
#include "driver/system/MountTable.h"
#include "platform/machine/SeqPacketSocket.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Being able to connect is not enough: the service counts as up once it replies to a Status
// request without an error.
bool answers()
{
    auto fd = machine::connectToService();
    if (!fd)
        return false;
    machine::MessageBuffer buffer;
    auto reply = machine::call(fd.get(), corbenix::protocol::Op::Status, 0, 0, 0, {}, buffer);
    return reply && reply->error == 0;
}

} // namespace

std::string CorbenixProcess::corbenixPath()
{
    return CORBENIX_PATH;
}

CorbenixProcess::CorbenixProcess()
    : CorbenixProcess(Options{})
{
}

CorbenixProcess::CorbenixProcess(const Options& options)
{
    char pattern[] = "/tmp/mw-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("cannot make a machine folder");
    m_root = pattern;
    if (options.defaultMachine) {
        m_home = m_root;
        m_root = m_home + "/.local/state/murkwell";
        std::filesystem::create_directories(m_root);
        // mkdtemp makes its folder private, but folders from create_directories follow the umask,
        // so the machine folder is closed to others here.
        std::filesystem::permissions(m_root, std::filesystem::perms::owner_all);
    }
    // The variable belongs to the whole process. Objects whose lives overlap must go in reverse
    // order of their making, or the wrong value is put back.
    if (const char* previous = std::getenv("MURKWELL_ROOT")) {
        m_hadPreviousRoot = true;
        m_previousRoot = previous;
    }
    ::setenv("MURKWELL_ROOT", m_root.c_str(), 1);
    m_fileLimit = options.fileLimit;
    m_launcher = options.launcher;
    if (options.install && command("install") != 0)
        throw std::runtime_error("corbenix install failed");
    std::string registry = options.registryText;
    if (!options.parameters.empty()) {
        if (registry.empty())
            registry = registryWith("");
        // The lines go in right below this key's heading. A registryText given together with
        // parameters must therefore contain the heading, ended by a bare LF.
        const std::string key = "Services\\Corbenix\\Parameters]\n";
        registry.insert(registry.find(key) + key.size(), options.parameters);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the service starts.
    if (!registry.empty())
        std::ofstream(std::filesystem::path(m_root) / "registry.reg") << registry;
    if (options.start && !start())
        throw std::runtime_error("corbenix did not start; its log:\n" + log());
}

std::string CorbenixProcess::registryWith(const std::string& parameters)
{
    // The parameters land inside the Parameters section, so each line in them needs its own line
    // end.
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\n"
           "\"Start\"=dword:00000003\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\n"
           "\"NumberOfDevices\"=dword:00000004\n" +
           parameters +
           "\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n"
           "\"\\\\DosDevices\\\\C:\"=\"/\"\n";
}

CorbenixProcess::Options CorbenixProcess::helpersOnly()
{
    Options options;
    options.registryText = registryWith("\"KernelFileSystems\"=dword:00000000\n");
    return options;
}

CorbenixProcess::~CorbenixProcess()
{
    std::error_code ec;
    // Resolved, since mount points are listed by their real paths and the temporary folder may be
    // reached through a link.
    const std::string root = std::filesystem::canonical(m_home.empty() ? m_root : m_home, ec).string();
    if (m_pid > 0) {
        // A service that cannot end (it waits on a file system nobody answers) must not hold
        // up the tests after it: its file systems are aborted, and then it ends.
        ::kill(m_pid, SIGTERM);
        // The waits add up to 75 seconds at most: 60 after SIGTERM, 5 after SIGKILL and 10 more
        // once the file systems are aborted.
        if (!ended(std::chrono::seconds(60)) && !kill(std::chrono::seconds(5))) {
            abortFileSystems();
            kill();
        }
    }
    // A service that was killed may have left its file systems mounted (dead): they are
    // let go before the folder is removed, so that nothing is removed through them.
    for (const std::string& point : corbenix::mountsUnder(root)) {
        std::string why;
        corbenix::unmount(point, true, why);
    }
    std::filesystem::remove_all(m_home.empty() ? m_root : m_home, ec);
    if (m_hadPreviousRoot)
        ::setenv("MURKWELL_ROOT", m_previousRoot.c_str(), 1);
    else
        ::unsetenv("MURKWELL_ROOT");
}

void CorbenixProcess::abortFileSystems() const
{
    std::error_code ec;
    int aborted = 0;
    std::string why;
    corbenix::abortFileSystemsUnder(std::filesystem::canonical(m_root, ec).string(), aborted, why);
}

// Looks at least once, even when given no time. Callers check that m_pid is positive first,
// because waitpid with -1 would collect any child of the test process.
bool CorbenixProcess::ended(std::chrono::milliseconds longest)
{
    const auto until = std::chrono::steady_clock::now() + longest;
    do {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// What the service wrote to stderr, over all its starts; empty when there is no log file yet.
std::string CorbenixProcess::log() const
{
    std::ifstream in(std::filesystem::path(m_root) / "foreground.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool CorbenixProcess::start()
{
    const std::string logFile = (std::filesystem::path(m_root) / "foreground.log").string();
    m_pid = ::fork();
    if (m_pid == 0) {
        std::FILE* out = std::fopen(logFile.c_str(), "a");
        if (out != nullptr)
            ::dup2(::fileno(out), 2);
        // Done in the child only: the test process keeps MURKWELL_ROOT to find the service, while
        // the service has to work out the same folder from HOME.
        if (!m_home.empty()) {
            ::setenv("HOME", m_home.c_str(), 1);
            ::unsetenv("MURKWELL_ROOT");
            ::unsetenv("XDG_STATE_HOME");
        }
        if (m_fileLimit != 0) {
            // The hard limit is lowered along with the soft one, so an unprivileged service cannot
            // raise it again.
            const rlimit files{m_fileLimit, m_fileLimit};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        std::vector<std::string> args = m_launcher;
        args.push_back(corbenixPath());
        args.push_back("--foreground");
        // The pointers are taken once args is complete, as a later push_back could move the
        // strings.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers())
            return true;
        int status = 0;
        // A service that ended early, or a program that could not be run (exit code 127), is
        // noticed here without waiting out the ten seconds.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child still runs and m_pid still names it, so the destructor or kill() can end it.
    return false;
}

int CorbenixProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // This is the status as waitpid gives it, to be read with WIFEXITED and WEXITSTATUS: an exit
    // code of 1 shows up as 256 on Linux.
    return status;
}

bool CorbenixProcess::kill(std::chrono::milliseconds longest)
{
    if (m_pid <= 0)
        return true;
    ::kill(m_pid, SIGKILL);
    return ended(longest);
}

int CorbenixProcess::command(const std::string& args, std::string* output) const
{
    return run(m_root, args, output);
}

int CorbenixProcess::run(const std::string& root, const std::string& args, std::string* output)
{
    // The shell splits args into words, so the caller quotes within it as needed; root must not
    // contain a single quote. Errors are joined to the output because popen reads stdout alone.
    const std::string line = "MURKWELL_ROOT='" + root + "' '" + corbenixPath() + "' " + args + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[512];
    // Read to the end before pclose, so the command never blocks on a full pipe. Lines longer than
    // the buffer arrive in pieces and are joined again.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        text += buf;
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    // A command ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
