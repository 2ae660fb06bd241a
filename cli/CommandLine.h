#pragma once

#include "component/VolumeCipher.h"
#include "platform/DriveFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What `murkwell` was asked to do, read from its arguments. Nothing here is a secret:
// passwords never come from the command line.
struct CommandLine
{
    std::string command; // list, mount, create, format, check, dismount, info, reencrypt, auto-dismount, version, help
    std::string helpFor; // with help: the command asked about, or empty for all of them
    std::vector<std::string> operands;
    bool json = false;
    bool readOnly = false;
    bool asCD = false;
    bool multipleKey = false;
    bool passwordStdin = false;
    bool yes = false;
    bool all = false;
    bool quick = false;
    bool repair = false;
    bool allocate = false; // create: the volume file takes its whole size on the disk at once
    std::optional<TVolumeCipher> cipher;
    char letter = '\0';
    std::string keyFile;
    // reencrypt: what the volume becomes (by default the cipher and key mode it has)
    std::optional<TVolumeCipher> newCipher;
    std::optional<bool> newMultipleKey;
    std::string newKeyFile;
    bool raw = false;   // reencrypt a volume that holds no file system
    bool quiet = false; // reencrypt without progress
    std::optional<std::int64_t> size; // in bytes
    std::optional<win32::FileSystemKind> format;
    std::string label;
    // auto-dismount: what is changed (each unset one stays as it is)
    std::optional<bool> awaySleep, awayLock, awayLogout, awayForce;
    std::optional<std::uint32_t> awayIdleMinutes; // 0: off
};

// False for arguments that do not make a valid command; `error` then says why, in one line.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error);

// The text of `murkwell --help`, or of `murkwell COMMAND --help` for one command.
std::string UsageText(const std::string& command = {});

// A size as the tool takes it: a whole number from 1 to 9999 of M or G (MB and GB, 1024-based),
// a bare number counting as M. False for anything else, which could not be honoured.
bool ParseVolumeSize(const std::string& text, std::int64_t& bytes);

// Exit codes, as documented in the help text.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 3;
