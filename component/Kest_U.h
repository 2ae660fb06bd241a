#pragma once

#include "base/Component.h"
#include "base/StringList.h"

#include <cstdint>
#include <string>

// The base of the volume control components: the operations every encryption system's
// component offers, the activation rule, the error codes, and what can be built from the
// abstract operations alone.
class TKest : public TComponent
{
public:
    explicit TKest(TComponent* owner = nullptr);

    bool Active() const noexcept { return m_active; }
    virtual void SetActive(bool value);
    std::int32_t LastErrorCode() const noexcept { return m_lastErrorCode; }
    void SetLastErrorCode(std::int32_t code) noexcept { m_lastErrorCode = code; }

    virtual char MountFile(const std::string& volumeFilename, bool readOnly) = 0;
    virtual bool MountFiles(const TStringList& volumeFilenames, std::string& mountedAs, bool readOnly) = 0;
    virtual bool DismountFile(const std::string& volumeFilename, bool force) = 0;
    virtual bool DismountDrive(char drive, bool force) = 0;
    // The drives that could not be dismounted, in the order they were tried.
    virtual std::string DismountAllDrives(bool force);
    virtual std::string SystemTitle() = 0;
    virtual bool DriverInstalled();
    virtual std::int32_t DriverVersion() = 0;
    virtual std::string DriverVersionText() = 0;
    virtual bool LooksLikeVolumeFile(const std::string& volumeFilename) = 0;
    virtual std::string MountedDrives() = 0;
    virtual int MountedDriveCount();
    virtual std::string VolumeFileOfDrive(char drive) = 0;
    virtual char DriveOfVolumeFile(const std::string& volumeFilename) = 0;
    virtual std::string DrivesHostedOnDrive(char drive);
    virtual bool DriveWriteProtected(char drive);
    virtual std::string LastErrorText();
    virtual std::string MainExecutableFile() = 0;

    // Every drive before the drive that holds its volume file.
    std::string DismountOrder(const std::string& drives);

protected:
    // Raises Exception when the component is not active; clears the error code.
    bool CheckActive();
    // A to Z, each once, in order: lower case, NUL and anything else dropped.
    static std::string FilterDriveLetters(const std::string& letters);

private:
    bool m_active = false;
    std::int32_t m_lastErrorCode = 0;
};

// The drive a volume file name lies on: the first character of "X:\..." or "X:/...", or for
// a name of the machine's own form the drive whose folder holds it, as the platform's
// GetVolumePathNameA says; NUL for anything else (UNC paths, device paths, relative names).
char HostDriveOfFileName(const std::string& fileName);
