#include "component/KestMurkwell_U.h"

#include "component/DriveLetters.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_DriverAPI.h"
#include "component/PasswordRules.h"
#include "platform/DriveLetters.h"
#include "platform/Win32Handles.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace win32;

namespace {

// Other handles may already be open on the same device or volume; an open that did not share
// reading and writing would fail against them.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Devices and volumes can only be opened, not created, hence OPEN_EXISTING. Failure is reported
// through the handle, which every caller tests before using it.
UniqueHandle openDevice(const std::string& path, DWORD access)
{
    return UniqueHandle(CreateFileA(path.c_str(), access, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING,
                                    nullptr));
}

// Gives the form CreateFile needs to open a volume itself and not its root directory: 'E' becomes
// "\\.\E:".
std::string volumePathOf(char drive)
{
    return std::string("\\\\.\\") + drive + ":";
}

// DefineDosDevice takes the bare name without a trailing backslash: 'E' becomes "E:".
std::string dosNameOf(char drive)
{
    return std::string(1, drive) + ":";
}

// As the file system compares them: a host path of this machine ("/home/...") byte for byte,
// as Linux does; a name of the platform's own form ("C:\...", "\\server\...") with the
// letters a to z folded to upper case, every other byte compared as it is.
bool sameFileName(const std::string& a, const std::string& b)
{
    // The first name alone picks the rule; a host path never equals a drive path, since their
    // first bytes differ.
    if (!a.empty() && a[0] == '/')
        return a == b;
    if (a.size() != b.size())
        return false;
    // "C:\Vol.dat" and "c:\vol.DAT" are equal here.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (win32::drives::upper(a[i]) != win32::drives::upper(b[i]))
            return false;
    return true;
}

// Replaces the list's content with prefix0 up to prefix(count-1); a count of zero or less leaves
// it empty.
void fillDevices(TStringList& list, std::string_view prefix, std::int32_t count)
{
    list.Clear();
    for (std::int32_t n = 0; n < count; ++n)
        list.Add(std::string(prefix) + std::to_string(n));
}

} // namespace

TKestMurkwell::TKestMurkwell(TComponent* owner)
    : TKest(owner)
{
}

// Only the step from inactive to active asks for the driver and its running service. Turning off,
// or setting the present state again, goes straight to the base class.
void TKestMurkwell::SetActive(bool value)
{
    SetLastErrorCode(errNotActive);
    if (!Active() && value && !(DriverInstalled() && ServiceRunning())) {
        // DriverInstalled has just set the code to errNone, so the failure must be recorded again.
        SetLastErrorCode(errNotActive);
        return;
    }
    TKest::SetActive(value);
}

// Installed means that the service key holds the start value. Only its presence is tested, not its
// data, so a driver set not to start still counts; ServiceRunning covers the rest. The last error
// becomes errNone even when the answer is no.
bool TKestMurkwell::DriverInstalled()
{
    UniqueKey key;
    bool installed = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MURKWELL_SERVICE_KEY, 0, KEY_READ, key.out()) == 0) {
        DWORD type = 0;
        installed = RegQueryValueExA(key.get(), MURKWELL_START_VALUE, nullptr, &type, nullptr, nullptr) == 0;
    }
    SetLastErrorCode(errNone);
    return installed;
}

// A manager or service that cannot be opened counts as not running. Read access is enough, as the
// state is only queried, and the last error is left alone.
bool TKestMurkwell::ServiceRunning()
{
    UniqueServiceHandle manager(OpenSCManagerA(nullptr, nullptr, GENERIC_READ));
    if (!manager)
        return false;
    UniqueServiceHandle service(OpenServiceA(manager.get(), MURKWELL_SERVICE_NAME, GENERIC_READ));
    if (!service)
        return false;
    SERVICE_STATUS status{};
    return QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

std::string TKestMurkwell::MainExecutableFile()
{
    SetLastErrorCode(errFileNotLocated);
    return "";
}

bool TKestMurkwell::LooksLikeVolumeFile(const std::string& /*volumeFilename*/)
{
    CheckActive();
    SetLastErrorCode(errNone);
    return true;
}

namespace {

// One factory serves all components of the process. As a static inside a function it is built at
// first use, so it can be set even while other globals are still being constructed.
TPasswordEntryFactory& passwordEntryFactory()
{
    static TPasswordEntryFactory factory;
    return factory;
}

// The dialog lives for one request: its results are wiped and it is destroyed however the
// request ends, an exception included.
struct DialogGuard
{
    std::unique_ptr<TPasswordEntryDialog> dialog;
    ~DialogGuard()
    {
        // The body runs before the member is destroyed, so the dialog still exists when it is told
        // to wipe.
        if (dialog)
            dialog->WipeResults();
    }
};

// The temporary list of multiple-key mode: its whole text is overwritten, line breaks
// included, before it goes, also when a step throws.
struct PasswordListGuard
{
    TStringList& list;
    ~PasswordListGuard()
    {
        // The length has to be read before Clear, which empties the text it is measured from.
        const std::size_t length = list.Text().size();
        list.Clear();
        list.Add(SecureString(length, 'X').view());
        list.Clear();
    }
};

bool fileExists(const std::string& name)
{
    const DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The driver's form is longer than the name: a drive path grows by 4 characters and a UNC name by
// 6, so 250 here means at most 256 bytes in the record.
constexpr std::size_t kMaxFileNameLength = 250;

} // namespace

// Replaces the factory for every component. An empty one is allowed, and mounts then fail with
// errMountFailure.
void TKestMurkwell::SetPasswordEntryFactory(TPasswordEntryFactory factory)
{
    passwordEntryFactory() = std::move(factory);
}

char TKestMurkwell::MountFile(const std::string& volumeFilename, bool readOnly)
{
    CheckActive();
    TStringList files;
    files.Add(volumeFilename);
    std::string mountedAs;
    // The result string holds one character per file, so index 0 is this file's letter. With a
    // single file, success means that it is not NUL.
    return MountFiles(files, mountedAs, readOnly) ? mountedAs[0] : '\0';
}

bool TKestMurkwell::MountFiles(const TStringList& volumeFilenames, std::string& mountedAs, bool readOnly)
{
    CheckActive();
    // The size of -1 marks a mount of existing files; CreateVolume passes the size of the new
    // volume instead.
    return MountOrCreateFiles(volumeFilenames, mountedAs, readOnly, -1);
}

char TKestMurkwell::CreateVolume(const std::string& volumeFilename, std::int64_t size)
{
    CheckActive();
    TStringList files;
    files.Add(volumeFilename);
    std::string mountedAs;
    if (!MountOrCreateFiles(files, mountedAs, false, size))
        return '\0';
    SetLastErrorCode(errNone);
    return mountedAs[0];
}

// Writes the algorithm and keys into the record. The dialog must have ended with success and not
// yet been wiped, because the passwords are fetched from it here.
void TKestMurkwell::FillKeyTable(TDriverVolumeRecord& record, TVolumeCipher cipher, bool multipleKey,
                                 TPasswordEntryDialog& dialog)
{
    // A value beyond the enum's last entry is read as cipherUnknown, which keeps the index inside
    // the table.
    record.AlgorithmId = static_cast<std::uint16_t>(CipherAlgorithmIds[cipher <= cipherUnknown ? cipher : cipherUnknown]);
    record.KeyCount = 0;
    if (cipher == cipherNone)
        return; // no password is read
    if (!multipleKey) {
        // This is a separate copy of the password, so it is overwritten here; DialogGuard sees to
        // the dialog's own.
        SecureString password = dialog.SinglePassword();
        AddKey(record, cipher, password.view());
        password.overwrite('X');
        return;
    }
    TStringList passwords;
    // Declared after the list, so it is destroyed first and can still reach it.
    PasswordListGuard wipe{passwords};
    dialog.CopyPasswordsTo(passwords);
    // Keys are added in the order the passwords were given, and each password is overwritten as
    // soon as its key is made.
    for (int i = 0; i < passwords.Count(); ++i) {
        AddKey(record, cipher, passwords[i].view());
        passwords[i].overwrite('X');
    }
}

// Asks for the passwords once and applies them to every file. mountedAs gets one character per
// file in order, the letter or NUL, so a caller can tell which ones failed; it stays empty if no
// device is free or the dialog ends without success.
bool TKestMurkwell::MountOrCreateFiles(const TStringList& files, std::string& mountedAs, bool /*readOnly*/,
                                       std::int64_t size)
{
    CheckActive();
    mountedAs.clear();
    // Checked before the user types anything. Whether a disk or a CD device is wanted is known
    // only after the dialog, so one free device of either kind is enough here.
    if (FindFreeDevice(false).empty() && FindFreeDevice(true).empty()) {
        SetLastErrorCode(errNoFreeDevice);
        return false;
    }
    const bool newVolume = size > 0;
    DialogGuard guard;
    if (passwordEntryFactory())
        guard.dialog = passwordEntryFactory()();
    if (!guard.dialog) {
        // Nothing to ask the passwords with: no mount can be made.
        SetLastErrorCode(errMountFailure);
        mountedAs.assign(static_cast<std::size_t>(files.Count()), '\0');
        return false;
    }
    TPasswordEntryDialog& dialog = *guard.dialog;
    // These fields must be set before ShowModal, which reads them to decide what to ask and check.
    // A minimum length of 0 turns the length check off, so existing volumes with short passwords
    // still open.
    dialog.NewVolume = newVolume;
    dialog.WritableDiskOnly = newVolume;
    dialog.MinPasswordLength = newVolume ? passwordrules::kLinuxPasswordLength : 0;
    // A refusal by the dialog and a user giving up look the same from here: both become
    // errUserCancel.
    if (!dialog.ShowModal()) {
        SetLastErrorCode(errUserCancel);
        return false;
    }

    std::string usedLetters;
    for (const SecureString& fileEntry : files) {
        const std::string file(fileEntry.view());
        char mounted = '\0';
        // The lambda lets each early return give up on this file only; the push_back after it
        // still runs. With letter E chosen, C and D in use, F free and the second of three files
        // missing, the result is E, NUL, F.
        [&] {
            // A mount needs the file to exist and a creation needs it not to, so an existing file
            // is not taken for a new volume. A directory counts as not existing.
            if (fileExists(file) != !newVolume)
                return;
            // Looked up anew for each file, because the device found for the previous one is now
            // taken.
            const std::string device = FindFreeDevice(dialog.MountAsCD);
            if (device.empty()) {
                SetLastErrorCode(errNoFreeDevice);
                return;
            }
            // The dialog's letter for the first file mounted; for each further file another
            // letter that is free now and that the dialog itself would offer.
            char drive = win32::drives::upper(dialog.DriveLetter);
            // Only letters of successful mounts are recorded, so if the first file fails, the next
            // one still tries the dialog's letter.
            if (usedLetters.find(drive) != std::string::npos) {
                drive = '\0';
                for (char free : FreeDriveLetters())
                    if (free != 'A' && free != 'B' && usedLetters.find(free) == std::string::npos) {
                        drive = free;
                        break;
                    }
            }
            if (drive < 'A' || drive > 'Z') {
                SetLastErrorCode(errInvalidDrive); // no letter to mount at: nothing is defined or opened
                return;
            }
            TDriverVolumeRecord record{};
            // Declared after the record, so it runs before the record goes, on every way out of
            // the lambda, and clears the keys.
            struct WipeRecord
            {
                TDriverVolumeRecord& r;
                ~WipeRecord() { secureWipe(&r, sizeof r); }
            } wipeRecord{record};
            record.FileSize = size;
            record.DriveLetter = drive;
            record.ReadOnly = dialog.MountReadOnly ? 1 : 0;
            FillKeyTable(record, dialog.Cipher, dialog.MultipleKey, dialog);
            // Must come before the copy into the fixed-size name field.
            if (file.size() > kMaxFileNameLength)
                return;
            const std::string driverName = driverFormOfFileName(file);
            // No terminator is copied; the length goes along separately, and the rest of the field
            // is still zero from the initialisation.
            std::memcpy(record.FileName, driverName.data(), driverName.size());
            record.FileNameLength = static_cast<std::uint16_t>(driverName.size());
            if (MountOnDevice(device, record, drive)) {
                mounted = drive;
                usedLetters.push_back(drive);
            }
        }();
        mountedAs.push_back(mounted);
    }
    // One mounted file is enough for success, and errNone then replaces codes left by files that
    // failed. Callers with several files must look through mountedAs.
    if (mountedAs.find_first_not_of('\0') != std::string::npos) {
        SetLastErrorCode(errNone);
        return true;
    }
    return false;
}

// Defines the letter, opens the volume through it and sends the mount request. Each failure after
// the definition removes it again, so no letter is left pointing at a device without a volume.
bool TKestMurkwell::MountOnDevice(const std::string& devicePath, const TDriverVolumeRecord& record, char drive)
{
    CheckActive();
    const char letter = win32::drives::upper(drive);
    const std::string volumePath = volumePathOf(letter);
    const std::string dosName = dosNameOf(letter);
    const std::string kernelName = KernelDeviceName(devicePath);
    {
        // If the letter opens, something already answers there, and defining it again would hide
        // that drive. The scope closes this probe before the letter is defined.
        UniqueHandle inUse = openDevice(volumePath, GENERIC_READ | GENERIC_WRITE);
        if (inUse) {
            SetLastErrorCode(errInvalidDrive);
            return false;
        }
    }
    // The raw flag makes the system take the target as a kernel path, which is why the user-mode
    // name was converted first.
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, dosName.c_str(), kernelName.c_str())) {
        SetLastErrorCode(errMountFailure);
        return false;
    }
    UniqueHandle volume = openDevice(volumePath, GENERIC_READ | GENERIC_WRITE);
    if (!volume) {
        SetLastErrorCode(errMountFailure);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName.c_str(), nullptr);
        return false;
    }
    // The record followed by zero bytes up to the stated length, in wiping storage: it
    // carries the key table.
    const std::uint32_t length = mountRequestLength(record.FileNameLength);
    // At least as large as the record, so the copy below fits even when the stated length is
    // smaller: for a length of 500 and a record of 600 bytes, 600 are allocated and 500 sent.
    std::vector<std::uint8_t, SecureAllocator<std::uint8_t>> input(std::max<std::size_t>(length, sizeof record), 0);
    std::memcpy(input.data(), &record, sizeof record);
    DWORD returned = 0;
    const bool mounted = DeviceIoControl(volume.get(), CTL_VOLUME_MOUNT, input.data(), length, nullptr, 0, &returned,
                                         nullptr) != 0;
    if (!mounted) {
        SetLastErrorCode(errMountFailure);
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName.c_str(), nullptr);
    }
    return mounted;
}

// A file that is not mounted yields NUL, which DismountDrive turns down. It also sets
// errDismountFailure again, after the lookup has reset the code.
bool TKestMurkwell::DismountFile(const std::string& volumeFilename, bool force)
{
    SetLastErrorCode(errDismountFailure);
    const char drive = DriveOfVolumeFile(volumeFilename);
    return DismountDrive(drive, force);
}

bool TKestMurkwell::DismountDrive(char drive, bool /*force*/)
{
    CheckActive();
    // Set in advance, so every early return below reports it.
    SetLastErrorCode(errDismountFailure);
    const char letter = win32::drives::upper(drive);
    if (letter < 'A' || letter > 'Z')
        return false; // no drive: nothing to open, and nothing a NUL could name
    {
        UniqueHandle volume = openDevice(volumePathOf(letter), GENERIC_READ | GENERIC_WRITE);
        if (!volume)
            return false;
        DWORD returned = 0;
        // The order matters: the lock fails while files are open on the volume, and the loop then
        // stops before the driver is told to unmount.
        for (DWORD code : {FSCTL_LOCK_VOLUME, CTL_VOLUME_UNMOUNT, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME})
            if (!DeviceIoControl(volume.get(), code, nullptr, 0, nullptr, 0, &returned, nullptr))
                return false; // closing the handle releases a lock it took
    }
    // Done last and after the handle is closed; a failed dismount thus keeps its letter and can be
    // tried again.
    if (!DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosNameOf(letter).c_str(), nullptr))
        return false;
    SetLastErrorCode(errNone);
    return true;
}

// The registry value counts only if it is a DWORD of exactly four bytes; otherwise the default
// stands. The last error becomes errNone in both cases, so callers must set their own code after
// this call.
std::int32_t TKestMurkwell::DeviceCount()
{
    std::int32_t count = MURKWELL_DEFAULT_DEVICE_COUNT;
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, MURKWELL_PARAMETERS_KEY, 0, KEY_READ, key.out()) == 0) {
        DWORD type = 0;
        std::uint8_t data[4] = {};
        DWORD size = sizeof data;
        if (RegQueryValueExA(key.get(), MURKWELL_DEVICE_COUNT_VALUE, nullptr, &type, data, &size) == 0 &&
            type == REG_DWORD && size == sizeof data)
            std::memcpy(&count, data, sizeof count);
    }
    SetLastErrorCode(errNone);
    return count;
}

void TKestMurkwell::DiskDevices(TStringList& list)
{
    fillDevices(list, MURKWELL_USER_DEVICE_PREFIX, DeviceCount());
}

void TKestMurkwell::CDDevices(TStringList& list)
{
    fillDevices(list, std::string(MURKWELL_USER_DEVICE_PREFIX) + std::string(MURKWELL_CD_INFIX), DeviceCount());
}

void TKestMurkwell::AllDevices(TStringList& list)
{
    // CD devices need a list of their own, because CDDevices clears the one it is given. With a
    // count of 4 the result is four disks followed by four CDs.
    TStringList cds;
    DiskDevices(list);
    CDDevices(cds);
    for (const SecureString& cd : cds)
        list.Add(cd.view());
}

// Swaps only the prefix, so the number and any CD part carry over. A path without the user prefix
// is returned unchanged.
std::string TKestMurkwell::KernelDeviceName(const std::string& devicePath)
{
    if (devicePath.compare(0, MURKWELL_USER_DEVICE_PREFIX.size(), MURKWELL_USER_DEVICE_PREFIX) != 0)
        return devicePath;
    return std::string(MURKWELL_KERNEL_DEVICE_PREFIX) + devicePath.substr(MURKWELL_USER_DEVICE_PREFIX.size());
}

bool TKestMurkwell::QueryDevice(const std::string& devicePath, TMurkwellVolumeInfo& info)
{
    CheckActive();
    UniqueHandle device = openDevice(devicePath, GENERIC_READ | GENERIC_WRITE);
    if (!device)
        return false;
    TDriverVolumeRecord reply{};
    DWORD returned = 0;
    if (!DeviceIoControl(device.get(), CTL_VOLUME_QUERY, nullptr, 0, &reply, sizeof reply, &returned, nullptr))
        return false;
    // The reply is the driver's word, not ours: the name ends at its first NUL, at the
    // length it claims, and at the end of its field, whichever comes first.
    const void* nul = std::memchr(reply.FileName, '\0', sizeof reply.FileName);
    const std::size_t field = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - reply.FileName)
                                             : sizeof reply.FileName;
    const std::size_t length = std::min<std::size_t>(field, reply.FileNameLength);
    info.UserModeDevice = devicePath;
    info.KernelModeDevice = KernelDeviceName(devicePath);
    info.DriveLetter = win32::drives::upper(reply.DriveLetter);
    info.ReadOnly = reply.ReadOnly != 0;
    info.FileSize = reply.FileSize;
    info.VolumeFilename = userFormOfFileName(std::string_view(reply.FileName, length));
    return true;
}

// Free means that QueryDevice gets no answer. The first such device in number order is returned,
// or an empty string if all answer, always with errNone, so callers set errNoFreeDevice
// themselves.
std::string TKestMurkwell::FindFreeDevice(bool cd)
{
    TStringList devices;
    if (cd)
        CDDevices(devices);
    else
        DiskDevices(devices);
    for (const SecureString& device : devices) {
        TMurkwellVolumeInfo info;
        if (!QueryDevice(std::string(device.view()), info)) {
            SetLastErrorCode(errNone);
            return std::string(device.view());
        }
    }
    SetLastErrorCode(errNone);
    return "";
}

// Appends without clearing, in device order and not by letter.
void TKestMurkwell::CollectMountedDrives(std::string& letters)
{
    CheckActive();
    TStringList devices;
    AllDevices(devices);
    for (const SecureString& device : devices) {
        TMurkwellVolumeInfo info;
        if (QueryDevice(std::string(device.view()), info))
            letters.push_back(info.DriveLetter);
    }
}

std::string TKestMurkwell::MountedDrives()
{
    SetLastErrorCode(errNone);
    CheckActive();
    std::string letters;
    CollectMountedDrives(letters);
    SetLastErrorCode(errNone);
    return FilterDriveLetters(letters);
}

// Queries the devices one by one until one reports this letter. The last error is errNone either
// way, so only the return value tells whether info was filled.
bool TKestMurkwell::VolumeInfoOfDrive(char drive, TMurkwellVolumeInfo& info)
{
    CheckActive();
    const char letter = win32::drives::upper(drive);
    TStringList devices;
    AllDevices(devices);
    for (const SecureString& device : devices) {
        TMurkwellVolumeInfo candidate;
        if (QueryDevice(std::string(device.view()), candidate) && candidate.DriveLetter == letter) {
            info = candidate;
            SetLastErrorCode(errNone);
            return true;
        }
    }
    SetLastErrorCode(errNone);
    return false;
}

std::string TKestMurkwell::VolumeFileOfDrive(char drive)
{
    CheckActive();
    TMurkwellVolumeInfo info;
    return VolumeInfoOfDrive(drive, info) ? info.VolumeFilename : "";
}

// Each mounted letter leads to another pass over the devices, so the cost grows with both. NUL
// means that no mounted volume has this file name.
char TKestMurkwell::DriveOfVolumeFile(const std::string& volumeFilename)
{
    CheckActive();
    for (char drive : MountedDrives()) {
        TMurkwellVolumeInfo info;
        if (VolumeInfoOfDrive(drive, info) && sameFileName(info.VolumeFilename, volumeFilename)) {
            SetLastErrorCode(errNone);
            return info.DriveLetter;
        }
    }
    SetLastErrorCode(errNone);
    return '\0';
}

// Takes the version from the first device that answers a query, and gives -1 with errUnknown if
// none does.
std::int32_t TKestMurkwell::DriverVersion()
{
    CheckActive();
    SetLastErrorCode(errUnknown);
    TStringList devices;
    AllDevices(devices);
    // Listing the devices reads their count, which resets the code to errNone.
    SetLastErrorCode(errUnknown);
    for (const SecureString& device : devices) {
        UniqueHandle handle = openDevice(std::string(device.view()), GENERIC_READ);
        if (!handle)
            continue;
        TDriverVolumeRecord reply{};
        DWORD returned = 0;
        const bool answered =
            DeviceIoControl(handle.get(), CTL_VOLUME_QUERY, nullptr, 0, &reply, sizeof reply, &returned, nullptr);
        handle.reset();
        if (answered) {
            SetLastErrorCode(errNone);
            return reply.Version;
        }
    }
    return -1;
}

// The second lowest byte is the major number and the lowest the minor one: 0x0114 gives "v1.20".
// The text is empty if no device answered.
std::string TKestMurkwell::DriverVersionText()
{
    CheckActive();
    const std::int32_t version = DriverVersion();
    if (version == -1)
        return "";
    // Major and minor in plain decimal; a minor of 0 prints as "0" (C's "%.d" would print
    // nothing for it, which is why this is not a printf).
    return "v" + std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF);
}
