#pragma once

#include "base/SecureMemory.h"
#include "base/StringList.h"

#include <QDialog>

#include <memory>

namespace Ui {
class KestMurkwell_PasswordConfirm_F;
}

// The second entry of the passwords of a new volume. It compares nothing: the entry dialog
// reads what was typed and judges it.
class TKestMurkwell_PasswordConfirm_F final : public QDialog
{
    Q_OBJECT

public:
    explicit TKestMurkwell_PasswordConfirm_F(QWidget* parent = nullptr);
    ~TKestMurkwell_PasswordConfirm_F() override;

    bool MultipleKey = false;

    bool ShowModal() { return exec() == QDialog::Accepted; }
    void CopyPasswordsTo(TStringList& list);
    SecureString SinglePassword();
    void WipeResults();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private slots:
    void rePasswordsChange();
    void pbLoadFromFileClick();
    void pbOKClick();
    void pbCancelClick();

private:
    void FormShow();

    const std::unique_ptr<Ui::KestMurkwell_PasswordConfirm_F> ui;
    TStringList m_passwords;
};
