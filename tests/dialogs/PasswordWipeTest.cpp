// After a password has been typed (or loaded from a key file), used for a mount and the
// dialog is gone, no copy of it may remain anywhere in this process's writable memory, in
// UTF-8 or in UTF-16. The password is typed key by key from two halves, so that the test
// itself never holds it whole.
#include "FakeWin32.h"
#include "MemoryScan.h"
#include "ModalDialogs.h"
#include "component/KestMurkwell_U.h"
#include "dialogs/KestMurkwell_PasswordConfirm.h"
#include "dialogs/KestMurkwell_PasswordEntry.h"
#include "dialogs/PasswordBox.h"
#include "dialogs/PasswordLines.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view kFirst = "Wq8-typed-pass";
constexpr std::string_view kSecond = "word-Murkwell-77";

void typeHalves(QWidget* box)
{
    for (std::string_view half : {kFirst, kSecond})
        for (char c : half)
            QTest::keyClick(box, c);
}

// Types into whichever password dialog is up next, then presses OK; then the next one.
void typeIntoDialogs(int dialogs, bool loadKeyFile)
{
    auto hasPasswords = [](QDialog* modal) { return modal->findChild<PasswordBox*>("rePasswords") != nullptr; };
    whenShown<QDialog>([=](QDialog* modal) {
        auto* box = modal->findChild<PasswordBox*>("rePasswords");
        if (loadKeyFile && qobject_cast<TKestMurkwell_PasswordEntry_F*>(modal) != nullptr)
            modal->findChild<QPushButton*>("pbLoadFromFile")->click();
        else
            typeHalves(box);
        if (dialogs > 1)
            typeIntoDialogs(dialogs - 1, loadKeyFile);
        modal->findChild<QPushButton*>("pbOK")->click();
    }, hasPasswords);
}

} // namespace

class PasswordWipeTest : public QObject
{
    Q_OBJECT

    FakeWin32 fake;

    int copiesLeft()
    {
        return static_cast<int>(findInOwnMemory(kFirst, kSecond).size() + findUtf16InOwnMemory(kFirst, kSecond).size());
    }

private slots:
    void initTestCase()
    {
        fake.installDriver(true);
        fake.addFixedDrive('C');
        for (int n = 0; n < 4; ++n)
            fake.device("\\\\.\\Corbenix" + std::to_string(n));
        TKestMurkwell::SetPasswordEntryFactory(&TKestMurkwell_PasswordEntry_F::create);
    }

    void theScanFindsWhatIsThere()
    {
        std::string planted(kFirst);
        planted += kSecond;
        QVERIFY(findInOwnMemory(kFirst, kSecond).size() >= 1);
        QString wide = QString::fromStdString(planted);
        QVERIFY(findUtf16InOwnMemory(kFirst, kSecond).size() >= 1);
        std::fill(planted.begin(), planted.end(), 'X');
        wide.fill(QLatin1Char('X'));
        QCOMPARE(copiesLeft(), 0);
    }

    void aTypedPasswordLeavesNoCopy()
    {
        win32::ScopedApi scoped(fake);
        {
            TKestMurkwell kest;
            kest.SetActive(true);
            QVERIFY(kest.Active());
            typeIntoDialogs(2, false); // the entry dialog, then the confirmation
            QVERIFY(kest.CreateVolume("C:\\new.img", 1 << 20) != '\0');
        }
        QApplication::processEvents();
        QCOMPARE(copiesLeft(), 0);
    }

    void aLoadedKeyFileLeavesNoCopy()
    {
        win32::ScopedApi scoped(fake);
        fake.device("\\\\.\\Corbenix0").queryReply.reset();
        fake.addHostFile("C:\\existing.img");
        char path[] = "/tmp/mw-keyfile-XXXXXX";
        const int fd = ::mkstemp(path);
        QVERIFY(::write(fd, kFirst.data(), kFirst.size()) == static_cast<ssize_t>(kFirst.size()));
        QVERIFY(::write(fd, kSecond.data(), kSecond.size()) == static_cast<ssize_t>(kSecond.size()));
        ::close(fd);
        const QString keyFile = QString::fromLatin1(path);
        FileDialogs::setNextFiles({keyFile});
        {
            TKestMurkwell kest;
            kest.SetActive(true);
            typeIntoDialogs(1, true);
            QVERIFY(kest.MountFile("C:\\existing.img", false) != '\0');
        }
        ::unlink(path);
        QApplication::processEvents();
        QCOMPARE(copiesLeft(), 0);
    }
};

QTEST_MAIN(PasswordWipeTest)
#include "PasswordWipeTest.moc"
