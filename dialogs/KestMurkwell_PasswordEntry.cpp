/*
 * Runs the modal form in which a user picks a cipher, types one or many passwords and sets drive
 * options, and keeps the outcome for the component. The caller fills the public settings first;
 * showing the form copies them into the controls, and pressing OK copies the controls back and
 * then checks them. Creating an encrypted volume also requires a second entry in a separate dialog
 * that must match. The text box is overwritten whenever the form closes, while the stored
 * passwords and options survive for the caller, who reads them after acceptance and then wipes
 * them.
 */
#include "dialogs/KestMurkwell_PasswordEntry.h"

#include "ui_KestMurkwell_PasswordEntry.h"

#include "component/DriveLetters.h"
#include "component/PasswordRules.h"
#include "dialogs/DesignedLayout.h"
#include "dialogs/KestMurkwell_PasswordConfirm.h"
#include "dialogs/PasswordLines.h"
#include "util/BrelControlEnabling.h"
#include "util/BusyCursor.h"
#include "util/MessageBoxes.h"

#include <QScreen>

namespace {

using passwordlines::kMultipleKeyCount;

QString messageM1(int entered)
{
    return QString::fromStdString(passwordrules::TooFewPasswords(entered));
}

QString messageM2(const QString& title)
{
    return QString::fromStdString(passwordrules::NoEncryption(title.toStdString()));
}

QString messageM3(int n)
{
    return QString::fromStdString(passwordrules::ShortPasswords(n));
}

QString messageM4(int n)
{
    return QString::fromStdString(passwordrules::ShortPassword(n));
}

// Converted as Latin-1, unlike the texts above, which go through UTF-8; the two agree only as long
// as this text stays within ASCII.
const QString kM5 = QString::fromLatin1(passwordrules::kPasswordsDiffer);

std::int32_t characters(std::string_view utf8)
{
    return passwordrules::Characters(utf8);
}

// Wipes a temporary list, line breaks included, before it goes.
struct TemporaryList
{
    TStringList list;
    ~TemporaryList()
    {
        // With an empty source nothing is appended after copyTo has overwritten and emptied the
        // target, so only the wiping remains.
        TStringList empty;
        passwordlines::copyTo(empty, list);
    }
};

} // namespace

TKestMurkwell_PasswordEntry_F::TKestMurkwell_PasswordEntry_F(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::KestMurkwell_PasswordEntry_F>())
{
    // Must come first: the layout fitting and the connections below need the widgets it creates.
    // Connecting afterwards also keeps values set during setup from reaching the slots.
    ui->setupUi(this);
    fitDesignedLayout(this, {QStringLiteral("Label1"), QStringLiteral("Label2"), QStringLiteral("Label3")});
    cancelOnEscape(this, ui->pbCancel);
    connect(ui->cbCipher, &QComboBox::currentIndexChanged, this, &TKestMurkwell_PasswordEntry_F::cbCipherChange);
    connect(ui->ckMultipleKey, &QCheckBox::toggled, this, &TKestMurkwell_PasswordEntry_F::ckMultipleKeyClick);
    connect(ui->ckMountAsCD, &QCheckBox::toggled, this, &TKestMurkwell_PasswordEntry_F::ckMountAsCDClick);
    connect(ui->rePasswords, &PasswordBox::textChanged, this, &TKestMurkwell_PasswordEntry_F::rePasswordsChange);
    connect(ui->pbLoadFromFile, &QPushButton::clicked, this, &TKestMurkwell_PasswordEntry_F::pbLoadFromFileClick);
    connect(ui->pbOK, &QPushButton::clicked, this, &TKestMurkwell_PasswordEntry_F::pbOKClick);
    connect(ui->pbCancel, &QPushButton::clicked, this, &TKestMurkwell_PasswordEntry_F::pbCancelClick);
}

TKestMurkwell_PasswordEntry_F::~TKestMurkwell_PasswordEntry_F()
{
    // Covers a caller that destroys the dialog without having called WipeResults.
    passwordlines::wipe(m_passwords);
}

std::unique_ptr<TPasswordEntryDialog> TKestMurkwell_PasswordEntry_F::create()
{
    return std::make_unique<TKestMurkwell_PasswordEntry_F>();
}

void TKestMurkwell_PasswordEntry_F::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (const QScreen* screen = this->screen()) {
        // The frame includes the title bar, and move() positions the frame too, so the whole
        // window is centred in the area that panels leave free.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    FormShow();
}

// Fills the controls from the public fields and m_passwords, so the caller's settings must be in
// place before the dialog is shown.
void TKestMurkwell_PasswordEntry_F::FormShow()
{
    ui->rePasswords->clear();
    ui->rePasswords->setPasswordChar(QLatin1Char('*'));
    {
        SecureString initial;
        // Each line gets a break, the last included: "a" and "b" become "a", CR LF, "b", CR LF.
        // The box still counts two lines, because a last empty line is not counted.
        for (const SecureString& line : m_passwords) {
            initial.append(line.view());
            initial.append("\r\n");
        }
        ui->rePasswords->takeText(initial);
    }

    {
        // Clearing and refilling would otherwise call UpdateControls on a half-filled form.
        const QSignalBlocker quiet(ui->cbCipher);
        ui->cbCipher->clear();
        for (int c = cipherNone; c <= cipherAES192; ++c)
            ui->cbCipher->addItem(QString::fromStdString(CipherTitles[static_cast<std::size_t>(c)]));
        // Items are added in enum order, so the index equals the cipher's value: AES256 is index
        // 2. cipherUnknown (5) has no item and falls back to "None".
        ui->cbCipher->setCurrentIndex(Cipher <= cipherAES192 ? static_cast<int>(Cipher) : 0);
    }

    ui->cbDrive->clear();
    for (char letter : OfferedDriveLetters())
        ui->cbDrive->addItem(QString(QLatin1Char(letter)) + QLatin1Char(':'));
    // MatchFixedString ignores case, so 'x' finds "X:". A letter that is not offered, or '\0',
    // gives -1 and the first entry is taken.
    const int preferred = ui->cbDrive->findText(QString(QLatin1Char(DriveLetter)) + QLatin1Char(':'), Qt::MatchFixedString);
    ui->cbDrive->setCurrentIndex(preferred >= 0 ? preferred : 0);

    ui->ckReadonly->setChecked(MountReadOnly);
    ui->ckMountAsCD->setChecked(MountAsCD);
    ui->ckMultipleKey->setChecked(MultipleKey);
    UpdateControls();
    UpdatePasswordCount();
}

// Brings the dependent controls in line with the cipher, the CD box and WritableDiskOnly. Changing
// the CD box here emits toggled and re-enters this method; that ends by itself, since setting an
// unchanged value emits nothing.
void TKestMurkwell_PasswordEntry_F::UpdateControls()
{
    const int cipher = ui->cbCipher->currentIndex();
    const bool noCipher = cipher == cipherNone || cipher == cipherUnknown || cipher < 0;
    if (noCipher)
        ui->ckMultipleKey->setChecked(false);
    BrelSetControlEnabled(ui->rePasswords, !noCipher);
    BrelSetControlEnabled(ui->ckMultipleKey, !noCipher);
    if (WritableDiskOnly) {
        ui->ckMountAsCD->setChecked(false);
        ui->ckReadonly->setChecked(false);
        BrelSetControlEnabled(ui->ckMountAsCD, false);
        BrelSetControlEnabled(ui->ckReadonly, false);
    } else {
        BrelSetControlEnabled(ui->ckMountAsCD, true);
        // Mounting as a CD implies read-only, so the box is ticked and locked as long as the CD
        // box is.
        const bool cd = ui->ckMountAsCD->isChecked();
        ui->ckReadonly->setChecked(cd);
        BrelSetControlEnabled(ui->ckReadonly, !cd);
    }
    SetPasswordMask();
}

void TKestMurkwell_PasswordEntry_F::SetPasswordMask()
{
    ui->rePasswords->setPasswordChar(QLatin1Char('*'));
}

void TKestMurkwell_PasswordEntry_F::cbCipherChange()
{
    UpdateControls();
}

void TKestMurkwell_PasswordEntry_F::ckMountAsCDClick()
{
    UpdateControls();
}

// Runs on changes made by code as well as by clicks, since toggled reports both. Wrapping goes off
// in multiple-key mode so that one row on screen is one password.
void TKestMurkwell_PasswordEntry_F::ckMultipleKeyClick()
{
    const bool multiple = ui->ckMultipleKey->isChecked();
    ui->rePasswords->setWordWrap(!multiple);
    UpdatePasswordCount();
    if (multiple)
        MessageBoxes::InformationBox(
            this, QStringLiteral("Please enter your %1 passwords, one password per line").arg(kMultipleKeyCount));
    SetPasswordMask();
}

void TKestMurkwell_PasswordEntry_F::rePasswordsChange()
{
    UpdatePasswordCount();
}

void TKestMurkwell_PasswordEntry_F::UpdatePasswordCount()
{
    ui->lblPasswordCount->setText(passwordlines::countText(*ui->rePasswords, ui->ckMultipleKey->isChecked()));
}

void TKestMurkwell_PasswordEntry_F::pbLoadFromFileClick()
{
    passwordlines::loadKeyFileInto(this, *ui->rePasswords);
}

// Each failed or declined check returns with the dialog still open, so the user can correct the
// entry and press OK again; the next press stores everything anew.
void TKestMurkwell_PasswordEntry_F::pbOKClick()
{
    // 1. Count
    const int lines = ui->rePasswords->lineCount();
    // 63 lines are refused, 64 or more pass.
    if (ui->ckMultipleKey->isChecked() && lines < kMultipleKeyCount) {
        MessageBoxes::ErrorBox(this, messageM1(lines));
        return;
    }
    // 2. Storing
    ui->rePasswords->lines(m_passwords);
    // Stored before the remaining checks because they read these fields, not the controls. An
    // index of -1 (nothing selected) becomes cipherNone.
    Cipher = static_cast<TVolumeCipher>(std::max(0, ui->cbCipher->currentIndex()));
    // With every letter in use the list is empty: there is no letter to store.
    const QString drive = ui->cbDrive->currentText();
    DriveLetter = drive.isEmpty() ? '\0' : static_cast<char>(drive.at(0).toLatin1());
    MountReadOnly = ui->ckReadonly->isChecked();
    MountAsCD = ui->ckMountAsCD->isChecked();
    MultipleKey = ui->ckMultipleKey->isChecked();
    // 3. No cipher
    if (NewVolume && Cipher == cipherNone &&
        !MessageBoxes::ConfirmationBox(this, messageM2(QString::fromStdString(CipherTitles[cipherNone]))))
        return;
    // 4. Length
    if (MinPasswordLength > 0 && Cipher != cipherNone) {
        bool tooShort = false;
        // In multiple-key mode every line must reach the minimum by itself, and the first short
        // one ends the search. With a minimum of 20, one line of 19 characters is enough to ask;
        // declining keeps the dialog open.
        if (MultipleKey) {
            TemporaryList copy;
            CopyPasswordsTo(copy.list);
            for (const SecureString& p : copy.list)
                if (characters(p.view()) < MinPasswordLength) {
                    tooShort = true;
                    break;
                }
            if (tooShort && !MessageBoxes::WarningQuestion(this, messageM3(MinPasswordLength)))
                return;
        } else {
            // The whole entry counts as one password, line breaks included: "abc" and "def" on two
            // lines make a string of 8 characters.
            SecureString single = SinglePassword();
            tooShort = characters(single.view()) < MinPasswordLength;
            single.overwrite('X');
            if (tooShort && !MessageBoxes::WarningQuestion(this, messageM4(MinPasswordLength)))
                return;
        }
    }
    // 5. Confirmation
    if (NewVolume && Cipher != cipherNone && !confirmPasswords())
        return;
    // 6. Acceptance
    accept();
}

// Returns true only if the second dialog was accepted and its entry matches. Cancelling it gives
// false without a message; a mismatch shows an error first. Relies on pbOKClick having stored
// MultipleKey and m_passwords.
bool TKestMurkwell_PasswordEntry_F::confirmPasswords()
{
    TKestMurkwell_PasswordConfirm_F confirm(this);
    confirm.MultipleKey = MultipleKey;
    bool same = false;
    const bool ok = confirm.ShowModal();
    if (ok) {
        if (MultipleKey) {
            TemporaryList theirs;
            confirm.CopyPasswordsTo(theirs.list);
            TStringList mine;
            ui->rePasswords->lines(mine);
            // Comparing the counts first keeps the index valid in both lists; 64 lines against 65
            // differ without any line being compared.
            same = theirs.list.Count() == mine.Count();
            for (int i = 0; same && i < mine.Count(); ++i)
                same = theirs.list[i] == mine[i];
            mine.Overwrite('X');
        } else {
            SecureString theirs = confirm.SinglePassword();
            SecureString mine = SinglePassword();
            same = theirs == mine;
            theirs.overwrite('X');
            mine.overwrite('X');
        }
        if (!same)
            MessageBoxes::ErrorBox(this, kM5);
    }
    // Done on every path, cancelled or mismatched too, so the second entry does not outlast the
    // comparison.
    confirm.WipeResults();
    return ok && same;
}

bool TKestMurkwell_PasswordEntry_F::ShowModal()
{
    // exec() returns after done() has wiped the controls, so from here on only the stored fields
    // hold the user's choices.
    const bool accepted = exec() == QDialog::Accepted;
    if (accepted)
        showBusyFromNowOn();
    return accepted;
}

void TKestMurkwell_PasswordEntry_F::pbCancelClick()
{
    // Wiped before closing, so a caller finds no passwords, even those stored by an earlier OK
    // that a check turned back.
    WipeResults();
    reject();
}

// Both accept() and reject() end here, which makes it the one place to wipe the controls. Any
// other result code counts as a rejection.
void TKestMurkwell_PasswordEntry_F::done(int result)
{
    if (result != QDialog::Accepted && result != QDialog::Rejected)
        result = QDialog::Rejected;
    WipeControls();
    QDialog::done(result);
}

void TKestMurkwell_PasswordEntry_F::WipeControls()
{
    // Whenever the dialog closes: the box's text goes; the stored results stay.
    ui->rePasswords->overwriteWithX();
    // Index 0 is "None"; unblocked, selecting it would run UpdateControls, which unticks the
    // multiple-key box and rearranges a form that is closing.
    const QSignalBlocker quietCipher(ui->cbCipher);
    ui->cbCipher->setCurrentIndex(ui->cbCipher->count() > 0 ? 0 : -1);
    ui->cbDrive->setCurrentIndex(ui->cbDrive->count() > 0 ? 0 : -1);
    const QSignalBlocker quietCD(ui->ckMountAsCD);
    ui->ckReadonly->setChecked(false);
    ui->ckMountAsCD->setChecked(false);
}

void TKestMurkwell_PasswordEntry_F::CopyPasswordsTo(TStringList& list)
{
    passwordlines::copyTo(m_passwords, list);
}

SecureString TKestMurkwell_PasswordEntry_F::SinglePassword()
{
    return passwordlines::joined(m_passwords);
}

// Resets only what the user chose; NewVolume, WritableDiskOnly and MinPasswordLength keep the
// caller's values. The cipher becomes cipherNone, not the initial AES256, so a reused dialog needs
// it set again.
void TKestMurkwell_PasswordEntry_F::WipeResults()
{
    passwordlines::wipe(m_passwords);
    Cipher = cipherNone;
    DriveLetter = '\0';
    MountReadOnly = MountAsCD = MultipleKey = false;
}
