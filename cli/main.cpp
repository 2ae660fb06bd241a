// murkwell: the volume control component from a terminal or a script.
#include "base/ProcessMemory.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    protectProcessMemory();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(arguments, line, error)) {
        std::fprintf(stderr, "murkwell: %s\nTry 'murkwell --help'.\n", error.c_str());
        return kExitUsage;
    }
    return RunCommand(line);
}
