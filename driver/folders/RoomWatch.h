#pragma once

#include "driver/system/Log.h"
#include "driver/system/Mutex.h"
#include "driver/volume/Volume.h"
#include "platform/machine/DriveNotes.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corbenix {

// Tells of the drives whose writes wait for room on the host's disk (Volume::waitForRoom), and
// of those whose wait's limit passed: in the log, and in a note beside the drive's folder
// (DriveNote::Waits) that the tools read, saying where room is to be made. A drive that the
// kernel shows as root is frozen (FIFREEZE) while it waits, so that programs writing to it
// wait at their next write instead of filling the memory with pages that cannot be written
// out (by a process of its own: see Freeze); it is thawed once its writes are in. It looks
// four times a second, on a thread of its own, so that a drive whose own thread is held up
// (an unmount waiting on those writes) is still told of. At each look it also tells, in the
// log and a note (DriveNote::Lost), of a volume file that was removed or cut short under its
// drive (Volume::fileLoss).
//
// Locks: m_mutex guards the list of drives alone; each drive's state has a lock of its own,
// taken after m_mutex, never before it. No lock of the watch is held while `changed` runs,
// which takes the devices'.
class RoomWatch
{
public:
    // `changed` is called, on the watch's thread, when a drive begins or ends waiting, or its
    // volume file is found lost.
    RoomWatch(std::string drives, Log& log, std::function<void()> changed);
    ~RoomWatch(); // every drive is let go of as by unwatch
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;

    // Watches the drive `letter` of `volume`; `freezeAt` is its mount point where it may be
    // frozen (empty where not).
    void watch(int device, char letter, const std::weak_ptr<Volume>& volume, const std::string& freezeAt)
        EXCLUDES(m_mutex);
    // Before the drive's folder is taken away: it is thawed (returns once a freeze under way
    // is over, which the writes it waits for end) and its note goes. What still waited is said
    // in the log as given up, for a volume cut off.
    void unwatch(int device) EXCLUDES(m_mutex);

private:
    class Freeze;
    struct Watched
    {
        Mutex mutex; // the watch's thread looks at it, watch and unwatch change it
        char letter GUARDED_BY(mutex) = '\0';
        std::weak_ptr<Volume> volume GUARDED_BY(mutex);
        std::string freezeAt GUARDED_BY(mutex);
        bool waiting GUARDED_BY(mutex) = false;
        bool gaveUp GUARDED_BY(mutex) = false; // its wait's limit passed, and there is no room yet
        std::uint64_t bytes GUARDED_BY(mutex) = 0;
        std::unique_ptr<Freeze> freeze GUARDED_BY(mutex);
        std::string lost GUARDED_BY(mutex); // what was said of its volume file's loss
    };
    void run() EXCLUDES(m_mutex);
    // Each true when the drive began or ended waiting, or its volume file was found lost
    // (`changed` is then called, after).
    bool look(Watched& w) REQUIRES(w.mutex);
    bool lookAtFile(Watched& w, Volume& volume) REQUIRES(w.mutex);
    bool lookAtRoom(Watched& w, const std::shared_ptr<Volume>& volume) REQUIRES(w.mutex);
    bool goOn(Watched& w) REQUIRES(w.mutex);
    bool giveUp(Watched& w, const Volume& volume) REQUIRES(w.mutex);
    // What a drive let go of leaves: its freeze thawed, its note, what it gave up said.
    void letGo(Watched& w) REQUIRES(w.mutex);
    void writeNote(const Watched& w, const std::string& words) const REQUIRES(w.mutex);
    // Tells the devices that a drive began or ended waiting: with no lock of the watch held,
    // as they take their own.
    void tell() EXCLUDES(m_mutex) { m_changed(); }

    machine::DriveNotes m_notes;
    Log& m_log;
    std::function<void()> m_changed;
    Mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::map<int, std::shared_ptr<Watched>> m_watched GUARDED_BY(m_mutex);
    std::thread m_thread;
};

// How the service runs the process that freezes a drive: this program with these arguments
// after its own name, then the drive's mount point.
constexpr const char* kFreezeCommand = "freeze-drive";
// That process's work: freezes the file system mounted at `mountPoint`, waits for SIGTERM (or
// SIGINT, SIGHUP), thaws it and ends (0); prints why and ends (1) when it cannot be frozen.
int freezeUntilTold(const std::string& mountPoint);

// The folder of the host's disk that a volume file is on: its mount point ("/home"), where room
// is to be made for it.
std::string hostFolderOf(const Volume& volume);

} // namespace corbenix
