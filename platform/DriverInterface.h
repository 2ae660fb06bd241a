#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// What the Murkwell driver and its clients agree on byte for byte: control codes, service
// and device names, and the one record that carries a mount request and a query reply. The
// component, the emulated platform and the driver service all take them from here.

constexpr std::uint32_t CTL_VOLUME_MOUNT = 0x8000E000u;
constexpr std::uint32_t CTL_VOLUME_UNMOUNT = 0x8000E004u;
constexpr std::uint32_t CTL_VOLUME_QUERY = 0x80006008u;

constexpr const char* MURKWELL_SERVICE_NAME = "Corbenix";
constexpr const char* MURKWELL_SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Corbenix";
constexpr const char* MURKWELL_PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters";
constexpr const char* MURKWELL_START_VALUE = "Start";
constexpr const char* MURKWELL_DEVICE_COUNT_VALUE = "NumberOfDevices";
// 0: drives' files are shown by the FUSE helpers only, even where the kernel's own file systems
// could be used (as root). Absent or anything else: the kernel's where it can.
constexpr const char* MURKWELL_KERNEL_FILE_SYSTEMS_VALUE = "KernelFileSystems";
constexpr std::int32_t MURKWELL_DEFAULT_DEVICE_COUNT = 4;
// How long, in seconds, a drive's writes wait for room on a full host disk before they fail as
// on a full disk; 0 waits for ever. A minute by default: long enough to read the warning and
// free some space, short enough that a program (or a `sync`) held up by the drive comes back
// well before the kernel reports a task hung for two minutes.
constexpr const char* MURKWELL_NO_SPACE_TIMEOUT_VALUE = "NoSpaceTimeout";
constexpr std::uint32_t MURKWELL_DEFAULT_NO_SPACE_TIMEOUT = 60;
// When the service dismounts every drive by itself (dwords, 0 or absent: never): before the
// machine sleeps, when the session's screen locks, when the user logs out (or the machine shuts
// down), and after this many minutes of the session idle. With DismountForce not 0, a drive
// with files open goes too, by force, instead of staying mounted.
constexpr const char* MURKWELL_DISMOUNT_ON_SLEEP_VALUE = "DismountOnSleep";
constexpr const char* MURKWELL_DISMOUNT_ON_LOCK_VALUE = "DismountOnLock";
constexpr const char* MURKWELL_DISMOUNT_ON_LOGOUT_VALUE = "DismountOnLogout";
constexpr const char* MURKWELL_DISMOUNT_IDLE_MINUTES_VALUE = "DismountIdleMinutes";
constexpr const char* MURKWELL_DISMOUNT_FORCE_VALUE = "DismountForce";

constexpr std::string_view MURKWELL_USER_DEVICE_PREFIX = "\\\\.\\Corbenix";
constexpr std::string_view MURKWELL_KERNEL_DEVICE_PREFIX = "\\Device\\Corbenix\\Corbenix";
constexpr std::string_view MURKWELL_CD_INFIX = "Cd";

constexpr std::size_t MURKWELL_KEY_SLOTS = 64;
constexpr std::size_t MURKWELL_KEY_SLOT_SIZE = 32;
constexpr std::size_t MURKWELL_FILENAME_FIELD = 261;

#pragma pack(push, 1)
struct TDriverVolumeRecord
{
    std::uint16_t Version;
    std::uint8_t Reserved1[6];
    std::int64_t FileSize;
    std::uint8_t ReadOnly;
    std::uint8_t Reserved2;
    std::uint16_t AlgorithmId;
    std::uint16_t KeyCount;
    std::uint16_t KeyLength;
    std::uint16_t FileNameLength;
    std::uint8_t Keys[MURKWELL_KEY_SLOTS][MURKWELL_KEY_SLOT_SIZE];
    char DriveLetter;
    char FileName[MURKWELL_FILENAME_FIELD];
};
#pragma pack(pop)

static_assert(sizeof(TDriverVolumeRecord) == 2336);
static_assert(offsetof(TDriverVolumeRecord, Version) == 0);
static_assert(offsetof(TDriverVolumeRecord, Reserved1) == 2);
static_assert(offsetof(TDriverVolumeRecord, FileSize) == 8);
static_assert(offsetof(TDriverVolumeRecord, ReadOnly) == 16);
static_assert(offsetof(TDriverVolumeRecord, Reserved2) == 17);
static_assert(offsetof(TDriverVolumeRecord, AlgorithmId) == 18);
static_assert(offsetof(TDriverVolumeRecord, KeyCount) == 20);
static_assert(offsetof(TDriverVolumeRecord, KeyLength) == 22);
static_assert(offsetof(TDriverVolumeRecord, FileNameLength) == 24);
static_assert(offsetof(TDriverVolumeRecord, Keys) == 26);
static_assert(offsetof(TDriverVolumeRecord, DriveLetter) == 2074);
static_assert(offsetof(TDriverVolumeRecord, FileName) == 2075);

// The input length of a mount request: the record less one byte, plus the name's length.
constexpr std::uint32_t mountRequestLength(std::uint16_t fileNameLength)
{
    return static_cast<std::uint32_t>(sizeof(TDriverVolumeRecord)) - 1 + fileNameLength;
}
