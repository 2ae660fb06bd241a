#pragma once

#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include "platform/DriveFormat.h"
#include "platform/machine/FileSystems.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Volumes with a file system on them, for the tests and benchmarks of drives' folders.
namespace formattedvolumes {

constexpr std::uint16_t kAes256 = 2;

// One key, as the password dialog would give it: the leading bytes of a digest.
inline std::vector<std::vector<std::uint8_t>> keyOf(const std::string& password)
{
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(password[i % password.size()] * 31 + i);
    return {key};
}

inline bool mount(const std::string& file, const std::string& password, char letter, std::int64_t size = -1,
                  bool readOnly = false, const std::string& device = "\\\\.\\Corbenix0")
{
    return drivercalls::mountRecordOn(
        device, letter, drivercalls::keyedRecord(file, letter, size, readOnly, kAes256, keyOf(password)));
}

// A new volume of `size` bytes with a file system on it, made as the format call does (by
// the service's own mkfs command on the plaintext), then dismounted. The reason when not.
inline std::string makeVolume(const CorbenixProcess& machine, const std::string& file, win32::FileSystemKind kind,
                              const std::string& password, char letter, std::int64_t size = 64 << 20,
                              const std::string& label = "TESTVOL")
{
    if (!mount(file, password, letter, size))
        return "the new volume did not mount:\n" + machine.log();
    const auto argv =
        machine::makeFileSystemCommand(kind, machine.root() + "/devices/Corbenix0", label);
    if (argv.empty())
        return "no mkfs for this file system";
    std::string command;
    for (const auto& a : argv)
        command += "'" + a + "' ";
    const std::string said = machine.root() + "/.mkfs-output";
    const int status = std::system((command + ">'" + said + "' 2>&1").c_str());
    std::ifstream output(said);
    const std::string words((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
    std::remove(said.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return command + "failed: " + words + "\n" + machine.log();
    if (!drivercalls::dismount(letter))
        return "the new volume did not dismount";
    return {};
}

// Sends a mount of `file` at `letter` and kills the service `delay` later: while it looks at
// the plaintext, starts the drive's helper, or has just shown its files. True when the
// service ended by itself within `longest`; otherwise its file systems are aborted, so that
// it ends, and false.
inline bool killWhileMounting(CorbenixProcess& machine, const std::string& file, const std::string& password,
                              char letter, std::chrono::microseconds delay,
                              std::chrono::milliseconds longest = std::chrono::seconds(5))
{
    std::thread client([&] { mount(file, password, letter); });
    std::this_thread::sleep_for(delay);
    const bool ended = machine.kill(longest);
    if (!ended) {
        machine.abortFileSystems();
        machine.kill();
    }
    client.join();
    return ended;
}

} // namespace formattedvolumes
