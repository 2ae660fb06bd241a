#pragma once

#include "base/StringList.h"
#include "component/PasswordEntry.h"

#include <QDialog>

#include <memory>

namespace Ui {
class KestMurkwell_PasswordEntry_F;
}

// The one place where a person types a password: cipher, password(s), drive letter and the
// mount options of one mount or create request, checked when OK is pressed.
class TKestMurkwell_PasswordEntry_F final : public QDialog, public TPasswordEntryDialog
{
    Q_OBJECT

public:
    explicit TKestMurkwell_PasswordEntry_F(QWidget* parent = nullptr);
    ~TKestMurkwell_PasswordEntry_F() override;

    // On entry, lines placed in the password box when it is shown; after OK, the box's lines.
    TStringList& Passwords() noexcept { return m_passwords; }

    // Accepted, it hands over to the mount or create that asked for it: busy from then on.
    bool ShowModal() override;
    void CopyPasswordsTo(TStringList& list) override;
    SecureString SinglePassword() override;
    void WipeResults() override;

    // The factory the application installs in the component.
    static std::unique_ptr<TPasswordEntryDialog> create();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private slots:
    void cbCipherChange();
    void ckMultipleKeyClick();
    void ckMountAsCDClick();
    void rePasswordsChange();
    void pbLoadFromFileClick();
    void pbOKClick();
    void pbCancelClick();

private:
    void FormShow();
    void UpdateControls();
    void UpdatePasswordCount();
    void SetPasswordMask();
    void WipeControls();
    bool confirmPasswords();

    const std::unique_ptr<Ui::KestMurkwell_PasswordEntry_F> ui;
    TStringList m_passwords;
};
