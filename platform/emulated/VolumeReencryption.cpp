/*
 * Re-encrypts a volume by running the driver's program as a child process and waiting for it to
 * end. The two records it needs go through a pipe that becomes the child's standard input, while
 * the file and options go as arguments. The result is 0 when the child succeeded, 1 when it exited
 * with another status, and -1 when it could not be started or a signal ended it; only -1 fills in
 * why. A separate function turns a volume's re-encryption state into a refusal text, empty when
 * there is none.
 */
#include "platform/VolumeReencryption.h"

#include "platform/machine/ReencryptJournal.h"
#include "platform/machine/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace win32 {

namespace {

namespace fs = std::filesystem;

// The driver's program: the one installed beside this one, or, in the build tree, the one
// built beside it. Never one named by the environment: it is given the keys.
std::string driverProgram()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // For a program at /x/bin/tool this tries /x/bin/corbenix, then /x/driver/corbenix.
    for (const fs::path& candidate : {self.parent_path() / "corbenix", self.parent_path().parent_path() / "driver" / "corbenix"}) {
        struct stat st
        {
        };
        // The candidate must be a regular file its owner can execute, owned by root or the
        // effective user, and not writable by group or others; otherwise the next one is tried.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
            (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return candidate.string();
    }
    return {};
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string reencryptionRefusal(const std::string& file, const std::string& shownFile)
{
    const auto facts = machine::reencryptionOf(file);
    return facts ? machine::reencryptionRefusal(shownFile, *facts) : std::string();
}

int reencryptVolume(const ReencryptRequest& request, std::string& why)
{
    const std::string program = driverProgram();
    if (program.empty()) {
        why = "the Murkwell driver's program (corbenix) is not beside this one";
        return -1;
    }
    int keys[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see it end. The dup2 copy on standard input does not inherit the flag.
    if (::pipe2(keys, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    machine::UniqueFd readEnd(keys[0]), writeEnd(keys[1]);
    std::vector<std::string> args{program, "reencrypt", request.file};
    if (request.raw)
        args.emplace_back("--raw");
    if (request.quiet)
        args.emplace_back("--quiet");
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end gone, writing to a child that has ended fails instead of filling
    // a pipe nobody reads.
    readEnd.reset();
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        why = "cannot start " + program + ": " + std::strerror(spawned);
        return -1;
    }
    // The records through a pipe, the one way in that no other user and no listing of
    // processes sees. A program that ended first closed it: its words say why.
    const struct sigaction ignore{};
    struct sigaction old{};
    struct sigaction ignoring = ignore;
    // Without this, a write to a child that has ended would kill this process. The setting is
    // process-wide, so the old one is put back right after the writes.
    ignoring.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignoring, &old);
    [[maybe_unused]] const bool sent = writeAll(writeEnd.get(), request.from, sizeof *request.from) &&
                                       writeAll(writeEnd.get(), request.to, sizeof *request.to);
    ::sigaction(SIGPIPE, &old, nullptr);
    // Must come before waitpid: a child reading to the end of its input would wait for this close
    // while the parent waited for the child.
    writeEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? 0 : 1;
    why = "the re-encryption was stopped (signal " + std::to_string(WTERMSIG(status)) +
          "); run the same command again to go on where it stopped";
    return -1;
}

} // namespace win32
