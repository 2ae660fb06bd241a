// A drive folder's life: what each change comes to from what the device is by then, and how a
// step reaches the folders (or ends at once without them).
#include "driver/folders/FolderLife.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace corbenix;

namespace {

using Then = FolderVerdict::Then;
using Refusal = FolderVerdict::Refusal;
using O = FolderOutcome;

// Stands in for the drives' threads with two timings: a show ends inside the call, while a
// take-away stays open until the test runs its stored Done with an outcome of its choosing.
class FakeFolders final : public FolderSteps
{
public:
    void show(int device, char letter, const std::string& name, bool readOnly, Done done) override
    {
        said.push_back("show " + std::to_string(device) + " " + letter + " " + name + (readOnly ? " ro" : ""));
        // The callback runs before show() returns, so a caller must have set up all that its Done
        // touches beforehand.
        done(FolderOutcome::Mounted);
    }
    void takeAway(int device, bool force, Done done) override
    {
        said.push_back("take away " + std::to_string(device) + (force ? " by force" : ""));
        // Kept in the order of the requests, so waiting[i] belongs to the i-th take-away and a
        // test can end them in another order.
        waiting.push_back(std::move(done));
    }
    std::vector<std::string> said;
    std::vector<Done> waiting;
};

// The outcome is preset because settle() is tested without any folders behind it. Where takeStep()
// is tested, the default Failed shows that another outcome was really written by it. readOnly is
// set so that the " ro" reaches the fake's record.
std::shared_ptr<FolderStep> stepOf(FolderChange change, FolderOutcome outcome = FolderOutcome::Failed)
{
    auto step = std::make_shared<FolderStep>();
    step->change = change;
    step->device = 1;
    step->letter = 'M';
    step->name = "Corbenix1";
    step->readOnly = true;
    step->outcome = outcome;
    return step;
}

} // namespace

TEST(FolderLife, EachChangeComesToWhatTheDeviceIsByThen)
{
    // The undisturbed device; each copy below changes one field, so a differing verdict can be put
    // down to that change alone.
    const DeviceNow asWas{true, false, false, true};
    DeviceNow released = asWas;
    released.carriesAsked = false;
    DeviceNow locked = asWas;
    locked.locked = true;
    DeviceNow opened = asWas;
    opened.othersUse = true;
    DeviceNow letterGone = asWas;
    letterGone.letterStands = false;
    struct Case
    {
        const char* what;
        bool shownBefore;
        FolderChange change;
        FolderOutcome outcome;
        DeviceNow now;
        Then then;
        Refusal refusal;
        bool unlock;
        // The letter shownAt() gives after settling, '\0' when no folder is shown. With
        // Then::ShowAgain it is still '\0': the folder counts as shown only once that further step
        // has ended.
        char shownAfter;
    };
    const Case cases[] = {
        {"a mount's files shown", false, FolderChange::Show, O::Mounted, asWas, Then::Nothing, Refusal::None, false, 'M'},
        {"a raw drive", false, FolderChange::Show, O::Raw, asWas, Then::Nothing, Refusal::None, false, '\0'},
        {"shown for a volume released meanwhile", false, FolderChange::Show, O::Mounted, released,
         Then::TakeAwayByForce, Refusal::None, false, '\0'},
        {"shown again, locked meanwhile", false, FolderChange::ShowAgain, O::Mounted, locked, Then::TakeAwayByForce,
         Refusal::None, false, '\0'},
        {"its letter went before the mount was answered", false, FolderChange::Show, O::Mounted, letterGone,
         Then::UndoMount, Refusal::Aborted, false, '\0'},
        {"a lock once nothing is open", true, FolderChange::TakeAwayForLock, O::TakenAway, asWas, Then::Nothing,
         Refusal::None, false, '\0'},
        {"a lock, the plaintext opened meanwhile", true, FolderChange::TakeAwayForLock, O::TakenAway, opened,
         Then::ShowAgain, Refusal::Denied, true, '\0'},
        {"a lock, a file in use", true, FolderChange::TakeAwayForLock, O::Busy, asWas, Then::Nothing, Refusal::Denied,
         true, 'M'},
        {"a lock, its helper not answering", true, FolderChange::TakeAwayForLock, O::NotAnswering, asWas,
         Then::Nothing, Refusal::NotAnswering, true, '\0'},
        {"a release", true, FolderChange::TakeAwayForRelease, O::TakenAway, asWas, Then::Release, Refusal::None, false,
         '\0'},
        {"a release, the plaintext opened meanwhile", true, FolderChange::TakeAwayForRelease, O::TakenAway, opened,
         Then::ShowAgain, Refusal::InUse, false, '\0'},
        {"a release, a file in use", true, FolderChange::TakeAwayForRelease, O::Busy, asWas, Then::Nothing,
         Refusal::InUse, false, 'M'},
        {"a release, its helper not answering", true, FolderChange::TakeAwayForRelease, O::NotAnswering, asWas,
         Then::Nothing, Refusal::NotAnswering, false, '\0'},
        {"its letter removed", true, FolderChange::LetterGone, O::TakenAway, letterGone, Then::Nothing, Refusal::None,
         false, '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh life for each case, so nothing shown in one row leaks into the next.
        FolderLife life;
        if (c.shownBefore) {
            // Gets to the shown state through settle() itself, leaving 'M' from stepOf() as the
            // letter a later Busy must keep.
            ASSERT_EQ(life.settle(*stepOf(FolderChange::Show, O::Mounted), asWas).then, Then::Nothing);
        }
        // The same outcome is judged by the change that asked for it: Busy keeps 'M' both times,
        // but a lock is refused as Denied with unlock set, a release as InUse without it.
        const FolderVerdict v = life.settle(*stepOf(c.change, c.outcome), c.now);
        EXPECT_EQ(v.then, c.then);
        EXPECT_EQ(v.refusal, c.refusal);
        EXPECT_EQ(v.unlock, c.unlock);
        EXPECT_EQ(life.shownAt(), c.shownAfter);
    }
}

// A stop takes every folder away; a drive whose files are in use stays shown, one whose helper
// does not answer has lost its folder but is still in use.
TEST(FolderLife, AStopLeavesShownOnlyWhatIsInUse)
{
    // Only the first element names std::tuple; that fixes the list's type, and the bare braces
    // after it convert to it.
    for (const auto& [outcome, inUse, shown] :
         {std::tuple{O::TakenAway, false, false}, {O::Busy, true, true}, {O::NotAnswering, true, false}}) {
        FolderLife life;
        life.shownAgain(O::Mounted, 'K', DeviceNow{true, false, false, true});
        ASSERT_EQ(life.shownAt(), 'K');
        // The result says whether the drive is still in use, which is not the same as shown():
        // NotAnswering gives true here and false there.
        EXPECT_EQ(life.takenForStop(outcome), inUse);
        EXPECT_EQ(life.shown(), shown);
    }
}

TEST(FolderSteps, StepsGoToTheFoldersOrEndAtOnceWithoutThem)
{
    // No folders: a drive to be shown is raw, one to be taken away has nothing to take.
    auto mounted = stepOf(FolderChange::Show);
    bool over = false;
    // The callback has to run before takeStep() returns, as nothing else would set the flag
    // checked next.
    takeStep(nullptr, mounted, [&] { over = true; });
    EXPECT_TRUE(over);
    EXPECT_EQ(mounted->outcome, O::Raw);
    auto removed = stepOf(FolderChange::LetterGone);
    takeStep(nullptr, removed, [] {});
    EXPECT_EQ(removed->outcome, O::TakenAway);

    FakeFolders folders;
    int ended = 0;
    // Both shows become show(), the lock and the release an unforced takeAway(), and LetterGone a
    // forced one. The test keeps no pointer to these steps, so a Done called later can't count on
    // the caller to keep its step alive.
    for (const auto change : {FolderChange::Show, FolderChange::ShowAgain, FolderChange::TakeAwayForLock,
                              FolderChange::TakeAwayForRelease, FolderChange::LetterGone})
        takeStep(&folders, stepOf(change), [&] { ++ended; });
    EXPECT_EQ(folders.said, (std::vector<std::string>{"show 1 M Corbenix1 ro", "show 1 M Corbenix1 ro",
                                                      "take away 1", "take away 1", "take away 1 by force"}));
    EXPECT_EQ(ended, 2); // the take-aways end when the drives' threads say so
    // Busy ends a step as well as success does: 2 shows and 3 take-aways make 5.
    for (auto& done : folders.waiting)
        done(O::Busy);
    EXPECT_EQ(ended, 5);
}

// A stop takes every drive's folder away at once: the outcomes come back together, in the
// order the drives were given, once the slowest is over.
TEST(FolderSteps, TakingEveryFolderAwayEndsWithTheLastOfThem)
{
    // Optional, to tell "not called yet" from "called with an empty list".
    std::optional<std::vector<FolderOutcome>> seen;
    auto note = [&](std::vector<FolderOutcome> o) { seen = std::move(o); };
    FakeFolders folders;
    takeAllAway(&folders, {}, false, note);
    ASSERT_TRUE(seen.has_value()); // nothing to wait for
    EXPECT_TRUE(seen->empty());

    seen.reset();
    takeAllAway(&folders, {4, 0, 9}, true, note);
    // Must hold before going on, since the lines below index waiting up to 2. Device 0 is a device
    // like the others.
    ASSERT_EQ(folders.said, (std::vector<std::string>{"take away 4 by force", "take away 0 by force", "take away 9 by force"}));
    // Ends device 9, then 4, then 0, so outcomes gathered in order of arrival would read Busy,
    // TakenAway, NotAnswering and fail the last check.
    folders.waiting[2](O::Busy);
    folders.waiting[0](O::TakenAway);
    EXPECT_FALSE(seen.has_value());
    folders.waiting[1](O::NotAnswering);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (std::vector<FolderOutcome>{O::TakenAway, O::NotAnswering, O::Busy}));
}
