#include "driver/folders/FolderSteps.h"

#include <mutex>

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
    struct Round
    {
        std::mutex mutex;
        std::vector<FolderOutcome> outcomes;
        std::size_t left;
        std::function<void(std::vector<FolderOutcome>)> done;
    };
    auto round = std::make_shared<Round>();
    round->outcomes.resize(devices.size(), FolderOutcome::Failed);
    round->left = devices.size();
    round->done = std::move(done);
    for (std::size_t i = 0; i < devices.size(); ++i)
        takeAway(folders, devices[i], force, [round, i](FolderOutcome o) {
            {
                std::lock_guard lock(round->mutex);
                round->outcomes[i] = o;
                if (--round->left > 0)
                    return;
            }
            round->done(std::move(round->outcomes));
        });
}

} // namespace corbenix
