/*
 * Asks for a volume's passwords a second time and keeps them for the caller. The caller sets
 * MultipleKey before ShowModal, since showing the dialog reads it to choose the wrapping, the
 * label and the count. OK copies the box's lines into m_passwords, Cancel wipes them, and both end
 * in done(), which overwrites the box. After OK the caller fetches the result and then calls
 * WipeResults.
 */
#include "dialogs/KestMurkwell_PasswordConfirm.h"

#include "ui_KestMurkwell_PasswordConfirm.h"

#include "dialogs/DesignedLayout.h"
#include "dialogs/PasswordLines.h"

TKestMurkwell_PasswordConfirm_F::TKestMurkwell_PasswordConfirm_F(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::KestMurkwell_PasswordConfirm_F>())
{
    ui->setupUi(this);
    fitDesignedLayout(this, {}, /*centred=*/true);
    cancelOnEscape(this, ui->pbCancel);
    connect(ui->rePasswords, &PasswordBox::textChanged, this, &TKestMurkwell_PasswordConfirm_F::rePasswordsChange);
    connect(ui->pbLoadFromFile, &QPushButton::clicked, this, &TKestMurkwell_PasswordConfirm_F::pbLoadFromFileClick);
    connect(ui->pbOK, &QPushButton::clicked, this, &TKestMurkwell_PasswordConfirm_F::pbOKClick);
    connect(ui->pbCancel, &QPushButton::clicked, this, &TKestMurkwell_PasswordConfirm_F::pbCancelClick);
}

TKestMurkwell_PasswordConfirm_F::~TKestMurkwell_PasswordConfirm_F()
{
    passwordlines::wipe(m_passwords);
}

void TKestMurkwell_PasswordConfirm_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Runs at each show, so a box left full of X by done() is emptied before the next entry.
    FormShow();
}

void TKestMurkwell_PasswordConfirm_F::FormShow()
{
    ui->rePasswords->clear(); // a change: the count is right from the start
    ui->lblMultipleKeyMode->setText(MultipleKey ? tr("(Multiple key)") : tr("(Single key)"));
    // With several keys each line is one password, so wrapping is off and a row stays one
    // password.
    ui->rePasswords->setWordWrap(!MultipleKey);
    // The label must take its new text's width first, or the centring below would use the old one.
    ui->lblMultipleKeyMode->adjustSize();
    ui->lblMultipleKeyMode->move((frameGeometry().width() - ui->lblMultipleKeyMode->width()) / 2,
                                 ui->lblMultipleKeyMode->y());
    ui->rePasswords->setPasswordChar(QLatin1Char('*'));
    rePasswordsChange();
}

void TKestMurkwell_PasswordConfirm_F::rePasswordsChange()
{
    ui->lblPasswordCount->setText(passwordlines::countText(*ui->rePasswords, MultipleKey));
}

void TKestMurkwell_PasswordConfirm_F::pbLoadFromFileClick()
{
    passwordlines::loadKeyFileInto(this, *ui->rePasswords);
}

void TKestMurkwell_PasswordConfirm_F::pbOKClick()
{
    // Has to come before accept(): that leads to done(), which replaces the box's text with X.
    ui->rePasswords->lines(m_passwords);
    accept();
}

void TKestMurkwell_PasswordConfirm_F::pbCancelClick()
{
    WipeResults();
    reject();
}

void TKestMurkwell_PasswordConfirm_F::done(int result)
{
    // However it closes, the box's text goes; what OK stored stays for the caller.
    ui->rePasswords->overwriteWithX();
    QDialog::done(result);
}

void TKestMurkwell_PasswordConfirm_F::CopyPasswordsTo(TStringList& list)
{
    passwordlines::copyTo(m_passwords, list);
}

SecureString TKestMurkwell_PasswordConfirm_F::SinglePassword()
{
    return passwordlines::joined(m_passwords);
}

void TKestMurkwell_PasswordConfirm_F::WipeResults()
{
    passwordlines::wipe(m_passwords);
    MultipleKey = false;
}
