#pragma once

#include "driver/Log.h"
#include "driver/LoopDevice.h"
#include "platform/emulated/ChildProcess.h"
#include "platform/emulated/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corbenix {

// What the drive folders ask of the devices.
class DriveFolderHost
{
public:
    virtual ~DriveFolderHost() = default;
    // How many opens of the device's plaintext file are still open.
    virtual int deviceFileOpens(int device) = 0;
    // The helper of a device ended by itself (killed, or unmounted by hand): its folder is gone.
    virtual void folderGone(int device) = 0;
};

// The file systems of the drives at drives/X/: one FUSE helper per drive, run in the
// foreground as a child of a thread of ours that lives as long as the service, so that it
// dies with the service. Mounting and unmounting take time (a helper flushes what it holds),
// so they are done here, one after the other, never on the thread that answers requests.
class DriveFolders
{
public:
    enum class Outcome
    {
        Mounted,  // its files are at drives/X/
        Raw,      // no file system to show (or none this machine can show): a raw drive
        Busy,     // a file or folder on it is in use: nothing changed
        Detached, // no folder (any more)
        Failed,
    };
    using Done = std::function<void(Outcome)>;

    // `drives` is the absolute path of the drives folder; `devices` that of the plaintext files.
    DriveFolders(DriveFolderHost& host, std::string drives, std::string devices, Log& log);
    ~DriveFolders(); // every helper is stopped as by detach(force) first
    DriveFolders(const DriveFolders&) = delete;
    DriveFolders& operator=(const DriveFolders&) = delete;

    // Shows the file system of a device at drives/<letter>/ (its plaintext file is
    // devices/<name>). `done` runs on the folders' thread.
    void attach(int device, char letter, const std::string& name, bool readOnly, Done done);
    // Takes the folder away. Without `force` it is refused (Busy) while anything on it is in
    // use; with it, the folder leaves at once and its helper is told to write out what it
    // holds and end, whoever still uses it.
    void detach(int device, bool force, Done done);
    // Whether a device's files are shown in a folder right now.
    bool showing(int device);

private:
    struct Helper
    {
        char letter = '\0';
        std::string name; // "ext4 (fuse2fs)"
        std::string mountPoint;
        std::optional<win32::emulated::ChildProcess> process;
        std::optional<LoopDevice> loop;
        int linesLogged = 0;
    };
    struct Job
    {
        bool attach = false;
        int device = -1;
        char letter = '\0';
        std::string name;
        bool readOnly = false;
        bool force = false;
        Done done;
    };

    void submit(Job job);
    void run();
    Outcome doAttach(const Job& job);
    Outcome doDetach(int device, bool force);
    void reapEnded();
    void logOutput(Helper& helper, bool quiet);
    void removeMountPoint(const std::string& path);
    void waitForCloses(int device, std::chrono::milliseconds longest);

    DriveFolderHost& m_host;
    std::string m_drives;
    std::string m_devices;
    Log& m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::map<int, Helper> m_helpers; // by device; only the folders' thread changes it
    std::thread m_thread;
};

} // namespace corbenix
