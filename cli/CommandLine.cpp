/*
 * Turns the arguments of the murkwell program into a filled CommandLine or one error text, and
 * builds the help texts. ParseCommandLine settles the command first, looks each option up in
 * kOptions, lets apply convert and store its value, and at the end checks the operands and the
 * combinations of options. That order matters, because whether an option is allowed depends on the
 * command. UsageText works apart from the parser and assembles its answer from kSections, so an
 * option that is added or changed has to be edited in the table, in apply and in the help text.
 */
#include "cli/CommandLine.h"

#include "platform/AutoDismount.h"
#include "platform/DriveLetters.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace {

// Works on its own copy, so the caller's text keeps its case for error messages. The lambda takes
// unsigned char because std::tolower is undefined for negative values, which a plain char above
// 127 can be.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// One row of the option table: the exact spelling, whether a value must follow, and the commands
// that accept it. The parser checks all three before apply sees the option.
struct Option
{
    const char* name;
    bool takesValue;
    std::set<std::string> commands;
};

// Letters are for commands that end with a mounted drive; create is among them because it mounts
// the volume it makes.
const std::set<std::string> kMounting{"mount", "create"};
// Commands that need a volume's cipher and passwords. UsageText repeats these three names when it
// decides whether to append the password help, so the two lists have to change together.
const std::set<std::string> kKeyed{"mount", "create", "reencrypt"};
const std::set<std::string> kFormatting{"create", "format"};

// Names are compared whole and with their case, so neither --lab nor --Label stands for --label. A
// row here needs a matching branch in apply: without one the option would be accepted and have no
// effect, since apply returns true for a name it does not handle.
const Option kOptions[] = {
    {"--json", false, {"list", "info", "doctor"}},
    {"--cipher", true, kKeyed},
    {"--letter", true, kMounting},
    {"--read-only", false, {"mount"}},
    {"--cd", false, {"mount"}},
    {"--multiple-key", false, kKeyed},
    {"--key-file", true, kKeyed},
    {"--password-stdin", false, kKeyed},
    {"--yes", false, kKeyed},
    {"--new-cipher", true, {"reencrypt"}},
    {"--new-multiple-key", false, {"reencrypt"}},
    {"--new-single-key", false, {"reencrypt"}},
    {"--new-key-file", true, {"reencrypt"}},
    {"--raw", false, {"reencrypt"}},
    {"--quiet", false, {"reencrypt"}},
    {"--size", true, {"create"}},
    {"--allocate", false, {"create"}},
    {"--format", true, kFormatting},
    {"--label", true, kFormatting},
    {"--quick", false, kFormatting},
    {"--all", false, {"dismount"}},
    {"--repair", false, {"check"}},
    {"--sleep", true, {"auto-dismount"}},
    {"--lock", true, {"auto-dismount"}},
    {"--logout", true, {"auto-dismount"}},
    {"--idle", true, {"auto-dismount"}},
    {"--force", true, {"auto-dismount"}},
};

// Recognises attempts to pass a password as an argument, so that they get an explanation and not
// just "unknown option". The rfind at position 0 is a prefix test. --password-stdin would match it
// too, which is why the parser asks here only about names that are not in kOptions.
bool isPasswordOption(const std::string& name)
{
    const std::string n = lower(name);
    return n == "-p" || n.rfind("--password", 0) == 0 || n == "--pass" || n == "--passphrase" || n == "--key";
}

// The index of a title in CipherTitles is taken as the enum value, so the titles must stand in the
// order of TVolumeCipher, with cipherUnknown directly after the last real one. Case is ignored:
// aes256 finds AES256. On false, cipher is left as it was.
bool cipherOf(const std::string& text, TVolumeCipher& cipher)
{
    for (std::size_t i = 0; i < cipherUnknown; ++i)
        if (lower(CipherTitles[i]) == lower(text)) {
            cipher = static_cast<TVolumeCipher>(i);
            return true;
        }
    return false;
}

// Accepts the four names in any case; on false, kind is left unchanged.
bool fileSystemOf(const std::string& text, win32::FileSystemKind& kind)
{
    const std::string t = lower(text);
    if (t == "exfat")
        kind = win32::FileSystemKind::ExFat;
    else if (t == "fat32")
        kind = win32::FileSystemKind::Fat32;
    else if (t == "ntfs")
        kind = win32::FileSystemKind::Ntfs;
    else if (t == "ext4")
        kind = win32::FileSystemKind::Ext4;
    else
        return false;
    return true;
}

// Stores one option in line. It relies on the parser having checked that the option exists, goes
// with the command and has a value if it needs one; for a plain switch the value is empty. On
// false, error holds the reason. A repeated option overwrites its earlier value, except that the
// two new key modes may not contradict each other.
bool apply(const std::string& name, const std::string& value, CommandLine& line, std::string& error)
{
    if (name == "--json")
        line.json = true;
    else if (name == "--read-only")
        line.readOnly = true;
    else if (name == "--cd")
        line.asCD = true;
    else if (name == "--multiple-key")
        line.multipleKey = true;
    else if (name == "--password-stdin")
        line.passwordStdin = true;
    else if (name == "--yes")
        line.yes = true;
    else if (name == "--all")
        line.all = true;
    else if (name == "--quick")
        line.quick = true;
    else if (name == "--allocate")
        line.allocate = true;
    else if (name == "--repair")
        line.repair = true;
    else if (name == "--key-file")
        line.keyFile = value;
    else if (name == "--new-key-file")
        line.newKeyFile = value;
    else if (name == "--new-multiple-key" || name == "--new-single-key") {
        // The field has three states: unset keeps the volume's key mode, true asks for 64
        // passwords, false for one. After --new-single-key it holds false, so a later
        // --new-multiple-key compares false with true and is refused, while repeating the same
        // option passes.
        if (line.newMultipleKey && *line.newMultipleKey != (name == "--new-multiple-key")) {
            error = "--new-multiple-key and --new-single-key do not go together";
            return false;
        }
        line.newMultipleKey = name == "--new-multiple-key";
    } else if (name == "--raw")
        line.raw = true;
    else if (name == "--quiet")
        line.quiet = true;
    else if (name == "--size") {
        // Parsed into a local first, so line.size stays unset when the text is refused;
        // ParseCommandLine later takes an unset size to mean that --size was not given.
        std::int64_t bytes = 0;
        if (!ParseVolumeSize(value, bytes)) {
            error = "a size is a whole number from 1 to 9999 with M or G (a bare number is M), not \"" + value + "\"";
            return false;
        }
        line.size = bytes;
    }
    else if (name == "--label")
        line.label = value;
    else if (name == "--sleep" || name == "--lock" || name == "--logout" || name == "--force") {
        // The four switches share this check. The chained conditional below yields the chosen
        // field itself, not a copy, so the assignment lands in line; for that the four fields must
        // have the same type.
        const std::string v = lower(value);
        if (v != "on" && v != "off") {
            error = name + " is on or off, not \"" + value + "\"";
            return false;
        }
        (name == "--sleep"    ? line.awaySleep
         : name == "--lock"   ? line.awayLock
         : name == "--logout" ? line.awayLogout
                              : line.awayForce) = v == "on";
    } else if (name == "--idle") {
        // Digits are read until one is not a digit or the number has passed kMostIdleMinutes, so a
        // long row of digits does not go on multiplying. What is left unread, as in 15x, makes at
        // differ from the length and is refused.
        std::uint32_t minutes = 0;
        std::size_t at = 0;
        while (at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])) && minutes <= win32::kMostIdleMinutes)
            minutes = minutes * 10 + static_cast<std::uint32_t>(value[at++] - '0');
        // The word off is stored as 0 minutes. A typed 0 is refused below, so 0 in the field means
        // off and nothing else.
        if (lower(value) == "off") {
            minutes = 0;
        } else if (at == 0 || at != value.size() || minutes < 1 || minutes > win32::kMostIdleMinutes) {
            error = "--idle is a number of minutes from 1 to " + std::to_string(win32::kMostIdleMinutes) +
                    ", or off, not \"" + value + "\"";
            return false;
        }
        line.awayIdleMinutes = minutes;
    }
    else if (name == "--cipher" || name == "--new-cipher") {
        // Shared by --cipher and --new-cipher; only the field that receives the result differs.
        TVolumeCipher cipher{};
        if (!cipherOf(value, cipher)) {
            error = "unknown cipher \"" + value + "\" (AES256, AES128, AES192, TwoFish or None)";
            return false;
        }
        (name == "--cipher" ? line.cipher : line.newCipher) = cipher;
    } else if (name == "--letter") {
        std::string v = value;
        if (v.size() == 2 && v[1] == ':')
            v.pop_back();
        if (v.size() != 1 || !win32::drives::isLetter(v[0])) {
            error = "a drive letter is one letter from A to Z, not \"" + value + "\"";
            return false;
        }
        line.letter = win32::drives::upper(v[0]);
    } else if (name == "--format") {
        win32::FileSystemKind kind{};
        if (!fileSystemOf(value, kind)) {
            error = "unknown file system \"" + value + "\" (exfat, fat32, ntfs or ext4)";
            return false;
        }
        line.format = kind;
    }
    return true;
}

} // namespace

// Returns true when line can be carried out, otherwise false with the reason in error. The caller
// must pass error empty, because the final result is error.empty(). After a failure line may be
// partly filled and should not be used.
bool ParseCommandLine(const std::vector<std::string>& arguments, CommandLine& line, std::string& error)
{
    // Clears whatever an earlier parse left, so that unset fields really mean "not given".
    line = CommandLine{};
    if (arguments.empty()) {
        error = "no command given";
        return false;
    }
    const std::set<std::string> commands{"list", "mount",   "create", "format", "check",
                                         "dismount", "info", "doctor", "reencrypt", "auto-dismount", "version",
                                         "help"};
    // In first place --help, -h and --version count as commands; elsewhere the loop below deals
    // with --help and -h as options.
    line.command = arguments[0] == "--help" || arguments[0] == "-h" ? "help" : arguments[0] == "--version" ? "version" : arguments[0];
    if (commands.count(line.command) == 0) {
        error = "unknown command \"" + arguments[0] + "\"";
        return false;
    }
    // Set by a bare --, after which everything is an operand. This is how a file whose name begins
    // with a dash is named: mount -- -old.vol.
    bool operandsOnly = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // An empty argument and a single dash also count as operands.
        if (operandsOnly || a.empty() || a[0] != '-' || a == "-") {
            line.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            operandsOnly = true;
            continue;
        }
        // Splits at the first equals sign only, so --label=a=b has the name --label and the value
        // a=b. Without one, equals is npos and substr returns the whole argument.
        const std::size_t equals = a.find('=');
        const std::string name = a.substr(0, equals);
        const Option* option = nullptr;
        for (const Option& o : kOptions)
            if (name == o.name)
                option = &o;
        // Comes before the general "unknown option" error, which would otherwise hide the
        // explanation. The message does not repeat the argument, so a password in it is not
        // printed.
        if (option == nullptr && isPasswordOption(name)) {
            error = "a password is never taken from the command line, where every user of this machine can read it; "
                    "type it when asked, or use --key-file or --password-stdin";
            return false;
        }
        // Help ends the parse at once and skips the checks after the loop, so create --help works
        // without a file or --size. Operands already collected are dropped, but an error in an
        // earlier argument has been reported by then.
        if (name == "--help" || name == "-h") {
            line.helpFor = line.command == "help" ? std::string() : line.command;
            line.command = "help";
            line.operands.clear();
            return true;
        }
        if (option == nullptr) {
            error = "unknown option " + name;
            return false;
        }
        if (option->commands.count(line.command) == 0) {
            error = name + " does not go with " + line.command;
            return false;
        }
        // Both --size=2G and --size 2G are accepted. In the second form the next argument is taken
        // as it stands, even if it begins with a dash, and ++i keeps the loop from reading it
        // again. An empty value after the equals sign, as in --label=, counts as given.
        std::string value;
        if (option->takesValue) {
            if (equals != std::string::npos)
                value = a.substr(equals + 1);
            else if (i + 1 < arguments.size())
                value = arguments[++i];
            else {
                error = name + " needs a value";
                return false;
            }
        } else if (equals != std::string::npos) {
            error = name + " takes no value";
            return false;
        }
        if (!apply(name, value, line, error))
            return false;
    }

    // Checks that need the whole command line, since options and operands may come in any order.
    // The chain stops at its first match, so one error is reported at a time.
    const std::size_t n = line.operands.size();
    // The branch for help with a known command name must stay ahead of the one that refuses
    // operands, or help mount would fail. With an unknown name it falls through to that refusal.
    // For dismount the operand count depends on --all: none with it, exactly one without.
    if (line.command == "mount" && n == 0)
        error = "mount needs at least one volume file";
    else if (line.command == "create" && n != 1)
        error = "create needs exactly one new volume file";
    else if (line.command == "create" && !line.size)
        error = "create needs --size, e.g. --size 500M or --size 2G";
    else if (line.command == "create" && (line.quick || !line.label.empty()) && !line.format)
        error = "--quick and --label go with --format";
    else if (line.command == "format" && n != 1)
        error = "format needs one drive letter";
    else if (line.command == "format" && !line.format)
        error = "format needs --format, e.g. --format ext4";
    else if (line.command == "check" && n != 1)
        error = "check needs one drive letter";
    else if (line.command == "dismount" && (line.all ? n != 0 : n != 1))
        error = "dismount needs one drive letter, volume file or device, or --all";
    else if (line.command == "info" && n != 1)
        error = "info needs one drive letter";
    else if (line.command == "reencrypt" && n != 1)
        error = "reencrypt needs exactly one volume file";
    else if (line.command == "reencrypt" && !line.newKeyFile.empty() && line.passwordStdin)
        error = "--new-key-file and --password-stdin do not go together";
    else if (line.command == "help" && n == 1 && commands.count(line.operands[0]) != 0)
        line.helpFor = line.operands[0], line.operands.clear(); // murkwell help mount
    else if ((line.command == "list" || line.command == "doctor" || line.command == "version" ||
              line.command == "auto-dismount" || line.command == "help") &&
             n != 0)
        error = line.command + " takes no operands";
    else if (!line.keyFile.empty() && line.passwordStdin)
        error = "--key-file and --password-stdin do not go together";
    return error.empty();
}

// Reads a count from 1 to 9999 and an optional unit in any case, in binary multiples: 500M gives
// 500 * 1048576 = 524288000 bytes, and a bare 500 gives the same. On false, bytes is not touched.
bool ParseVolumeSize(const std::string& text, std::int64_t& bytes)
{
    std::size_t at = 0;
    std::int64_t count = 0;
    // Stops as soon as count exceeds 9999, so it cannot overflow: 123456 is read up to 12345 and
    // then refused. Leading zeros do no harm; 00005 is 5.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && count <= 9999)
        count = count * 10 + (text[at++] - '0');
    if (at == 0 || count < 1 || count > 9999)
        return false;
    // Spaces are allowed between number and unit, as in 2 GB, but not after the unit, where they
    // would become part of it and match nothing.
    while (at < text.size() && text[at] == ' ')
        ++at;
    const std::string unit = lower(text.substr(at));
    std::int64_t scale = 0;
    if (unit.empty() || unit == "m" || unit == "mb")
        scale = std::int64_t{1} << 20;
    else if (unit == "g" || unit == "gb")
        scale = std::int64_t{1} << 30;
    else
        return false;
    // The scale is 64 bits wide, so even 9999G, about 1.07e13 bytes, fits.
    bytes = count * scale;
    return true;
}

namespace {

// The help of one command. Other code relies on the layout of text: the first line holds the
// usage, set off from any description by at least two spaces, and the text ends with a newline so
// that sections can be joined directly.
struct Section
{
    const char* command;
    const char* text;
};

// One section per command, in the order the overview lists them.
constexpr Section kSections[] = {
    {"list", R"(  list [--json]                 the mounted drives: letter, mode, device, volume file, size,
                                file system and the folder where its files are
)"},
    {"mount", R"(  mount FILE... [OPTIONS]       mounts volume files, asking for the password(s) once
      --cipher NAME             AES256 (the default), AES128, AES192, TwoFish or None
      --letter X                the drive letter for the first file (default: the first free)
      --read-only, --cd         mount read-only, or as a CD (which is read-only)
      --multiple-key            64 passwords, one per line
)"},
    {"create", R"(  create FILE --size N[M|G] [OPTIONS]
                                makes a new volume of 1 to 9999 MB or GB (a bare number is
                                MB) and mounts it, asking for the password(s) twice at the
                                terminal
      --cipher, --letter, --multiple-key as for mount
      --allocate                takes the volume's whole size on the host's disk now;
                                without it the file takes room only as it is written
      --format exfat|fat32|ntfs|ext4 [--label TEXT] [--quick]
                                formats the new drive; without --quick every sector is
                                first overwritten with encrypted zeros
)"},
    {"format", R"(  format X --format exfat|fat32|ntfs|ext4 [--label TEXT] [--quick]
                                gives a mounted drive a new file system (everything on it
                                is erased), as the window's format dialog does
)"},
    {"check", R"(  check X [--repair]            checks a drive's file system (its files are not shown
                                meanwhile); --repair mends what it can without asking
)"},
    {"dismount", R"(  dismount X|FILE|--all         dismounts one drive (by letter, volume file or device), or
                                every drive in a safe order; a drive with files open stays
)"},
    {"info", R"(  info X [--json]               one drive's volume file, mode, devices, size, file system
                                and folder
)"},
    {"doctor", R"(  doctor [--json]               how each file system's drives are shown to this user on this
                                machine (the kernel, the desktop's disk service, a FUSE
                                helper, or not at all), why, and what would make it better
)"},
    {"reencrypt", R"(  reencrypt FILE [OPTIONS]      gives a volume that is not mounted new passwords or a new
                                cipher in place, asking for the current password(s) once
                                and the new ones twice; a stop at any moment loses nothing,
                                and the same command goes on where it stopped
      --cipher NAME, --multiple-key
                                the volume as it is (as for mount)
      --new-cipher NAME, --new-multiple-key, --new-single-key
                                what it becomes (default: the same cipher and key mode)
      --key-file PATH, --new-key-file PATH
                                the current and the new passwords from files
      --password-stdin          the current password(s), then the new one(s), one per line
      --raw                     go on although the current passwords find no file system
      --quiet                   no progress
)"},
    {"auto-dismount", R"(  auto-dismount [OPTIONS]       when the driver dismounts every drive by itself, as logind
                                tells it; without options, shows the settings (all off
                                until turned on)
      --sleep on|off            before the machine sleeps
      --lock on|off             when the screen locks
      --logout on|off           at logout, and before the machine shuts down
      --idle MINUTES|off        after the session has been idle that long
      --force on|off            a drive with files open goes too, by force, keeping what
                                was written; off: it stays mounted, and the desktop is told
)"},
    {"version", R"(  version                       the program's version and the driver's
)"},
};

// Starts with a newline, which leaves a blank line after the section it is appended to.
constexpr const char* kPasswordSources = R"(
Passwords are read from the terminal with echo off, or:
  --key-file PATH               from a file, one password per line
  --password-stdin              from standard input: one password is one line, 64 are 64
                                lines; an empty input cancels
They are never taken from the command line or the environment.
  --yes                         answers yes to the questions a new volume may raise (no
                                cipher, a password shorter than Linux's tools need)
)";

constexpr const char* kExitCodes =
    "\nExit codes: 0 done, 1 failed (the reason on standard error), 2 usage error, 3 cancelled.\n";

} // namespace

// A command's own usage line: the first line of its section, up to where its words begin.
std::string usageLine(const Section& section)
{
    std::string line(section.text);
    line = line.substr(0, line.find('\n'));
    // The indent has to go before the search for two spaces, which would otherwise match at the
    // start and leave nothing. For list this leaves "list [--json]"; create's first line has no
    // such gap and is kept whole.
    line = line.substr(line.find_first_not_of(' '));
    if (const std::size_t words = line.find("  "); words != std::string::npos)
        line.resize(words);
    return "Usage: murkwell " + line + "\n";
}

// The mount options that create shares, written out where create's help names them.
std::string withSharedOptions(std::string text)
{
    // Must equal the line in create's section character for character. If it is not found, the
    // text is returned unchanged and the help keeps its short reference to mount.
    const std::string shared = "      --cipher, --letter, --multiple-key as for mount\n";
    const std::size_t at = text.find(shared);
    if (at == std::string::npos)
        return text;
    std::string mountOptions;
    for (const Section& section : kSections)
        if (std::string_view(section.command) == "mount") {
            // Skips the first line, which is mount's own usage, and keeps the option lines below
            // it.
            const std::string all(section.text);
            mountOptions = all.substr(all.find('\n') + 1);
        }
    std::string kept;
    std::size_t begin = 0;
    while (begin < mountOptions.size()) {
        const std::size_t end = mountOptions.find('\n', begin);
        // The + 1 takes the newline along, so the kept lines can be joined as they are. --cd
        // stands on the same help line as --read-only, so the one test below drops both; on a line
        // of its own, --cd would appear in create's help.
        const std::string optionLine = mountOptions.substr(begin, end - begin + 1);
        if (optionLine.find("--read-only") == std::string::npos) // a new volume is written
            kept += optionLine;
        begin = end == std::string::npos ? mountOptions.size() : end + 1;
    }
    return text.replace(at, shared.size(), kept);
}

// Gives the help of one command, or the general help when no section matches. That covers an empty
// command and also help itself, which the parser knows but which has no section.
std::string UsageText(const std::string& command)
{
    for (const Section& section : kSections)
        if (command == section.command) {
            // Only create's own help has mount's options written out; in the general help mount's
            // section stands just above it, so the short reference is enough.
            std::string text = usageLine(section) + "\n" +
                               (command == "create" ? withSharedOptions(section.text) : std::string(section.text));
            if (command == "mount" || command == "create" || command == "reencrypt")
                text += kPasswordSources;
            return text + kExitCodes;
        }
    // The sections are joined in table order, and the password sources and exit codes follow once
    // for all of them.
    std::string text = "Usage: murkwell COMMAND [OPTIONS]\n\n"
                       "Mounts, lists, creates, formats, checks, re-encrypts and dismounts Murkwell volumes through\n"
                       "the Murkwell driver. murkwell COMMAND --help tells of one command.\n\nCommands:\n";
    for (const Section& section : kSections)
        text += section.text;
    return text + kPasswordSources + kExitCodes;
}
