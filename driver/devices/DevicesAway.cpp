#include "driver/devices/Devices.h"
#include "platform/DriveLetters.h"

#include <unistd.h>

namespace corbenix {

namespace {

std::string stayedFor(FolderOutcome outcome)
{
    switch (outcome) {
    case FolderOutcome::Busy:
        return "files on it are in use";
    case FolderOutcome::NotAnswering:
        return "the program that shows its files does not answer";
    default:
        return "its files could not be taken away";
    }
}

} // namespace

void Devices::releaseForAway(int device, const Session& away, std::vector<std::shared_ptr<Volume>>& letGo)
{
    Device& d = m_devices[static_cast<std::size_t>(device)];
    if (!d.lockedBy(away) || !d.volume)
        return;
    say("released " + d.volume->hostPath() + " from " + d.userName);
    m_letters.removeNewestOnto(d.volume->request().driveLetter, d.kernelName);
    letGo.push_back(std::move(d.volume));
    // What still has its plaintext open (a file system let go of lazily, a program on a raw
    // drive) gets errors from now on, and holds no key: the opens hold the volume weakly.
    d.fileOpens = 0;
    d.unlock();
    m_changed = true;
}

void Devices::dismountAll(bool force, std::function<void(std::vector<DismountedDrive>)> done)
{
    // Held as a client's dismount holds its lock: nobody opens, locks or releases the drive
    // while its folder is taken away, and a drive whose folder stays is unlocked as it was.
    auto away = std::make_shared<Session>();
    away->kind = Session::Kind::Volume;
    away->peer = ::getpid();
    std::vector<DismountedDrive> all;
    std::vector<int> shown;           // the devices whose folders are taken away
    std::vector<std::size_t> shownAt; // and where each is in `drives`
    std::vector<std::shared_ptr<Volume>> letGo;
    {
        MutexLock lock(m_mutex);
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            Device& d = m_devices[i];
            if (!d.volume)
                continue;
            const int device = static_cast<int>(i);
            DismountedDrive drive;
            drive.letter = folderLetterFor(device);
            if (drive.letter == '\0')
                drive.letter = win32::drives::upper(d.volume->request().driveLetter);
            drive.volumeFile = d.volume->hostPath();
            if (d.locked()) {
                drive.whyStayed = "a program is formatting, checking or dismounting it";
            } else if (!force && d.users > 0) {
                drive.inUse = true;
                drive.whyStayed = "a program has it open through the driver";
            } else if (!force && !d.folder.shown() && d.fileOpens > 0) {
                drive.inUse = true;
                drive.whyStayed = "a program has its plaintext open";
            } else {
                d.lockFor(*away);
                if (d.folder.shown()) {
                    shown.push_back(device);
                    shownAt.push_back(all.size());
                } else {
                    releaseForAway(device, *away, letGo);
                    drive.dismounted = true;
                }
            }
            all.push_back(std::move(drive));
        }
    }
    for (const auto& volume : letGo)
        volume->flush();
    letGo.clear();
    wake();
    takeAllAway(m_folders, shown, force,
                [this, away, shown, shownAt, all = std::move(all), done = std::move(done)](
                    const std::vector<FolderOutcome>& outcomes) mutable {
                    std::vector<std::shared_ptr<Volume>> released;
                    {
                        MutexLock lock(m_mutex);
                        for (std::size_t i = 0; i < shown.size(); ++i) {
                            Device& d = m_devices[static_cast<std::size_t>(shown[i])];
                            DismountedDrive& drive = all[shownAt[i]];
                            const char letter = d.folder.shownAt();
                            const bool stays = d.folder.takenForStop(outcomes[i]);
                            if (!d.lockedBy(*away)) {
                                drive.whyStayed = "it changed meanwhile";
                                continue;
                            }
                            if (!stays) {
                                releaseForAway(shown[i], *away, released);
                                drive.dismounted = true;
                                continue;
                            }
                            drive.inUse = outcomes[i] == FolderOutcome::Busy;
                            drive.whyStayed = stayedFor(outcomes[i]);
                            d.unlock();
                            if (!d.folder.shown() && letter != '\0')
                                showFolderAgain(shown[i]);
                            m_changed = true;
                        }
                    }
                    // Written out and closed with the lock let go; the keys go with the last hold.
                    for (const auto& volume : released)
                        volume->flush();
                    released.clear();
                    wake();
                    done(std::move(all));
                });
}

} // namespace corbenix
