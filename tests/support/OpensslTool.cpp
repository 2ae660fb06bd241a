/*
 * Runs the openssl tool through the shell and returns its standard output. Each request first
 * checks that the tool is there, then builds one command line, with a change of folder in front
 * when one is given.
 */
#include "OpensslTool.h"

#include <cstdio>

#ifdef _WIN32
#define MURKWELL_POPEN _popen
#define MURKWELL_PCLOSE _pclose
#else
#include <stdio.h>
#define MURKWELL_POPEN ::popen
#define MURKWELL_PCLOSE ::pclose
#endif

namespace {

std::optional<std::string> run(const std::string& command)
{
    FILE* pipe = MURKWELL_POPEN(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string out;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    // The exit status is known only after the pipe is closed; a failing command loses its output,
    // and a failed cd counts as one because of the &&.
    if (MURKWELL_PCLOSE(pipe) != 0)
        return std::nullopt;
    return out;
}

bool present()
{
    // Asked once per process; later calls reuse the answer.
    static const bool there = [] {
        const auto version = run("openssl version");
        return version && version->rfind("OpenSSL", 0) == 0;
    }();
    return there;
}

} // namespace

std::optional<std::string> runOpenssl(const std::string& arguments, const std::string& folder)
{
    if (!present())
        return std::nullopt;
#ifdef _WIN32
    const std::string command = (folder.empty() ? "" : "cd /d \"" + folder + "\" && ") + "openssl " + arguments;
#else
    const std::string command = (folder.empty() ? "" : "cd '" + folder + "' && ") + "openssl " + arguments;
#endif
    return run(command);
}
