/*
 * Gives the Win32 interface its vocabulary as ordinary typed aliases and constants inside the
 * namespace win32, so they obey scope where the platform's own macros would not. Aliases whose
 * width matters are fixed: LONG is 32 bits here even where the compiler's long has 64.
 */
#pragma once

#include <cstdint>

// The handful of Win32 types and constants the program uses, with the values of the
// platform's published documentation. Declared here so that no platform header is needed.
namespace win32 {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using INT = int;
using LONG = std::int32_t;
using HANDLE = void*;
using REGSAM = DWORD;

// Never defined, only pointed to. Two distinct tags let the compiler refuse a service handle where
// a registry key is expected; both still convert silently to HANDLE, which is a void*.
struct HKEY__;
using HKEY = HKEY__*;
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// BOOL is an int and a Win32 call may report success with any non-zero value, so test results
// against FALSE or for truth, not for equality with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// A failed CreateFileA gives this all-ones value, not null, so a null test misses it. It is inline
// const because reinterpret_cast cannot appear in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Access rights
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
// A union of rights: 0x20000 (standard read) + 0x1 (query values) + 0x8 (enumerate subkeys) + 0x10
// (notify) = 0x20019.
constexpr REGSAM KEY_READ = 0x20019u;

// Share modes
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;

// Creation dispositions and flags
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
// Dispositions are numbers, not bits: CREATE_NEW | CREATE_ALWAYS would be 3, which is this one.
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
// Has every bit set, so compare with it before testing a flag: 0xFFFFFFFF &
// FILE_ATTRIBUTE_DIRECTORY is 0x10, and a failed lookup would pass for a folder.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// SetFilePointerEx methods
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// DefineDosDeviceA flags
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
// Counts only together with DDD_REMOVE_DEFINITION; without it a removal may match a target path by
// its beginning alone.
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x4;

// SetErrorMode
constexpr UINT SEM_FAILCRITICALERRORS = 0x1;
// This and the next are show commands for WinExec and ShellExecuteA, not error modes.
constexpr UINT SW_SHOW = 5;
constexpr UINT SW_RESTORE = 9;

// Registry value types and results
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Service control
constexpr DWORD SC_MANAGER_CONNECT = 0x1;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_RUNNING = 4;

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    // Holds one of the SERVICE_ states above, compared by equality. Windows has further states, so
    // code should allow for a value not listed here.
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// File-system controls sent to a volume on dismount
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018u;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001Cu;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020u;

// Error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SEEK = 25;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_SEM_TIMEOUT = 121; // what the platform answers for a device that stops responding
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
// CreateFileA also sets this on success, when CREATE_ALWAYS or OPEN_ALWAYS found the file there,
// so it is not by itself a failure.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD ERROR_DEVICE_IN_USE = 2404;

} // namespace win32
