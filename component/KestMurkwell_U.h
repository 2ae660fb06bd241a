#pragma once

#include "component/KestMurkwell_DriverAPI.h"
#include "component/Kest_U.h"
#include "component/PasswordEntry.h"

#include <cstdint>
#include <string>

// One mounted volume as the driver reports it.
struct TMurkwellVolumeInfo
{
    char DriveLetter = '\0';
    std::string VolumeFilename;
    std::string UserModeDevice;
    std::string KernelModeDevice;
    bool ReadOnly = false;
    // The volume's size in bytes, as the driver serves it: told without a look at the volume
    // file, whose disk may not answer.
    std::int64_t FileSize = -1;
};

// The volume control component of the Murkwell driver. It keeps nothing between calls:
// every answer is read afresh from the registry and from the driver's devices.
class TKestMurkwell : public TKest
{
public:
    explicit TKestMurkwell(TComponent* owner = nullptr);

    void SetActive(bool value) override;
    bool DriverInstalled() override;
    bool ServiceRunning();
    std::string SystemTitle() override { return "Murkwell"; }
    std::string MainExecutableFile() override;
    bool LooksLikeVolumeFile(const std::string& volumeFilename) override;

    char MountFile(const std::string& volumeFilename, bool readOnly) override;
    bool MountFiles(const TStringList& volumeFilenames, std::string& mountedAs, bool readOnly) override;
    bool DismountFile(const std::string& volumeFilename, bool force) override;
    bool DismountDrive(char drive, bool force) override;
    // Has the driver create the file (which must not exist) with `size` bytes and mounts it.
    char CreateVolume(const std::string& volumeFilename, std::int64_t size);

    // The password dialog every mount shows; the application installs the real one.
    static void SetPasswordEntryFactory(TPasswordEntryFactory factory);

    std::string MountedDrives() override;
    std::string VolumeFileOfDrive(char drive) override;
    char DriveOfVolumeFile(const std::string& volumeFilename) override;
    bool VolumeInfoOfDrive(char drive, TMurkwellVolumeInfo& info);
    std::int32_t DriverVersion() override;
    std::string DriverVersionText() override;

    // Device enumeration, public for the properties dialog and the tests.
    std::int32_t DeviceCount();
    void DiskDevices(TStringList& list);
    void CDDevices(TStringList& list);
    void AllDevices(TStringList& list);
    bool QueryDevice(const std::string& devicePath, TMurkwellVolumeInfo& info);
    std::string FindFreeDevice(bool cd);
    void CollectMountedDrives(std::string& letters);
    static std::string KernelDeviceName(const std::string& devicePath);

    bool MountOrCreateFiles(const TStringList& files, std::string& mountedAs, bool readOnly, std::int64_t size);
    bool MountOnDevice(const std::string& devicePath, const TDriverVolumeRecord& record, char drive);
    // The key table of one request from the dialog's cipher, key mode and passwords.
    static void FillKeyTable(TDriverVolumeRecord& record, TVolumeCipher cipher, bool multipleKey,
                             TPasswordEntryDialog& dialog);
};
