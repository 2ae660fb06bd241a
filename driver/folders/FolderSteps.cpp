/*
 * Carries out one folder change, or takes many folders away at once, and reports how it ended
 * through callbacks. Without a folders object the callbacks run on the calling thread before the
 * function returns, so the caller must not hold a lock that its callback takes. A step's outcome
 * is stored in the step itself before its callback runs.
 */
#include "driver/folders/FolderSteps.h"

#include "driver/system/Mutex.h"

namespace corbenix {

namespace {

void takeAway(FolderSteps* folders, int device, bool force, FolderSteps::Done done)
{
    if (folders != nullptr)
        folders->takeAway(device, force, std::move(done));
    else
        done(FolderOutcome::TakenAway);
}

} // namespace

void takeStep(FolderSteps* folders, const std::shared_ptr<FolderStep>& step, std::function<void()> done)
{
    auto finished = [step, done = std::move(done)](FolderOutcome o) {
        step->outcome = o;
        // The flush is skipped when the folder stayed, as after Busy, since its file system may
        // still write.
        if (step->change == FolderChange::TakeAwayForRelease && o == FolderOutcome::TakenAway && step->volume)
            step->volume->flush();
        done();
    };
    switch (step->change) {
    case FolderChange::Show:
    case FolderChange::ShowAgain:
        if (folders != nullptr)
            folders->show(step->device, step->letter, step->name, step->readOnly, std::move(finished));
        else
            finished(FolderOutcome::Raw);
        return;
    case FolderChange::TakeAwayForLock:
    case FolderChange::TakeAwayForRelease:
        takeAway(folders, step->device, false, std::move(finished));
        return;
    case FolderChange::LetterGone:
        takeAway(folders, step->device, true, std::move(finished));
        return;
    }
}

void takeAllAway(FolderSteps* folders, const std::vector<int>& devices, bool force,
                 std::function<void(std::vector<FolderOutcome>)> done)
{
    if (devices.empty()) {
        done({});
        return;
    }
    // Held jointly by the callbacks, which may end in any order on different threads, so it
    // outlives this call.
    struct Round
    {
        Round(std::size_t count, std::function<void(std::vector<FolderOutcome>)> then)
            : outcomes(count, FolderOutcome::Failed)
            , left(count)
            , done(std::move(then))
        {
        }
        Mutex mutex;
        std::vector<FolderOutcome> outcomes GUARDED_BY(mutex);
        std::size_t left GUARDED_BY(mutex);
        std::function<void(std::vector<FolderOutcome>)> done;
    };
    auto round = std::make_shared<Round>(devices.size(), std::move(done));
    for (std::size_t i = 0; i < devices.size(); ++i)
        takeAway(folders, devices[i], force, [round, i](FolderOutcome o) {
            std::vector<FolderOutcome> all;
            {
                MutexLock lock(round->mutex);
                round->outcomes[i] = o;
                // For three devices this counts 2, 1, 0; only the callback that reaches 0 goes on,
                // so done runs once.
                if (--round->left > 0)
                    return;
                // Moved out under the lock, so that done runs without it.
                all = std::move(round->outcomes);
            }
            round->done(std::move(all));
        });
}

} // namespace corbenix
