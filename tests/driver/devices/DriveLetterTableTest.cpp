// The machine's drive letters without a service: stacked definitions, removals, the cap, the
// fixed drives, the makers that end, and volume file names in the driver's form.
#include "driver/devices/DriveLetterTable.h"
#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace corbenix;
using namespace win32;

namespace {

Log& quiet()
{
    static Log& log = Log::toStderr();
    return log;
}

// One call to define() and what must hold after it. A `target` of nullopt means none was passed,
// which differs from an empty one. `standsFor` is checked after refused calls too, so a failure
// must leave the letter as it was.
struct Step
{
    DWORD flags;
    const char* name;
    std::optional<std::string_view> target;
    DWORD error;
    std::optional<std::string> standsFor; // what the letter stands for afterwards
};

// Removals go without DDD_RAW_TARGET_PATH; only a definition needs it, as the step with flags 0
// shows.
constexpr DWORD kDefine = DDD_RAW_TARGET_PATH;
constexpr DWORD kRemove = DDD_REMOVE_DEFINITION;
constexpr DWORD kExact = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;

} // namespace

TEST(DriveLetterTable, DefinitionsStackAndGoAsThePlatformSays)
{
    DriveLetterTable table({{'C', "/"}}, quiet());
    // The steps share one table, so their order matters. X: first stacks A, AB, C. Removing by the
    // prefix \Device\A passes over C and takes AB, leaving A, C. The exact removal takes A, the
    // next exact one finds nothing, and the removal without a target takes C, so the one after it
    // fails.
    const Step steps[] = {
        {kDefine, "X:", "\\Device\\A", 0, "\\Device\\A"},
        {kDefine, "x:", "\\Device\\AB", 0, "\\Device\\AB"}, // the newest stands
        {kDefine, "X:", "\\Device\\C", 0, "\\Device\\C"},
        {kRemove, "X:", "\\Device\\A", 0, "\\Device\\C"}, // the newest that starts with it: AB
        {kExact, "X:", "\\Device\\A", 0, "\\Device\\C"},  // only an equal one: A
        {kExact, "X:", "\\Device\\A", ERROR_FILE_NOT_FOUND, "\\Device\\C"},
        {kRemove, "X:", std::nullopt, 0, std::nullopt},     // no target: the newest
        {kRemove, "X:", std::nullopt, ERROR_FILE_NOT_FOUND, std::nullopt},
        {kRemove, "C:", std::nullopt, ERROR_ACCESS_DENIED, std::nullopt}, // a fixed drive stays
        {kDefine, "C:", "\\Device\\D", 0, "\\Device\\D"},                 // and can be covered
        {kRemove, "C:", std::nullopt, 0, std::nullopt},
        {0, "Y:", "\\Device\\E", ERROR_INVALID_PARAMETER, std::nullopt},       // raw targets only
        {kDefine, "Y:", std::nullopt, ERROR_INVALID_PARAMETER, std::nullopt},  // a definition needs one
        {kDefine, "YY", "\\Device\\E", ERROR_INVALID_PARAMETER, std::nullopt}, // not a letter
        {kDefine, "Y:", "", ERROR_INVALID_PARAMETER, std::nullopt},
        {kDefine | 0x100, "Y:", "\\Device\\E", ERROR_INVALID_PARAMETER, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + std::string(step.target.value_or("-")));
        std::optional<DriveLetterTable::Removed> removed;
        EXPECT_EQ(table.define(step.flags, step.name, step.target, 0, removed), step.error);
        // Looked up with the letter as the step spells it, so the "x:" step also checks that
        // lookups ignore case.
        EXPECT_EQ(table.targetOf(step.name[0]), step.standsFor);
    }
    // Only the fixed C: is left, as bit 2 (value 4). It counts as a drive although targetOf gives
    // nothing for it once its cover is gone.
    EXPECT_EQ(table.logicalDrives(), 1u << ('C' - 'A'));
}

TEST(DriveLetterTable, ARemovalSaysWhetherTheLetterStoodForIt)
{
    DriveLetterTable table({}, quiet());
    std::optional<DriveLetterTable::Removed> removed;
    table.define(kDefine, "M:", "\\Device\\Old", 0, removed);
    table.define(kDefine, "M:", "\\Device\\New", 0, removed);
    // Old lies beneath New, so taking it out does not change what M: stands for, and `newest` must
    // be false. The next removal takes New itself.
    EXPECT_EQ(table.define(kExact, "M:", "\\Device\\Old", 0, removed), 0u);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->newest);
    EXPECT_EQ(table.define(kRemove, "M:", std::nullopt, 0, removed), 0u);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->newest);
    EXPECT_EQ(removed->letter, 'M');
    EXPECT_EQ(removed->target, "\\Device\\New");
    // takeChanged reports and resets in one call, which is why the second answer is false.
    EXPECT_TRUE(table.takeChanged());
    EXPECT_FALSE(table.takeChanged());
}

TEST(DriveLetterTable, ALetterStacksThirtyTwoDefinitionsAtMost)
{
    DriveLetterTable table({}, quiet());
    std::optional<DriveLetterTable::Removed> removed;
    // Fills Q: exactly to the cap. The target is the same each time, so equal definitions must
    // stack and count separately instead of merging.
    for (std::size_t i = 0; i < DriveLetterTable::kMaxDefinitionsPerLetter; ++i)
        ASSERT_EQ(table.define(kDefine, "Q:", "\\Device\\Q", 0, removed), 0u);
    EXPECT_EQ(table.define(kDefine, "Q:", "\\Device\\Q", 0, removed), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(table.define(kDefine, "R:", "\\Device\\R", 0, removed), 0u); // another letter is free
}

TEST(DriveLetterTable, AMakerThatEndsTakesItsLettersWithItUnlessAVolumeCameThrough)
{
    DriveLetterTable table({}, quiet());
    // A real process to own the letters. It does nothing but wait, so it lives until it is killed
    // below, and it is reaped there so that its pid is truly gone before the second sweep.
    const pid_t maker = ::fork();
    if (maker == 0) {
        ::pause();
        ::_exit(0);
    }
    std::optional<DriveLetterTable::Removed> removed;
    table.define(kDefine, "K:", "\\Device\\K", maker, removed);
    table.define(kDefine, "L:", "\\Device\\L", maker, removed);
    // From here L: no longer depends on its maker, while K: still does; the second sweep must tell
    // them apart.
    table.keepForGood('L'); // mounted through
    EXPECT_TRUE(table.sweepEndedMakers()); // still there: still watched
    EXPECT_TRUE(table.targetOf('K'));
    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
    // Clears the change mark left by the definitions, so that the last check can only be met by
    // the sweep itself.
    table.takeChanged();
    // False because no living maker is left to watch: K: went with its process and L: is tied to
    // none.
    EXPECT_FALSE(table.sweepEndedMakers());
    EXPECT_FALSE(table.targetOf('K'));
    EXPECT_EQ(table.targetOf('L'), "\\Device\\L");
    EXPECT_TRUE(table.takeChanged());
}

TEST(DriveLetterTable, HandlesOpenWhatALetterStandsFor)
{
    DriveLetterTable table({{'C', "/"}}, quiet());
    std::optional<DriveLetterTable::Removed> removed;
    table.define(kDefine, "E:", "\\Device\\E", 0, removed);
    using Kind = DriveLetterTable::Opened::Kind;
    // The letter opens in either case, but only in the full device form: without the colon or the
    // prefix the result is None, even though E: is defined.
    EXPECT_EQ(table.open("\\\\.\\E:").kind, Kind::Defined);
    EXPECT_EQ(table.open("\\\\.\\e:").target, "\\Device\\E");
    EXPECT_EQ(table.open("\\\\.\\C:").kind, Kind::Fixed);
    EXPECT_EQ(table.open("\\\\.\\F:").kind, Kind::None);
    EXPECT_EQ(table.open("\\\\.\\E").kind, Kind::None);
    EXPECT_EQ(table.open("E:").kind, Kind::None);
}

TEST(DriveLetterTable, VolumeFileNamesNeverLeaveTheirDrivesFolder)
{
    DriveLetterTable table({{'C', "/"}, {'H', "/home/ann"}}, quiet());
    std::optional<DriveLetterTable::Removed> removed;
    table.define(kDefine, "E:", "\\Device\\E", 0, removed);
    struct Case
    {
        const char* name;
        const char* host;
    };
    // An empty `host` means refused. For H:, each ".." at the drive's root stays there, so
    // "..\..\etc\shadow" becomes /home/ann/etc/shadow. In "a/./b/../c.vol" the "." drops out and
    // ".." cancels b, giving a/c.vol, with forward slashes accepted as well.
    const Case cases[] = {
        {"\\??\\/tmp/v.vol", "/tmp/v.vol"},
        {"\\??\\C:\\vols\\v.vol", "/vols/v.vol"},
        {"\\??\\H:\\..\\..\\etc\\shadow", "/home/ann/etc/shadow"},
        {"\\??\\h:/a/./b/../c.vol", "/home/ann/a/c.vol"},
        {"\\??\\E:\\inner.vol", ""},            // a mounted drive, not a fixed one
        {"\\??\\UNC\\server\\share\\v.vol", ""},
        {"C:\\v.vol", ""},                      // not the driver's form
        {"\\??\\v.vol", ""},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(table.volumeFileOf(c.name, why), c.host) << c.name;
        // A reason must be given exactly when the name is refused: `why` stays empty for each
        // accepted path and is filled for each empty one.
        EXPECT_EQ(why.empty(), *c.host != '\0') << c.name << ": " << why;
    }
}
