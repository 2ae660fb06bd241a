/*
 * Asks Windows for its own folder and makes the broadcast that announces a new volume.
 */
#include "SystemCalls.h"

#include <windows.h>
#include <dbt.h>

namespace systemcalls {

std::string windowsFolder()
{
    char folder[MAX_PATH] = {};
    const UINT n = ::GetWindowsDirectoryA(folder, MAX_PATH);
    // A result of MAX_PATH or more is a size needed, not a length.
    return n > 0 && n < MAX_PATH ? std::string(folder, n) : std::string();
}

void broadcastVolumeArrival(char letter)
{
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    // Bit 0 is A, so 'Q' sets bit 16.
    volume.dbcv_unitmask = 1u << (letter - 'A');
    DWORD_PTR result = 0;
    ::SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume),
                          SMTO_ABORTIFHUNG, 5000, &result);
}

} // namespace systemcalls
