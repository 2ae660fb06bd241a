#pragma once

#include "component/KestMurkwell_U.h"
#include "component/PasswordEntry.h"

#include <memory>
#include <string>
#include <vector>

// A password dialog that answers as the test tells it and records what the component set,
// what it read, and whether it wiped.
struct ScriptedPasswordDialogLog
{
    int created = 0;
    int shown = 0;
    int destroyed = 0;
    int wiped = 0;
    int singleReads = 0;
    int listReads = 0;
    bool newVolume = false;
    bool writableDiskOnly = false;
    std::int32_t minPasswordLength = -1;
    bool wipedBeforeDestroyed = true;
};

class ScriptedPasswordDialog final : public TPasswordEntryDialog
{
public:
    struct Script
    {
        bool ok = true;
        TVolumeCipher cipher = cipherAES256;
        char driveLetter = 'F';
        bool readOnly = false;
        bool asCD = false;
        bool multipleKey = false;
        SecureString text; // the password box's text; lines split as the box splits them
    };

    ScriptedPasswordDialog(Script script, ScriptedPasswordDialogLog& log)
        : m_script(std::move(script))
        , m_log(log)
    {
        ++m_log.created;
        m_passwords.SetText(m_script.text.view());
        m_script.text.clear(); // only the dialog's list holds the passwords now
    }
    ~ScriptedPasswordDialog() override
    {
        ++m_log.destroyed;
        if (m_log.wiped == 0)
            m_log.wipedBeforeDestroyed = false;
    }

    bool ShowModal() override
    {
        ++m_log.shown;
        m_log.newVolume = NewVolume;
        m_log.writableDiskOnly = WritableDiskOnly;
        m_log.minPasswordLength = MinPasswordLength;
        if (!m_script.ok)
            return false;
        Cipher = m_script.cipher;
        DriveLetter = m_script.driveLetter;
        MountReadOnly = m_script.readOnly && !WritableDiskOnly;
        MountAsCD = m_script.asCD && !WritableDiskOnly;
        MultipleKey = m_script.multipleKey;
        return true;
    }
    void CopyPasswordsTo(TStringList& list) override
    {
        ++m_log.listReads;
        list = m_passwords;
    }
    SecureString SinglePassword() override
    {
        ++m_log.singleReads;
        return m_passwords.Joined();
    }
    void WipeResults() override
    {
        ++m_log.wiped;
        m_passwords.Overwrite('X');
        m_passwords.Clear();
        Cipher = cipherNone;
        DriveLetter = '\0';
        MountReadOnly = MountAsCD = MultipleKey = false;
    }

    // Installs a factory that makes this dialog with the script; the previous one comes back
    // when the returned object goes.
    struct Installed
    {
        ~Installed() { TKestMurkwell::SetPasswordEntryFactory(nullptr); }
    };
    static std::unique_ptr<Installed> install(const Script& script, ScriptedPasswordDialogLog& log)
    {
        TKestMurkwell::SetPasswordEntryFactory(
            [script, &log] { return std::make_unique<ScriptedPasswordDialog>(script, log); });
        return std::make_unique<Installed>();
    }

private:
    Script m_script;
    ScriptedPasswordDialogLog& m_log;
    TStringList m_passwords;
};
