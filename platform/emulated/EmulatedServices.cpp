// The service manager, which knows the one service of this machine, and the shell's calls,
// which hand a folder or a file to the desktop.
#include "platform/emulated/EmulatedObjects.h"

#include "platform/DriverInterface.h"
#include "platform/emulated/DesktopOpener.h"
#include "platform/emulated/DeviceChangeWatcher.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/MachineRegistry.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace win32::emulated {

using namespace ::machine;

using namespace corbenix::protocol;

namespace {

bool serviceAnswers()
{
    UniqueFd fd = connectTrusted();
    if (!fd)
        return false;
    MessageBuffer buffer;
    auto reply = call(fd.get(), Op::Status, 0, 0, 0, {}, buffer);
    return reply && reply->error == 0;
}

} // namespace

SC_HANDLE EmulatedApi::OpenSCManagerA(const char* machine, const char* /*database*/, DWORD /*access*/)
{
    if (machine != nullptr && *machine != '\0') {
        fail(ERROR_ACCESS_DENIED); // only this machine is emulated
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(insert(std::make_shared<ServiceManager>()));
}

SC_HANDLE EmulatedApi::OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD /*access*/)
{
    if (find<ServiceManager>(manager) == nullptr || serviceName == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto registry = loadRegistry();
    const std::string key = joinedKey("SYSTEM\\CurrentControlSet\\Services", serviceName);
    if (!registry || registry->value(key, MURKWELL_START_VALUE) == nullptr) {
        fail(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto service = std::make_shared<Service>();
    service->name = serviceName;
    return reinterpret_cast<SC_HANDLE>(insert(std::move(service)));
}

BOOL EmulatedApi::QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status)
{
    auto service = find<Service>(handle);
    if (service == nullptr || status == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    *status = SERVICE_STATUS{};
    status->dwServiceType = 1; // a kernel driver
    // The driver service is the one service this machine runs.
    const bool running = equalsIgnoringCase(service->name, MURKWELL_SERVICE_NAME) && serviceAnswers();
    status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    return TRUE;
}

std::unique_ptr<DeviceChangeSubscription> EmulatedApi::SubscribeDeviceChanges(std::function<void()> onChange)
{
    return watchDeviceChanges(std::move(onChange));
}

BOOL EmulatedApi::CloseServiceHandle(SC_HANDLE handle)
{
    if (find<ServiceManager>(handle) == nullptr && find<Service>(handle) == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    erase(handle);
    return TRUE;
}

UINT EmulatedApi::WinExec(const char* commandLine, UINT /*showCommand*/)
{
    // The program starts one thing, the file explorer on a drive's root. Nothing else of the
    // command line is taken as a command: what follows "explorer " is a path of this machine.
    static constexpr std::string_view kExplorer = "explorer ";
    if (commandLine == nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::string_view line(commandLine);
    if (line.substr(0, kExplorer.size()) != kExplorer)
        return ERROR_FILE_NOT_FOUND;
    const std::string host = hostPathOf(std::string(line.substr(kExplorer.size())));
    struct stat st{};
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND; // a raw drive has no folder to show
    // The file manager is shown the mount itself, the place where it lists the drive, rather
    // than the machine folder's link to it.
    std::filesystem::path named(host);
    if (!named.has_filename()) // "drives/E/" names drives/E
        named = named.parent_path();
    if (const std::filesystem::path shown = shownFolderOf(named); shown != named)
        return openWithDesktop(shown.string() + "/") ? 33 : ERROR_FILE_NOT_FOUND;
    return openWithDesktop(host) ? 33 : ERROR_FILE_NOT_FOUND;
}

void* EmulatedApi::ShellExecuteA(void* /*parent*/, const char* operation, const char* file, const char* /*parameters*/,
                                 const char* /*directory*/, INT /*showCommand*/)
{
    // Results of 32 and less are the platform's error codes.
    auto result = [](std::uintptr_t r) { return reinterpret_cast<void*>(r); };
    if (file == nullptr || *file == '\0')
        return result(ERROR_FILE_NOT_FOUND);
    if (operation != nullptr && std::string_view(operation) != "open")
        return result(ERROR_INVALID_FUNCTION);
    return result(openWithDesktop(file) ? 33 : ERROR_FILE_NOT_FOUND);
}

} // namespace win32::emulated
