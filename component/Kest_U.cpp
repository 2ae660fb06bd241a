/*
 * Builds volume operations that need no driver knowledge out of the abstract ones a derived
 * component supplies. DismountAllDrives takes the letters from MountedDrives, has DismountOrder
 * sort nested volumes ahead of their hosts, and passes the result to DismountDrive letter by
 * letter. The nesting itself is found by giving VolumeFileOfDrive's answer to HostDriveOfFileName.
 * Outcomes are left in one shared error code, so a caller must read it before making another call
 * that resets it.
 */
#include "component/Kest_U.h"

#include "base/Exception.h"
#include "component/KestConsts_U.h"
#include "platform/DriveLetters.h"
#include "platform/Win32Api.h"

#include <chrono>
#include <random>

char HostDriveOfFileName(const std::string& fileName)
{
    if (const char letter = win32::drives::letterOfRootedName(fileName))
        return letter;
    // A name of the machine's own form (a host path on Linux) lies on a drive all the same,
    // when it is inside a drive's folder: the platform tells which. UNC and device paths lie
    // on none.
    if (fileName.empty() || fileName[0] == '\\')
        return '\0';
    char root[8] = {};
    // The last error is put back afterwards, so asking for the drive does not disturb a code the
    // caller has yet to read.
    const win32::DWORD error = win32::GetLastError();
    const bool known = win32::GetVolumePathNameA(fileName.c_str(), root, sizeof root) && root[1] == ':';
    win32::SetLastError(error);
    return known ? win32::drives::upper(root[0]) : '\0';
}

TKest::TKest(TComponent* owner)
    : TComponent(owner)
{
}

void TKest::SetActive(bool value)
{
    m_lastErrorCode = errNone;
    m_active = value;
}

bool TKest::CheckActive()
{
    // The code is stored before the throw, so errNotActive can still be read once the exception is
    // caught.
    m_lastErrorCode = errNone;
    if (!m_active) {
        m_lastErrorCode = errNotActive;
        throw Exception("Kest component not connected - set Active to TRUE first");
    }
    return true;
}

int TKest::MountedDriveCount()
{
    m_lastErrorCode = errNone;
    return static_cast<int>(MountedDrives().size());
}

// Places a drive once its host is outside the set or already placed, and defers it to another pass
// otherwise. With D's file on E and E's on C, "DE" defers D and places E; the second pass puts D
// in front, giving "DE".
std::string TKest::DismountOrder(const std::string& drives)
{
    std::string remaining = drives;
    std::string hosts;
    // Hosts are looked up once; from here on hosts[i] must stay the host of remaining[i], which is
    // why both deferred strings are built by the same front insertion.
    for (char d : remaining)
        hosts.push_back(HostDriveOfFileName(VolumeFileOfDrive(d)));
    std::string order;
    while (!remaining.empty()) {
        std::string deferred, deferredHosts;
        for (std::size_t i = 0; i < remaining.size(); ++i) {
            const char host = hosts[i];
            const bool ready = host == '\0' || drives.find(host) == std::string::npos ||
                               order.find(host) != std::string::npos;
            if (ready) {
                // Inserting at the front puts a drive ahead of its host, which is already in the
                // order.
                order.insert(order.begin(), remaining[i]);
            } else {
                deferred.insert(deferred.begin(), remaining[i]);
                deferredHosts.insert(deferredHosts.begin(), host);
            }
        }
        // A pass that takes nothing means the hosts form a cycle (a letter reused after a
        // forced removal); the rest go last, in the order they stand, so the walk ends.
        if (deferred.size() == remaining.size()) {
            order += remaining;
            break;
        }
        remaining = deferred;
        hosts = deferredHosts;
    }
    return order;
}

std::string TKest::DismountAllDrives(bool force)
{
    m_lastErrorCode = errNone;
    const std::string order = DismountOrder(MountedDrives());
    std::string failed;
    // A failure does not stop the walk: the remaining drives are still tried, including the host
    // of the one that failed.
    for (char drive : order)
        if (!DismountDrive(drive, force))
            failed.push_back(drive);
    // Set after the loop because DismountDrive may have changed the code along the way.
    m_lastErrorCode = failed.empty() ? errNone : errDismountFailure;
    return failed;
}

std::string TKest::DrivesHostedOnDrive(char drive)
{
    const char host = win32::drives::upper(drive);
    std::string result;
    // A volume file on no drive has a NUL host, so without the first test a NUL letter would match
    // such volumes.
    for (char mounted : MountedDrives())
        if (host != '\0' && HostDriveOfFileName(VolumeFileOfDrive(mounted)) == host)
            result.push_back(mounted);
    m_lastErrorCode = errNone;
    return result;
}

std::string TKest::FilterDriveLetters(const std::string& letters)
{
    std::string result;
    for (char c = 'A'; c <= 'Z'; ++c)
        if (letters.find(c) != std::string::npos)
            result.push_back(c);
    return result;
}

// Finds out by trying to create a file with a random 20-letter name in the drive's root. Only the
// write-protect error gives true; a drive that fails for another reason also gives false, so false
// does not prove the drive writable.
bool TKest::DriveWriteProtected(char drive)
{
    static constexpr int kMaxDraws = 1000;
    std::mt19937 random(static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string probe;
    for (int draw = 0;; ++draw) {
        if (draw == kMaxDraws)
            return false; // every name taken: nothing sane to probe with
        probe = std::string(1, drive) + ":\\";
        for (int i = 0; i < 20; ++i)
            probe.push_back(static_cast<char>(letter(random)));
        // The name must be unused, because CREATE_ALWAYS below would empty an existing file.
        if (win32::GetFileAttributesA(probe.c_str()) == win32::INVALID_FILE_ATTRIBUTES)
            break;
    }

    // Keeps the system from showing its own error box when, for instance, the drive holds no
    // medium.
    const win32::UINT previous = win32::SetErrorMode(win32::SEM_FAILCRITICALERRORS);
    const win32::HANDLE file = win32::CreateFileA(probe.c_str(), win32::GENERIC_WRITE, 0, nullptr,
                                                  win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read before the error mode is restored, so that call cannot replace the code.
    const win32::DWORD error = win32::GetLastError();
    win32::SetErrorMode(previous);
    if (file == win32::INVALID_HANDLE_VALUE)
        return error == win32::ERROR_WRITE_PROTECT;
    if (!win32::CloseHandle(file))
        throw Exception("I/O error closing " + probe);
    // Deleted only after closing: the file was opened without sharing, which blocks deletion while
    // the handle is open.
    win32::DeleteFileA(probe.c_str());
    return false;
}

// Tests the driver by activating the component: an exception or a component that stays inactive
// both count as failure. An already active component is left untouched.
bool TKest::DriverInstalled()
{
    m_lastErrorCode = errNone;
    if (m_active)
        return true;
    try {
        SetActive(true);
    } catch (...) {
    }
    const bool worked = m_active;
    // The trial activation is undone whatever its result. The failure code has to follow, since
    // the base SetActive clears it.
    SetActive(false);
    if (!worked) {
        m_lastErrorCode = errDriverFailure;
        return false;
    }
    return true;
}

std::string TKest::LastErrorText()
{
    return KestErrorText(m_lastErrorCode);
}
