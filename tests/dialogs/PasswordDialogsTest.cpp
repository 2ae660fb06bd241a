// The password entry and confirmation dialogs, driven through their controls.
#include "FakeWin32.h"
#include "ModalDialogs.h"
#include "dialogs/KestMurkwell_PasswordConfirm.h"
#include "dialogs/KestMurkwell_PasswordEntry.h"
#include "dialogs/PasswordBox.h"
#include "dialogs/PasswordLines.h"
#include "util/BusyCursor.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

namespace {

// Builds n numbered passwords separated by CRLF, from "password number 0" up to n - 1. By default
// the last line ends in a break as well, and the dialog is expected not to count an empty line
// after it: lines(64) counts as 64 passwords, not 65.
std::string lines(int n, bool finalBreak = true)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "password number " + std::to_string(i);
        if (i + 1 < n || finalBreak)
            text += "\r\n";
    }
    return text;
}

// Answers the next confirmation dialog: types the text and presses OK, or cancels.
void answerConfirmation(const QString& text, bool ok, bool* seen = nullptr)
{
    // Has to be set up before the click that opens the confirmation, since that click returns only
    // after the dialog has closed. The lambda copies its captures because it runs after this
    // function has returned; the bool behind seen must still exist then.
    whenShown<TKestMurkwell_PasswordConfirm_F>([=](TKestMurkwell_PasswordConfirm_F* confirm) {
        if (seen != nullptr)
            *seen = true;
        auto* box = confirm->findChild<PasswordBox*>("rePasswords");
        box->setText(text.toStdString());
        confirm->findChild<QPushButton*>(ok ? "pbOK" : "pbCancel")->click();
    });
}

} // namespace

// Each slot sets the dialog's public fields, shows it, works its controls and then reads the
// fields back. Message boxes are answered from the test: setNextAnswer comes before the action
// that raises the box, and answered() tells afterwards what was shown. The slots share the fake
// Win32 layer, so drives added in one are still there in the next.
class PasswordDialogsTest : public QObject
{
    Q_OBJECT

    FakeWin32 fake;
    // Declared after the fake it refers to, so it is destroyed before it.
    std::unique_ptr<win32::ScopedApi> scoped;

    // Finds a control by its object name. qFatal ends the whole run on a wrong name, so callers
    // use the result without a null check.
    template <class T>
    T* child(QWidget& w, const char* name)
    {
        T* c = w.findChild<T*>(name);
        if (c == nullptr)
            qFatal("no control %s", name);
        return c;
    }
    // Replaces the whole content instead of adding to it, so lines(64) typed after lines(63)
    // leaves 64 lines.
    void type(TKestMurkwell_PasswordEntry_F& d, const std::string& text) { child<PasswordBox>(d, "rePasswords")->setText(text); }
    // click() runs the connected slots before it returns, so the outcome can be checked on the
    // next line.
    void ok(QDialog& d) { child<QPushButton>(d, "pbOK")->click(); }

private slots:
    // Qt Test runs this once before the first test. C, D and E are taken from then on, which makes
    // F the first free letter in the drive list.
    void initTestCase()
    {
        fake.addFixedDrive('C');
        fake.addFixedDrive('D');
        fake.addFixedDrive('E');
        scoped = std::make_unique<win32::ScopedApi>(fake);
    }
    // Runs before each test, so the counts of answered boxes start from zero.
    void init() { MessageBoxes::clearAnswered(); }

    void controlsAndTheirCaptions()
    {
        TKestMurkwell_PasswordEntry_F d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Murkwell Password"));
        // The designed 345 x 288, wider only where this system's font needs it.
        QVERIFY(d.width() >= 345 && d.height() == 288);
        QCOMPARE(child<QLabel>(d, "Label2")->text(), QStringLiteral("&Cipher:"));
        // The "&" in a label's caption makes a shortcut that moves the focus to the label's buddy,
        // so a wrong buddy would send the user to the wrong control.
        QCOMPARE(child<QLabel>(d, "Label2")->buddy(), child<QComboBox>(d, "cbCipher"));
        QCOMPARE(child<QLabel>(d, "Label1")->buddy(), child<QCheckBox>(d, "ckMultipleKey"));
        QCOMPARE(child<QLabel>(d, "Label3")->buddy(), child<QComboBox>(d, "cbDrive"));
        QCOMPARE(child<QCheckBox>(d, "ckMultipleKey")->text(), QStringLiteral("&Multiple keys"));
        QCOMPARE(child<QCheckBox>(d, "ckMountAsCD")->text(), QStringLiteral("&Mount as CD"));
        QCOMPARE(child<QCheckBox>(d, "ckReadonly")->text(), QStringLiteral("Mount as &readonly"));
        QCOMPARE(child<QPushButton>(d, "pbLoadFromFile")->text(), QStringLiteral("&Load..."));
        QVERIFY(child<QPushButton>(d, "pbOK")->isDefault());
        QCOMPARE(child<PasswordBox>(d, "rePasswords")->size(), QSize(237, 53));
        QCOMPARE(child<PasswordBox>(d, "rePasswords")->y(), 56);
        // Every label ends before the control it names, as designed.
        QVERIFY(child<QLabel>(d, "Label2")->geometry().right() < child<QComboBox>(d, "cbCipher")->x());
        QVERIFY(child<QLabel>(d, "Label3")->geometry().right() < child<QComboBox>(d, "cbDrive")->x());
        QVERIFY(child<QLabel>(d, "Label2")->x() >= 0);
        d.show();
        auto* cipher = child<QComboBox>(d, "cbCipher");
        QCOMPARE(cipher->count(), 5);
        QCOMPARE(cipher->itemText(0), QStringLiteral("None"));
        QCOMPARE(cipher->itemText(4), QStringLiteral("AES192"));
        QCOMPARE(cipher->currentText(), QStringLiteral("AES256"));
        QCOMPARE(child<PasswordBox>(d, "rePasswords")->passwordChar(), QLatin1Char('*'));
        // Tab order
        QWidget* expected[] = {cipher, child<QCheckBox>(d, "ckMultipleKey"), child<PasswordBox>(d, "rePasswords"),
                               child<QPushButton>(d, "pbLoadFromFile"), child<QComboBox>(d, "cbDrive"),
                               child<QCheckBox>(d, "ckMountAsCD"), child<QCheckBox>(d, "ckReadonly"),
                               child<QPushButton>(d, "pbOK"), child<QPushButton>(d, "pbCancel")};
        // The focus chain also holds widgets that Tab skips, such as labels, so the walk goes on
        // until it meets one whose policy has the TabFocus bit. The chain is a ring, so the walk
        // ends as long as one such widget exists.
        auto nextFocusable = [](QWidget* w) {
            do
                w = w->nextInFocusChain();
            while ((w->focusPolicy() & Qt::TabFocus) == 0);
            return w;
        };
        // Nine controls give eight neighbouring pairs.
        for (int i = 0; i + 1 < 9; ++i)
            QCOMPARE(nextFocusable(expected[i]), expected[i + 1]);
        d.reject();
    }

    void driveListOffersFreeLettersButNeverAOrB()
    {
        TKestMurkwell_PasswordEntry_F d;
        // Fields are set before show(), and the controls reflect them once the dialog is up.
        d.DriveLetter = 'H';
        d.show();
        auto* drives = child<QComboBox>(d, "cbDrive");
        QCOMPARE(drives->itemText(0), QStringLiteral("F:"));
        // F to Z: 26 letters less A, B and the three drives taken in initTestCase.
        QCOMPARE(drives->count(), 21);
        QCOMPARE(drives->currentText(), QStringLiteral("H:"));
        d.reject();
        // H is free for the first dialog and taken for the second, which falls back to the first
        // entry, F. Nothing gives H back, so later slots can't count on it; the one that picks a
        // letter takes J.
        fake.addFixedDrive('H');
        TKestMurkwell_PasswordEntry_F taken;
        taken.DriveLetter = 'h';
        taken.show();
        QCOMPARE(child<QComboBox>(taken, "cbDrive")->currentText(), QStringLiteral("F:"));
        QCOMPARE(child<QComboBox>(taken, "cbDrive")->findText("A:"), -1);
        QCOMPARE(child<QComboBox>(taken, "cbDrive")->findText("B:"), -1);
        taken.reject();
    }

    void multipleKeysNeedSixtyFourLines()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.MultipleKey = true;
        // The notice comes up during show(), so its answer has to be waiting beforehand.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok); // "Please enter your 64 passwords"
        d.show();
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{1});
        QCOMPARE(MessageBoxes::answered()[0].text, QStringLiteral("Please enter your 64 passwords, one password per line"));
        QCOMPARE(child<QLabel>(d, "lblPasswordCount")->text(), QStringLiteral("Passwords entered: 0/64"));
        // Without word wrap each line on the screen is exactly one password.
        QVERIFY(!child<PasswordBox>(d, "rePasswords")->wordWrap());
        // One line short of the required 64: OK brings up the error and the dialog stays open, so
        // the same dialog can be corrected and accepted below.
        type(d, lines(63));
        QCOMPARE(child<QLabel>(d, "lblPasswordCount")->text(), QStringLiteral("Passwords entered: 63/64"));
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        ok(d);
        QCOMPARE(MessageBoxes::answered().back().text,
                 QStringLiteral("You must enter a total of 64 passwords, one per line.\r\n\r\nYou have entered 63 "
                                "passwords.\r\n\r\nPlease correct, and try again."));
        QCOMPARE(MessageBoxes::answered().back().kind, MessageBoxes::Kind::Error);
        QVERIFY(d.isVisible());
        type(d, lines(64));
        ok(d);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.Passwords().Count(), 64);
        QVERIFY(d.MultipleKey);
    }

    void noneSwitchesThePasswordsOff()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.show();
        auto* multiple = child<QCheckBox>(d, "ckMultipleKey");
        auto* box = child<PasswordBox>(d, "rePasswords");
        type(d, "kept text");
        // Ticking the box raises the 64-passwords notice, just as showing the dialog with
        // MultipleKey set does.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        multiple->setChecked(true);
        // The cipher constants serve as indexes into the combo box, so the order of its entries
        // must agree with them.
        child<QComboBox>(d, "cbCipher")->setCurrentIndex(cipherNone);
        QVERIFY(!multiple->isChecked());
        QVERIFY(!multiple->isEnabled());
        QVERIFY(box->isReadOnly());
        QCOMPARE(box->text().view(), std::string_view("kept text"));
        // Choosing a real cipher again unlocks the controls, but the multiple-key tick that None
        // took away does not come back.
        child<QComboBox>(d, "cbCipher")->setCurrentIndex(cipherTwoFish);
        QVERIFY(multiple->isEnabled());
        QVERIFY(!multiple->isChecked());
        QVERIFY(!box->isReadOnly());
        d.reject();
    }

    void newVolumeWithNoCipherAsksFirst()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.NewVolume = true;
        // The password stays empty, far below this minimum, so a length check would speak up if
        // None did not bypass it.
        d.MinPasswordLength = 20;
        d.Cipher = cipherNone;
        d.show();
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::No);
        ok(d);
        QVERIFY(d.isVisible());
        QCOMPARE(MessageBoxes::answered().back().kind, MessageBoxes::Kind::Confirmation);
        QCOMPARE(MessageBoxes::answered().back().caption, QStringLiteral("Confirm"));
        QCOMPARE(MessageBoxes::answered().back().text,
                 QStringLiteral("You have selected \"None\" as the encryption algorithm.\r\n\r\nThis means that "
                                "although Murkwell will operate as normal,\r\nno actual encryption of your data will "
                                "take place.\r\n\r\nDo you wish to continue?"));
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes);
        ok(d);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{2}); // "no length warning, no confirmation"
    }

    void shortPasswordsWarnWithTheMinimumTwice()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.NewVolume = true;
        d.MinPasswordLength = 20;
        d.show();
        // One character below the minimum of 20; the second half of the test uses exactly 20,
        // which passes without a warning.
        type(d, std::string(19, 'p'));
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::No);
        ok(d);
        QVERIFY(d.isVisible());
        QCOMPARE(MessageBoxes::answered().back().kind, MessageBoxes::Kind::WarningQuestion);
        QCOMPARE(MessageBoxes::answered().back().text,
                 QStringLiteral("The password you entered is less than 20 characters long.\r\n\r\nIn order to be able "
                                "to use this volume with Linux,\r\nyour password must be longer than 20 characters "
                                "long.\r\n\r\nDo you wish to proceed?"));
        // Twenty characters: no warning, straight to the confirmation.
        MessageBoxes::clearAnswered();
        type(d, std::string(20, 'p'));
        bool confirmed = false;
        // The flag proves that the confirmation really appeared; an accepted result alone would
        // not show it.
        answerConfirmation(QString(20, QLatin1Char('p')), true, &confirmed);
        ok(d);
        QVERIFY(confirmed);
        QVERIFY(MessageBoxes::answered().empty());
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.SinglePassword().view(), std::string_view(std::string(20, 'p')));
    }

    void multipleKeyWarningForAnyShortLine()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.NewVolume = true;
        d.MinPasswordLength = 20;
        d.MultipleKey = true;
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        d.show();
        std::string text = lines(64);
        // The 17 characters are exactly "password number 7", and the first match is the eighth
        // line, as 70 to 79 come later. The breaks stay in place, so there are still 64 lines and
        // OK gets past the count check to the length warning.
        text.replace(text.find("password number 7"), 17, "short");
        type(d, text);
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::No);
        ok(d);
        QVERIFY(MessageBoxes::answered().back().text.startsWith(
            QStringLiteral("One or more of the password you entered is less than 20 characters long.")));
        QVERIFY(d.isVisible());
        d.reject();
    }

    void confirmationMismatchAndCancel()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.NewVolume = true;
        d.show();
        type(d, "the right password, long enough");
        // Both answers are prepared before OK is pressed, because the confirmation and the
        // mismatch message both come up within that one click.
        answerConfirmation("the wrong password, long enough", true);
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        ok(d);
        QCOMPARE(MessageBoxes::answered().back().text,
                 QStringLiteral("The passwords you entered do not match.\r\n\r\nPlease try again."));
        QVERIFY(d.isVisible());
        // Emptied so that the check after the cancelled confirmation does not see the mismatch
        // message from before.
        MessageBoxes::clearAnswered();
        answerConfirmation("", false);
        ok(d);
        QVERIFY(MessageBoxes::answered().empty()); // "a cancelled confirmation says nothing"
        QVERIFY(d.isVisible());
        // Multiple keys compare line by line.
        d.reject();
    }

    void writableDiskOnlyAndMountAsCD()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.show();
        auto* cd = child<QCheckBox>(d, "ckMountAsCD");
        auto* ro = child<QCheckBox>(d, "ckReadonly");
        // Ticked by hand first, to show that unticking the CD box clears read-only even when the
        // user had set it earlier.
        ro->setChecked(true);
        cd->setChecked(true);
        QVERIFY(ro->isChecked() && !ro->isEnabled());
        cd->setChecked(false);
        QVERIFY(!ro->isChecked() && ro->isEnabled());
        d.reject();

        TKestMurkwell_PasswordEntry_F writable;
        // This field wins over the two below it: both boxes come up unticked and locked although
        // the caller asked for them.
        writable.WritableDiskOnly = true;
        writable.MountAsCD = true;
        writable.MountReadOnly = true;
        writable.show();
        auto* cd2 = child<QCheckBox>(writable, "ckMountAsCD");
        auto* ro2 = child<QCheckBox>(writable, "ckReadonly");
        QVERIFY(!cd2->isChecked() && !cd2->isEnabled());
        QVERIFY(!ro2->isChecked() && !ro2->isEnabled());
        writable.reject();
    }

    void singlePasswordOverTwoLines()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.show();
        type(d, "first\nsecond");
        ok(d);
        // The single password keeps both lines, and the plain "\n" that was typed comes back as
        // CRLF.
        QCOMPARE(d.SinglePassword().view(), std::string_view("first\r\nsecond"));
        TStringList copy;
        copy.Add("old content to overwrite");
        d.CopyPasswordsTo(copy);
        // Two lines and not three: the copy replaces what the list held.
        QCOMPARE(copy.Count(), 2);
    }

    // Accepted, the dialog hands over to the mount that asked for it: the pointer is busy from
    // then on, until that work is over; cancelled, it is not.
    void anAcceptedDialogLeavesThePointerBusyUntilTheWorkIsOver()
    {
        for (const bool accept : {true, false}) {
            // Lives for one pass of the loop and outlasts the dialog declared after it. Created
            // with false, it leaves the pointer alone at first, as the next line checks. On the
            // second pass that same check also shows that the busy pointer of the accepted pass
            // has gone.
            const BusyWork mounting(false);
            QVERIFY(QApplication::overrideCursor() == nullptr);
            TKestMurkwell_PasswordEntry_F d;
            // Registered before ShowModal(), which does not return until one of the buttons has
            // been clicked.
            whenShown<TKestMurkwell_PasswordEntry_F>([accept](TKestMurkwell_PasswordEntry_F* shown) {
                shown->findChild<PasswordBox*>("rePasswords")->setText("a password long enough");
                shown->findChild<QPushButton*>(accept ? "pbOK" : "pbCancel")->click();
            });
            QCOMPARE(d.ShowModal(), accept);
            if (accept) {
                QVERIFY(QApplication::overrideCursor() != nullptr);
                QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
            } else {
                QVERIFY(QApplication::overrideCursor() == nullptr);
            }
        }
        QVERIFY(QApplication::overrideCursor() == nullptr); // the work is over
        showBusyFromNowOn(); // outside any work: nothing
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void closingWipesTheBoxAndKeepsTheResults()
    {
        TKestMurkwell_PasswordEntry_F d;
        d.show();
        child<QComboBox>(d, "cbCipher")->setCurrentIndex(cipherAES128);
        child<QComboBox>(d, "cbDrive")->setCurrentIndex(child<QComboBox>(d, "cbDrive")->findText("J:"));
        type(d, "kept after OK");
        ok(d);
        // The box is overwritten with as many X as it had characters: "kept after OK" has 13.
        // Callers must therefore take the password from SinglePassword() or Passwords() and the
        // choices from the fields, since the cipher combo box is back at index 0 too.
        QCOMPARE(child<PasswordBox>(d, "rePasswords")->text().view(), std::string_view("XXXXXXXXXXXXX"));
        QCOMPARE(child<QComboBox>(d, "cbCipher")->currentIndex(), 0);
        QCOMPARE(d.Cipher, cipherAES128);
        QCOMPARE(d.DriveLetter, 'J');
        QCOMPARE(d.SinglePassword().view(), std::string_view("kept after OK"));

        TKestMurkwell_PasswordEntry_F cancelled;
        cancelled.show();
        type(cancelled, "thrown away");
        child<QPushButton>(cancelled, "pbCancel")->click();
        QCOMPARE(cancelled.result(), int(QDialog::Rejected));
        // After a cancel the results are emptied: no passwords, no cipher and a zero drive letter.
        // The box is wiped here as well, with 11 X for "thrown away".
        QCOMPARE(cancelled.Passwords().Count(), 0);
        QCOMPARE(cancelled.Cipher, cipherNone);
        QCOMPARE(cancelled.DriveLetter, '\0');
        QCOMPARE(child<PasswordBox>(cancelled, "rePasswords")->text().view(), std::string_view("XXXXXXXXXXX"));
    }

    void confirmationDialogOnItsOwn()
    {
        TKestMurkwell_PasswordConfirm_F c;
        QCOMPARE(c.windowTitle(), QStringLiteral("Password Confirmation"));
        c.MultipleKey = true;
        c.show();
        QCOMPARE(c.findChild<QLabel*>("lblMultipleKeyMode")->text(), QStringLiteral("(Multiple key)"));
        QCOMPARE(c.findChild<QLabel*>("lblPasswordCount")->text(), QStringLiteral("Passwords entered: 0/64"));
        QVERIFY(!c.findChild<PasswordBox*>("rePasswords")->wordWrap());
        c.findChild<QPushButton*>("pbCancel")->click();
        // Cancelling resets the flag that the caller had set, so it no longer tells which mode was
        // asked for.
        QVERIFY(!c.MultipleKey);
        TKestMurkwell_PasswordConfirm_F single;
        single.show();
        QCOMPARE(single.findChild<QLabel*>("lblMultipleKeyMode")->text(), QStringLiteral("(Single key)"));
        // With a single key there is no total to reach, so the count stays blank and long text may
        // wrap.
        QCOMPARE(single.findChild<QLabel*>("lblPasswordCount")->text(), QString());
        QVERIFY(single.findChild<PasswordBox*>("rePasswords")->wordWrap());
        single.reject();
    }

    // Esc does what the cancel button does, and closing the window keeps its own rule.
    void escapeIsTheCancelButton()
    {
        TKestMurkwell_PasswordEntry_F entry;
        entry.MultipleKey = true;
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok); // the multiple-key notice
        entry.show();
        QVERIFY(QTest::qWaitForWindowExposed(&entry));
        child<QComboBox>(entry, "cbCipher")->setCurrentIndex(cipherAES128);
        type(entry, "thrown away");
        child<PasswordBox>(entry, "rePasswords")->setFocus();
        // Sent to the password box, which has the focus while someone types, so the test also
        // covers Escape getting from there to the dialog.
        QTest::keyClick(child<PasswordBox>(entry, "rePasswords"), Qt::Key_Escape);
        QCOMPARE(entry.result(), int(QDialog::Rejected));
        QVERIFY(!entry.isVisible());
        QVERIFY(!entry.MultipleKey);
        QCOMPARE(entry.Cipher, cipherNone);
        QCOMPARE(entry.Passwords().Count(), 0);

        TKestMurkwell_PasswordConfirm_F confirm;
        confirm.MultipleKey = true;
        confirm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&confirm));
        QTest::keyClick(&confirm, Qt::Key_Escape);
        QCOMPARE(confirm.result(), int(QDialog::Rejected));
        QVERIFY(!confirm.MultipleKey);

        // The window's close button is not the cancel button.
        TKestMurkwell_PasswordConfirm_F closed;
        closed.MultipleKey = true;
        closed.show();
        // Unlike Escape above, close() leaves MultipleKey set.
        closed.close();
        QVERIFY(closed.MultipleKey);
    }

    // The confirmation dialog is a centred arrangement: widened for its long label, its box
    // and buttons stay centred under it.
    void confirmationStaysCentredWhenWidened()
    {
        TKestMurkwell_PasswordConfirm_F c;
        c.show();
        const int middle = c.width() / 2;
        auto centreOf = [&](const char* name) { return child<QWidget>(c, name)->geometry().center().x(); };
        // The two buttons are measured as a pair, halfway between the left edge of OK and the
        // right edge of Cancel, since neither is centred by itself.
        const int buttons = (child<QWidget>(c, "pbOK")->geometry().left() + child<QWidget>(c, "pbCancel")->geometry().right()) / 2;
        // Within the few pixels that the designed form's border took from its width; left
        // where they were designed, they would sit 25 pixels off.
        QVERIFY2(std::abs(buttons - middle) <= 6, qPrintable(QString("buttons at %1, middle %2").arg(buttons).arg(middle)));
        QVERIFY(std::abs(centreOf("rePasswords") - middle) <= 6);
        QVERIFY(std::abs(centreOf("lblMultipleKeyMode") - middle) <= 4);
        c.reject();
    }

    void keyFiles()
    {
        QTemporaryDir dir;
        const QString good = dir.filePath("keys.txt");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the dialog reads it.
        std::ofstream(good.toStdString()) << lines(64);
        const QString big = dir.filePath("big.txt");
        // One byte more than 1 MiB, 1048577 in all, which the dialog is expected to refuse.
        std::ofstream(big.toStdString()) << std::string((1 << 20) + 1, 'k');
        TKestMurkwell_PasswordEntry_F d;
        d.MultipleKey = true;
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        d.show();
        auto* box = child<PasswordBox>(d, "rePasswords");
        // Loading replaces this text; if the file were added to it, the line count below would not
        // be 64.
        type(d, "typed before");
        FileDialogs::setNextFiles({good});
        child<QPushButton>(d, "pbLoadFromFile")->click();
        QCOMPARE(box->lineCount(), 64);
        QCOMPARE(child<QLabel>(d, "lblPasswordCount")->text(), QStringLiteral("Passwords entered: 64/64"));
        // A file that is too big, one that does not exist and a directory in place of a file. Each
        // has to bring an error that names the path.
        for (const QString& bad : {big, dir.filePath("missing.txt"), dir.path()}) {
            FileDialogs::setNextFiles({bad});
            MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
            child<QPushButton>(d, "pbLoadFromFile")->click();
            QCOMPARE(MessageBoxes::answered().back().kind, MessageBoxes::Kind::Error);
            QVERIFY(MessageBoxes::answered().back().text.contains(bad));
            QCOMPARE(box->lineCount(), 64); // "the box keeps its content"
        }
        d.reject();
    }
};

QTEST_MAIN(PasswordDialogsTest)
#include "PasswordDialogsTest.moc"
