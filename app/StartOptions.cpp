#include "app/StartOptions.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "Usage: MurkwellGUI [--] [FILE...]\n"
    "       MurkwellGUI --help | --version\n"
    "\n"
    "Opens the window of Murkwell volumes: the drives the Murkwell driver serves, with the\n"
    "commands that mount, create, dismount and show them. Each FILE is mounted once the window\n"
    "is up, through the password dialog, as a file dropped on the window is; after --, every\n"
    "argument is a file, whatever it begins with. The toolkit's own options (-platform NAME,\n"
    "-style NAME, ...) are taken too. On the command line, murkwell(1) does the same.\n";

// The toolkit's options (QGuiApplication and QApplication), with one dash or two: those that
// take a value, then those that take none.
constexpr std::string_view kValued[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
                                        "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "style",
                                        "stylesheet", "display", "geometry", "name", "title", "visual"};
constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

bool known(std::string_view option, bool& takesValue)
{
    option.remove_prefix(option.rfind("--", 0) == 0 ? 2 : 1);
    for (const std::string_view name : kValued)
        if (option == name)
            return takesValue = true;
    takesValue = false;
    for (const std::string_view name : kFlags)
        if (option == name)
            return true;
    return false;
}

} // namespace

std::optional<int> answerStartOptions(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--")
            break; // files only from here on
        if (arg.empty() || arg[0] != '-' || arg == "-")
            continue;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("MurkwellGUI %s\n", MURKWELL_VERSION_TEXT);
            return 0;
        }
        bool takesValue = false;
        if (!known(arg, takesValue)) {
            std::fprintf(stderr, "MurkwellGUI: unknown option %.*s\n%s", static_cast<int>(arg.size()), arg.data(),
                         kUsage);
            return 2;
        }
        if (takesValue)
            ++i;
    }
    return std::nullopt;
}
