#pragma once

#include "component/VolumeCipher.h"
#include "platform/DriveFormat.h"

#include <optional>
#include <string>
#include <vector>

// What `murkwell` was asked to do, read from its arguments. Nothing here is a secret:
// passwords never come from the command line.
struct CommandLine
{
    std::string command; // list, mount, create, dismount, info, version, help
    std::vector<std::string> operands;
    bool json = false;
    bool readOnly = false;
    bool asCD = false;
    bool multipleKey = false;
    bool passwordStdin = false;
    bool yes = false;
    bool all = false;
    bool quick = false;
    std::optional<TVolumeCipher> cipher;
    char letter = '\0';
    std::string keyFile;
    std::optional<std::string> size;
    std::optional<win32::FileSystemKind> format;
    std::string label;
};

// False for arguments that do not make a valid command; `error` then says why, in one line.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error);

// The text of `murkwell --help`.
std::string UsageText();

// Exit codes, as documented in the help text.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 3;
