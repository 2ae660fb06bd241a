#pragma once

#include "driver/away/AwayWatch.h"
#include "driver/plaintext/DeviceFiles.h"
#include "driver/folders/DriveFolders.h"
#include "driver/plaintext/PlaintextViews.h"
#include "driver/system/Log.h"
#include "driver/devices/Devices.h"
#include "driver/server/Server.h"
#include "platform/DriverInterface.h"
#include "platform/machine/MachineFolder.h"
#include "platform/machine/UniqueFd.h"

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace corbenix {

// Everything that can fail before serving, checked in the caller's process so that
// `corbenix start` reports it instead of a background process that dies unseen: the machine
// folder, its registry, the machine's lock (one service per folder) and the socket.
struct PreparedService
{
    std::optional<machine::MachineFolder> folder;
    machine::UniqueFd lock;
    machine::UniqueFd listening;
    ino_t socketInode = 0;
    int devices = 0;
    bool kernelFileSystems = true;
    std::chrono::seconds roomWaitLimit{MURKWELL_DEFAULT_NO_SPACE_TIMEOUT};
    std::map<char, std::string> fixedDrives;
};
// An exit code of the corbenix command; on failure the message has been said.
int prepareService(PreparedService& out, Log& log);

// A service that stopped serving and did not end holds the machine (it waits on a file system
// that does not answer): its file systems' connections are aborted, which lets it end, and it
// is killed should it not end even then. True once its lock is free, taken through `lock`.
bool takeOverFromStoppedService(const machine::MachineFolder& folder, int lock, pid_t holder, Log& log,
                                std::string& why);

// The service while it serves: the rooms it is made of, each made after what it needs and let
// go before it, by the order of the members. Made in the process that serves (threads do not
// survive a fork).
class ServiceHost
{
public:
    ServiceHost(PreparedService& prepared, Log& log);
    ~ServiceHost(); // the socket's name goes with it, if it is still ours
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Serves until told to stop; every volume has been released when it returns, and the
    // stopping note (kStoppingName) says so until the service ends.
    void run();

private:
    // SIGTERM and SIGINT are taken as a request to stop, through the server's signalfd:
    // blocked before any thread starts, so that none of them dies of one instead.
    struct StopSignalsBlocked
    {
        StopSignalsBlocked();
    };

    PreparedService& m_prepared;
    const std::string m_root; // the machine folder's own path, as the mount table writes it
    StopSignalsBlocked m_signals;
    Devices m_devices;
    std::string m_noFolders; // why drives get no folders, when they do not
    std::unique_ptr<DeviceFiles> m_files;
    std::unique_ptr<PlaintextViews> m_views;
    std::unique_ptr<DriveFolders> m_folders;
    Devices::Serving m_serving;
    Server m_server;
    // Stopped before the volumes are released: nothing is dismounted twice.
    std::unique_ptr<AwayWatch> m_away;
};

} // namespace corbenix
