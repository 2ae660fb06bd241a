#pragma once

#include "base/SecureMemory.h"
#include "base/StringList.h"
#include "component/VolumeCipher.h"

#include <cstdint>
#include <functional>
#include <memory>

// The password entry dialog as the component drives it from inside a mount: settings it
// gives, results it reads after OK, and the wiping at the end. The program's own dialog
// implements it; tests install a scripted one.
class TPasswordEntryDialog
{
public:
    virtual ~TPasswordEntryDialog() = default;

    // Settings the component gives
    bool NewVolume = false;
    bool WritableDiskOnly = false;
    std::int32_t MinPasswordLength = 0;
    // Settings that are also results
    TVolumeCipher Cipher = cipherAES256;
    char DriveLetter = '\0';
    bool MountReadOnly = false;
    bool MountAsCD = false;
    bool MultipleKey = false;

    // True when the user pressed OK and the checks passed.
    virtual bool ShowModal() = 0;
    // Replaces the list's content by the passwords, one per line (overwriting what it held).
    virtual void CopyPasswordsTo(TStringList& list) = 0;
    // The lines joined by CR LF, with no break after the last.
    virtual SecureString SinglePassword() = 0;
    // Overwrites the passwords and resets the results.
    virtual void WipeResults() = 0;
};

using TPasswordEntryFactory = std::function<std::unique_ptr<TPasswordEntryDialog>()>;
