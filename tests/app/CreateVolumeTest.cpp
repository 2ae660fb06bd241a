// Making a new volume from the window: the size dialog, the create command with its boxes,
// and the format dialog, against a real driver service.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ModalDialogs.h"
#include "ScriptedPasswordDialog.h"
#include "WindowTestHelpers.h"
#include "app/FormatDrive.h"
#include "app/MurkwellMain.h"
#include "app/NewVolumeSize.h"
#include "platform/machine/FileSystems.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSet>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QAbstractButton>
#include <QSet>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Looks a widget up by type and object name anywhere below the parent. A missing one ends the
// whole run through qFatal instead of failing one test, so callers use the result without a null
// check, also inside lambdas that run while a dialog is open.
template <class T>
T* child(QWidget* parent, const char* name)
{
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr)
        qFatal("no %s", name);
    return w;
}

// Fills the size dialog as a user would, then presses OK.
void fillSizeDialog(const std::string& file, const QString& count, const QString& unit)
{
    // The lambda is registered before the dialog exists and runs only once the create command has
    // opened it. This function has returned by then, so the three texts are captured by value;
    // references would dangle.
    whenShown<TNewVolumeSize_F>([file, count, unit](TNewVolumeSize_F* d) {
        child<QLineEdit>(d, "edFilename")->setText(QString::fromStdString(file));
        // The count goes into the spin box's inner line edit as text, not through setValue, so the
        // dialog has to read it the way it reads typed input.
        child<QSpinBox>(d, "seSize")->findChild<QLineEdit*>()->setText(count);
        child<QComboBox>(d, "cbSizeUnits")->setCurrentText(unit);
        child<QPushButton>(d, "pbOK")->click();
    });
}

// Only the drive letter differs between the tests. The password stays the same, so a volume made
// through this script can be mounted again through it, as the last test does.
ScriptedPasswordDialog::Script password(char letter)
{
    return passwordFor(letter, "a password of more than twenty characters");
}

// Reads the rows of the window's own list, not the driver's state: a drive that was mounted
// without the list being rebuilt makes a comparison with this fail.
QStringList listedDrives(TMurkwellMain_F& window)
{
    return captions(window.findChild<QTreeWidget*>("lvDrives"));
}

// A file that cannot be opened gives an empty string and no error, so a comparison proves that the
// file is there only when the expected text is not empty.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the expected text with its line breaks as \r\n, because the tests compare it whole. For
// 'N' the first line ends in "drive N:".
QString question(char drive)
{
    return QStringLiteral("The new volume has been created, and mounted as drive %1:\r\n\r\nBefore this drive can "
                          "be used, it must be formatted first.\r\nDo you wish to format this volume now?")
        .arg(QLatin1Char(drive));
}

} // namespace

// QTest runs the private slots one after another in one process, so the recorded message boxes are
// shared and init() clears them. A test that needs a driver service makes its own CorbenixProcess
// before its windows, so that the windows are destroyed first and the service last.
class CreateVolumeTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before each test. With the record emptied, answered()[0] is the first box
    // of the running test and not one left by the test before.
    void init()
    {
        MessageBoxes::clearAnswered();
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }

    // Calls the static SizeOf directly, with no dialog. Counts are held to 1..9999: "0", "-7", the
    // empty text and "five" all count as 1, while "10000" and the 24-digit number count as 9999.
    void sizesAreCountedInSixtyFourBitsWithinTheirLimits()
    {
        struct Case
        {
            const char* count;
            const char* unit;
            std::int64_t bytes;
        };
        // The large rows need 64 bits: 9999 MB is 10,484,711,424 bytes, already more than 32 bits
        // can hold. That is also why 9999 is written with ll, since shifting a plain int that far
        // would overflow.
        const Case cases[] = {
            {"5", "MB", 5'242'880},
            {"1", "GB", 1'073'741'824},
            {"9999", "GB", 10'736'344'498'176},
            {"9999", "MB", 9999ll << 20},
            {"0", "MB", 1 << 20},
            {"-7", "GB", 1 << 30},
            {"", "MB", 1 << 20},
            {"five", "MB", 1 << 20},
            {"10000", "MB", 9999ll << 20},
            {"123456789012345678901234", "GB", 9999ll << 30},
        };
        for (const Case& c : cases)
            QCOMPARE(TNewVolumeSize_F::SizeOf(QString::fromLatin1(c.count), QString::fromLatin1(c.unit)), c.bytes);
    }

    void theSizeDialogIsAsDesigned()
    {
        // The dialog is not shown until the end of this test, so everything checked before then is
        // the state its constructor left.
        TNewVolumeSize_F d;
        QCOMPARE(d.Filename, std::string());
        QCOMPARE(d.SizeInBytes, std::int64_t{0});
        QCOMPARE(d.windowTitle(), QStringLiteral("Create Volume"));
        auto* size = child<QSpinBox>(&d, "seSize");
        QCOMPARE(size->minimum(), 1);
        QCOMPARE(size->maximum(), 9999);
        QCOMPARE(size->value(), 5);
        auto* units = child<QComboBox>(&d, "cbSizeUnits");
        QVERIFY(!units->isEditable());
        QCOMPARE(units->count(), 2);
        QCOMPARE(units->itemText(0), QStringLiteral("MB"));
        QCOMPARE(units->itemText(1), QStringLiteral("GB"));
        auto* name = child<QLineEdit>(&d, "edFilename");
        QVERIFY(name->isReadOnly());
        // The name cannot be typed into, and its background takes the button colour to look that
        // way; both are checked, since read-only alone does not change the Base colour.
        QCOMPARE(name->palette().color(QPalette::Base), name->palette().color(QPalette::Button));
        QVERIFY(child<QPushButton>(&d, "pbOK")->isDefault());
        QCOMPARE(child<QPushButton>(&d, "pbBrowse")->text(), QStringLiteral("..."));
        QCOMPARE(child<QLabel>(&d, "Label2")->text(), QStringLiteral("&Filename:"));
        QCOMPARE(child<QLabel>(&d, "Label2")->buddy(), name);
        QCOMPARE(child<QLabel>(&d, "Label3")->text(), QStringLiteral("Volume &size:"));
        QCOMPARE(child<QLabel>(&d, "Label3")->buddy(), size);
        auto* save = child<QFileDialog>(&d, "SaveDialog");
        QCOMPARE(save->acceptMode(), QFileDialog::AcceptSave);
        // The save dialog lets an existing file be chosen without a question. Nothing is lost by
        // that, because the create command refuses such a file later, which
        // anExistingFileIsRefusedAfterThePasswordAndLeftAsItWas checks.
        QVERIFY(save->testOption(QFileDialog::DontConfirmOverwrite));
        QCOMPARE(save->defaultSuffix(), QString());
        QCOMPARE(save->nameFilters(), QStringList{"All files (*.*) (*)"});

        // Keyboard order: "...", size, unit, OK, Cancel, the name.
        QStringList order;
        // Walks the focus chain from the browse button and notes six stops. The chain also holds
        // widgets that are no stop of this dialog's own, such as the line edit inside the spin
        // box, whose parent is the spin box and not the dialog. The inner loop steps over those
        // and over anything that does not take Tab.
        QWidget* w = child<QPushButton>(&d, "pbBrowse");
        for (int i = 0; i < 6; ++i) {
            order << w->objectName();
            do
                w = w->nextInFocusChain();
            while ((w->focusPolicy() & Qt::TabFocus) == 0 || w->parentWidget() != &d);
        }
        QCOMPARE(order, (QStringList{"pbBrowse", "seSize", "cbSizeUnits", "pbOK", "pbCancel", "edFilename"}));

        // Shown: the name emptied, MB chosen again, the size kept.
        name->setText("left over");
        // Name, unit and size are all moved away from their starting values before the first show.
        // Otherwise a show that resets nothing, or one that resets the size as well, would go
        // unnoticed.
        units->setCurrentIndex(1);
        size->setValue(12);
        d.show();
        QCOMPARE(name->text(), QString());
        QCOMPARE(units->currentText(), QStringLiteral("MB"));
        QCOMPARE(size->value(), 12);
    }

    void okWithoutANameWarnsAndStays()
    {
        TNewVolumeSize_F d;
        d.show();
        // The answer is queued before the click because the box is opened and answered inside
        // click(), which returns only afterwards.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        child<QPushButton>(&d, "pbOK")->click();
        QCOMPARE(shownTexts(), QStringList{"Please specify a filename for the new volume file by clicking the "
                                           "\r\n\"...\" button."});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Warning);
        // Both checks are needed: Rejected is also the result of a QDialog that has never been
        // closed, so only the visibility shows that OK left it open.
        QVERIFY(d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(d.SizeInBytes, std::int64_t{0});

        // Named, in GB: the size in bytes and the name as chosen.
        child<QLineEdit>(&d, "edFilename")->setText("/tmp/new.vol");
        child<QComboBox>(&d, "cbSizeUnits")->setCurrentIndex(1);
        // "0" counts as 1, so with GB chosen the expected size is 1 << 30, or 1,073,741,824 bytes.
        // The same dialog is used again to show that the earlier warning does not keep it from
        // being accepted.
        child<QSpinBox>(&d, "seSize")->findChild<QLineEdit*>()->setText("0");
        child<QPushButton>(&d, "pbOK")->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.SizeInBytes, std::int64_t{1} << 30);
        QCOMPARE(d.Filename, std::string("/tmp/new.vol"));
    }

    // Typed as a user types, then OK clicked or Return pressed: what the box showed is the
    // size, counted by its rules, never the value it had before.
    void aSizeTypedIntoTheBoxCountsByTheSizeRules()
    {
        // `typed` is the text keyed into the emptied box; `enter` chooses between pressing Return
        // in the box and clicking OK with the mouse, two ways by which the text reaches the size.
        struct Case
        {
            const char* typed;
            bool enter;
            std::int64_t bytes;
        };
        const Case cases[] = {
            {"0", false, 1 << 20},    {"-7", false, 1 << 20}, {"", false, 1 << 20},
            {"five", true, 1 << 20},  {"0", true, 1 << 20},   {"12", false, 12 << 20},
            {"10000", true, 9999ll << 20},
        };
        // Each case gets a new dialog, which starts at 5 MB. If the typed text were ignored the
        // result would be 5 << 20, a size that no case expects.
        for (const Case& c : cases) {
            TNewVolumeSize_F d;
            d.show();
            // Focus and key handling depend on the window being active, so the test waits for that
            // before it types.
            QApplication::setActiveWindow(&d);
            QVERIFY(QTest::qWaitForWindowActive(&d));
            child<QLineEdit>(&d, "edFilename")->setText("/tmp/typed.vol");
            auto* size = child<QSpinBox>(&d, "seSize");
            size->setFocus();
            // Select all and Delete empty the box first, so that the typed characters are its
            // whole text. For the case with nothing typed, the box simply stays empty.
            QTest::keyClick(size, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(size, Qt::Key_Delete);
            QTest::keyClicks(size, QString::fromLatin1(c.typed));
            // In the "10000" case a box that refused the fifth digit would hold 1000 and give 1000
            // << 20, so the expected 9999 << 20 tells a box that takes the text and limits it
            // afterwards from one that filters keys.
            if (c.enter)
                QTest::keyClick(size, Qt::Key_Return);
            else
                QTest::mouseClick(child<QPushButton>(&d, "pbOK"), Qt::LeftButton);
            QCOMPARE(d.result(), int(QDialog::Accepted));
            QCOMPARE(d.SizeInBytes, c.bytes);
        }
    }

    void browseStartsWhereTheNamePointsAndKeepsItOnCancel()
    {
        const QString dir = QDir::tempPath();
        TNewVolumeSize_F d;
        d.show();
        auto* name = child<QLineEdit>(&d, "edFilename");
        // Emptied here so that the count of two further down is exactly the two clicks on the
        // browse button.
        FileDialogs::clearStarted();
        FileDialogs::setNextFiles({dir + "/fresh.vol"});
        child<QPushButton>(&d, "pbBrowse")->click();
        QCOMPARE(name->text(), dir + "/fresh.vol");

        // Opened again it starts from that name; cancelled, the name stays.
        FileDialogs::setNextFiles({});
        child<QPushButton>(&d, "pbBrowse")->click();
        QCOMPARE(FileDialogs::started().size(), std::size_t{2});
        QCOMPARE(FileDialogs::started().back().dialog, QStringLiteral("SaveDialog"));
        // The name in the box is split for the second opening: its directory becomes the folder,
        // and "fresh.vol" the proposed file name.
        QCOMPARE(FileDialogs::started().back().folder, dir);
        QCOMPARE(FileDialogs::started().back().fileName, QStringLiteral("fresh.vol"));
        QCOMPARE(name->text(), dir + "/fresh.vol");
    }

    void cancelAndEscapeEndTheCommandThere()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('N'), log);
        TMurkwellMain_F window;
        window.show();
        // Registered before the trigger, since the command holds the dialog open until it is
        // closed. Without the handler nothing would press Cancel and the test would hang there.
        whenShown<TNewVolumeSize_F>([](TNewVolumeSize_F* d) { child<QPushButton>(d, "pbCancel")->click(); });
        window.findChild<QAction*>("miCreate")->trigger();
        whenShown<TNewVolumeSize_F>([](TNewVolumeSize_F* d) { QTest::keyClick(d, Qt::Key_Escape); });
        window.findChild<QAction*>("miCreate")->trigger();
        // The password dialog was not even constructed, in either round: the command ends at the
        // size dialog.
        QCOMPARE(log.created, 0);
        QVERIFY(MessageBoxes::answered().empty());
        // A dialog that is only hidden would still be among the top-level widgets, so this finds
        // one left behind by either round.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(qobject_cast<TNewVolumeSize_F*>(w) == nullptr); // freed
    }

    void anExistingFileIsRefusedAfterThePasswordAndLeftAsItWas()
    {
        CorbenixProcess machine;
        const std::string existing = machine.root() + "/precious.vol";
        // The unnamed stream is destroyed at the end of this statement, so the text is written and
        // the file closed before the command looks at it.
        std::ofstream(existing, std::ios::binary) << "nothing to lose here";
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('N'), log);
        TMurkwellMain_F window;
        window.show();
        // Chosen in the save dialog, which does not ask about replacing it.
        whenShown<TNewVolumeSize_F>([existing](TNewVolumeSize_F* d) {
            // The browse answer is queued inside the handler, just before the click that uses it,
            // and the OK click then takes the name that the browse put in the box.
            FileDialogs::setNextFiles({QString::fromStdString(existing)});
            child<QPushButton>(d, "pbBrowse")->click();
            child<QPushButton>(d, "pbOK")->click();
        });
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        window.findChild<QAction*>("miCreate")->trigger();
        // The password was asked for once, as for a new volume, before the file was refused; the
        // existing file is noticed only when the volume is to be created.
        QCOMPARE(log.shown, 1);
        QVERIFY(log.newVolume);
        QCOMPARE(shownTexts(), QStringList{"An error occured while trying to create your volume file"});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Error);
        QCOMPARE(contents(existing), std::string("nothing to lose here"));
        QVERIFY(listedDrives(window).isEmpty());
    }

    void allDevicesInUseGiveTheNoFreeDeviceBox()
    {
        // The service is installed but not started here; startWithEveryDeviceInUse() below is
        // given the machine in that state.
        CorbenixProcess machine(
            CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
        QVERIFY(startWithEveryDeviceInUse(machine));
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('N'), log);
        TMurkwellMain_F window;
        window.show();
        fillSizeDialog(machine.root() + "/new.vol", "5", "MB");
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        window.findChild<QAction*>("miCreate")->trigger();
        QCOMPARE(shownTexts(), QStringList{"Your volume could not be created at this time as there are\r\nno "
                                           "suitable Murkwell devices free.\r\n\r\nPlease dismount one or more "
                                           "volumes, and try again."});
        // The free device is looked for before the password dialog is made, so the user types no
        // password in vain, and no file is left behind.
        QCOMPARE(log.created, 0);
        QVERIFY(!fs::exists(machine.root() + "/new.vol"));
    }

    void noLeavesTheNewDriveMountedAndRaw()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('N'), log);
        TMurkwellMain_F window;
        window.show();
        const std::string file = machine.root() + "/raw.vol";
        fillSizeDialog(file, "5", "MB");
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::No);
        window.findChild<QAction*>("miCreate")->trigger();
        QCOMPARE(shownTexts(), QStringList{question('N')});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Confirmation);
        // 5 MB is 5 * 1,048,576 = 5,242,880 bytes, and the file has exactly that size with nothing
        // added for the volume's own needs.
        QCOMPARE(fs::file_size(file), std::uintmax_t{5'242'880});
        // Rebuilt at once, not on a later notice; mounted, and nothing to show in its folder.
        QCOMPARE(listedDrives(window), QStringList{"N:"});
        const std::string folder = machine.root() + "/drives/N";
        QVERIFY(!fs::exists(folder) || fs::is_empty(folder));
        // Asks the driver itself: the dismount can succeed only if the drive was really mounted,
        // which the row in the window alone would not prove.
        QVERIFY(drivercalls::dismount('N'));
    }

    void yesOpensTheFormatDialogForExactlyTheNewDrive()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('P'), log);
        TMurkwellMain_F window;
        window.show();
        fillSizeDialog(machine.root() + "/asked.vol", "5", "MB");
        // Both variables start with the opposite of what is expected, so the test fails when the
        // format dialog is not opened and the handler never runs. Capturing them by reference is
        // sound because the trigger below returns only after that dialog has closed.
        char formatting = '\0';
        bool quick = true;
        whenShown<TFormatDrive_F>([&](TFormatDrive_F* f) {
            formatting = f->Drive();
            quick = child<QCheckBox>(f, "ckQuickFormat")->isChecked();
            child<QPushButton>(f, "pbClose")->click(); // closed without formatting
        });
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes);
        window.findChild<QAction*>("miCreate")->trigger();
        QCOMPARE(formatting, 'P');
        QVERIFY(!quick); // opened for a full format
        QCOMPARE(shownTexts(), QStringList{question('P')}); // nothing after the format dialog
        QCOMPARE(listedDrives(window), QStringList{"P:"});
        QVERIFY(drivercalls::dismount('P'));
    }

    void theFormatDialogOffersWhatCanBeMadeAndSaysWhatFailed()
    {
        CorbenixProcess machine;
        const std::string file = machine.root() + "/small.vol";
        // Mounts directly through the driver, without the window. The size is 1,048,576 - 4,096 =
        // 1,044,480 bytes, small enough for mkfs.ntfs to refuse it further down.
        QVERIFY(drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'S',
            drivercalls::keyedRecord(file, 'S', (1 << 20) - 4096, false, 2, {std::vector<std::uint8_t>(32, 9)})));
        TFormatDrive_F f('S', true);
        f.show();
        auto* systems = child<QComboBox>(&f, "cbFileSystem");
        // The expected count comes from the same list of choices the dialog uses, keeping those
        // that can be made on this machine, so the test holds whichever mkfs programs are
        // installed.
        std::size_t makeable = 0;
        for (const auto& choice : win32::fileSystemChoices())
            makeable += choice.canMake ? 1 : 0;
        QCOMPARE(static_cast<std::size_t>(systems->count()), makeable);
        const auto first = win32::fileSystemChoices().front();
        QVERIFY(systems->itemText(0).startsWith(QString::fromStdString(first.name)));
        QVERIFY(child<QCheckBox>(&f, "ckQuickFormat")->isChecked());

        // A label is cut to what the file system keeps.
        const int ntfs = systems->findText("NTFS", Qt::MatchStartsWith);
        if (ntfs < 0)
            QSKIP("mkfs.ntfs is not installed (Debian package ntfs-3g)");
        systems->setCurrentIndex(systems->findText("FAT32", Qt::MatchStartsWith));
        auto* label = child<QLineEdit>(&f, "edLabel");
        QTest::keyClicks(label, "A LABEL THAT IS TOO LONG");
        // Typed with FAT32 chosen, the 24 characters stop at 11: "A LABEL THA". The keys go
        // through the line edit's own limit, which setting the text in one call would not show as
        // a user sees it.
        QCOMPARE(label->text(), QStringLiteral("A LABEL THA"));

        // NTFS does not fit in a megabyte: mkfs's own words reach the user, in a box and
        // in the dialog, which stays open for another try.
        systems->setCurrentIndex(ntfs);
        // The two answers are used in the order they are queued: Yes for the warning, then Ok for
        // the error box that mkfs's failure brings.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes); // erase everything?
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        child<QPushButton>(&f, "pbStart")->click();
        // The work goes on after the click has returned, so the outcome is polled while events are
        // handled, for at most 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(f.outcome(), TFormatDrive_F::Outcome::Failed, 30000);
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{2});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::WarningQuestion);
        QCOMPARE(MessageBoxes::answered()[1].kind, MessageBoxes::Kind::Error);
        QVERIFY2(MessageBoxes::answered()[1].text.startsWith("mkfs.ntfs could not make the file system: Device is "
                                                             "too small"),
                 qPrintable(MessageBoxes::answered()[1].text));
        QCOMPARE(child<QLabel>(&f, "lbStatus")->text(), MessageBoxes::answered()[1].text);
        QVERIFY(f.isVisible());
        QVERIFY(child<QPushButton>(&f, "pbStart")->isEnabled());

        // Said no to the warning: nothing is done.
        MessageBoxes::clearAnswered();
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::No);
        child<QPushButton>(&f, "pbStart")->click();
        // This is the check that shows nothing was started. The outcome below is still Failed from
        // the earlier attempt and would read the same either way.
        QVERIFY(!f.formatting());
        QCOMPARE(f.outcome(), TFormatDrive_F::Outcome::Failed);

        // Once a format has ended, Return closes the dialog instead of formatting again.
        QVERIFY(child<QPushButton>(&f, "pbClose")->isDefault());
        QVERIFY(!child<QPushButton>(&f, "pbStart")->isDefault());
        MessageBoxes::clearAnswered();
        // If Start were still the default button, Return would bring up the erase warning and
        // leave a box in the record; the empty record and the hidden dialog together show that
        // Close took the key.
        QTest::keyClick(&f, Qt::Key_Return);
        QVERIFY(!f.isVisible());
        QVERIFY(MessageBoxes::answered().empty());
        QVERIFY(drivercalls::dismount('S'));
    }

    // Every file system's note is shown whole, above the progress bar, also where its files
    // cannot be shown and the note says why at length (an ordinary user's exFAT and NTFS).
    // Each access key of the format dialog stands for one control, so Alt and its letter always
    // does what the label says (File system's S took Start's).
    void theFormatDialogsAccessKeysAreOneEach()
    {
        TFormatDrive_F f('S', true);
        QStringList texts;
        // Only a label with a buddy passes its access key on to a control; an ampersand in other
        // labels would give the user no key to press.
        for (const QLabel* label : f.findChildren<QLabel*>())
            if (label->buddy() != nullptr)
                texts << label->text();
        for (const QAbstractButton* button : f.findChildren<QAbstractButton*>())
            texts << button->text();
        QSet<QChar> keys;
        for (const QString& text : texts) {
            // "&&" stands for a shown ampersand and is removed first. A text such as "Save &&
            // &Close" becomes "Save  &Close", where the remaining mark is at 6 and the key is the
            // letter at 7, compared in lower case.
            const qsizetype at = QString(text).replace(QStringLiteral("&&"), QString()).indexOf(QLatin1Char('&'));
            if (at < 0)
                continue;
            const QChar key = QString(text).replace(QStringLiteral("&&"), QString()).at(at + 1).toLower();
            QVERIFY2(!keys.contains(key), qPrintable(QStringLiteral("Alt+%1 twice: %2").arg(key).arg(texts.join(", "))));
            keys.insert(key);
        }
        // Keeps the test from passing on nothing, for instance when no label or button was found.
        QVERIFY(keys.size() >= 4);
    }

    void everyNoteOfTheFormatDialogIsShownWhole()
    {
        // The choices are an ordinary user's while the dialog is made.
        const bool root = ::geteuid() == 0;
        // Only the effective user is changed, and only while the dialog is constructed; the real
        // user stays root, which is what allows the change back. The dialog is held by pointer so
        // that it can be made between the two calls and used after them.
        if (root)
            QVERIFY(::seteuid(65534) == 0);
        auto dialog = std::make_unique<TFormatDrive_F>('S', true);
        if (root)
            QVERIFY(::seteuid(0) == 0);
        TFormatDrive_F& f = *dialog;
        f.show();
        auto* systems = child<QComboBox>(&f, "cbFileSystem");
        auto* note = child<QLabel>(&f, "lbNote");
        auto* progress = child<QProgressBar>(&f, "pbProgress");
        auto* status = child<QLabel>(&f, "lbStatus");
        auto* start = child<QPushButton>(&f, "pbStart");
        QVERIFY(systems->count() > 0);
        for (int i = 0; i < systems->count(); ++i) {
            systems->setCurrentIndex(i);
            const QString which = systems->itemText(i);
            // Asks how tall the wrapped note must be at its present width and compares that with
            // the height it was given. Each choice has its own note, so the layout is checked
            // again after every change of the selection.
            QVERIFY2(note->heightForWidth(note->width()) <= note->height(), qPrintable(which));
            QVERIFY2(note->geometry().bottom() < progress->geometry().top(), qPrintable(which));
            QVERIFY2(status->geometry().bottom() < start->geometry().top(), qPrintable(which));
            QVERIFY2(start->geometry().bottom() < f.height(), qPrintable(which));
        }
    }

    void aFullFormatShowsItsProgressAndCanBeCancelled()
    {
        // `why` is declared in the if so that its text is still alive when QSKIP reads it through
        // c_str().
        if (const std::string why = machine::fuseUnavailable(); !why.empty())
            QSKIP(why.c_str());
        CorbenixProcess machine;
        const std::string file = machine.root() + "/big.vol";
        // Four gigabytes, so that the overwrite is still under way when Escape is pressed. The
        // size is widened to 64 bits before the shift, since 4 << 30 does not fit in an int.
        QVERIFY(drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'F',
            drivercalls::keyedRecord(file, 'F', std::int64_t{4} << 30, false, 2, {std::vector<std::uint8_t>(32, 5)})));
        TFormatDrive_F f('F', false);
        f.show();
        auto* status = child<QLabel>(&f, "lbStatus");
        auto* close = child<QPushButton>(&f, "pbClose");
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes);
        child<QPushButton>(&f, "pbStart")->click();
        // The click returns while the format is running. The state of the cursor and buttons can
        // therefore be checked right away, before events are handled again.
        QVERIFY(f.formatting());
        QCOMPARE(f.cursor().shape(), Qt::BusyCursor); // working, and Cancel still takes a click
        QCOMPARE(close->text(), QStringLiteral("&Cancel"));
        QVERIFY(!child<QPushButton>(&f, "pbStart")->isEnabled());
        // Waits until the overwrite itself has begun; cancelling earlier would not show that the
        // writing stops part-way.
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith("Writing encrypted zeros: "), 30000);
        QVERIFY2(status->text().contains(" of 4.0 GB"), qPrintable(status->text()));
        // Esc cancels the work instead of closing the dialog under it.
        QTest::keyClick(&f, Qt::Key_Escape);
        QVERIFY(f.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(f.outcome(), TFormatDrive_F::Outcome::Cancelled, 30000);
        QCOMPARE(f.cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(status->text(), QStringLiteral("Cancelled. Drive F: stays mounted, with no file system on it."));
        QCOMPARE(close->text(), QStringLiteral("&Close"));
        // The volume keeps its size, but far from every sector was written: the overwrite
        // stopped when it was cancelled.
        struct stat st
        {
        };
        QCOMPARE(::stat(file.c_str(), &st), 0);
        QCOMPARE(st.st_size, off_t{4} << 30);
        // st_blocks counts 512-byte units really allocated. The file's length is 4 GB whether or
        // not its sectors were written, so only this figure, below 2 GB, shows that the overwrite
        // was cut short.
        QVERIFY2(st.st_blocks * 512 < (off_t{2} << 30), qPrintable(QString::number(st.st_blocks * 512)));
        TDriverVolumeRecord record{};
        // The driver still answers for F:, so cancelling ended the format and not the mount, as
        // the status text promises.
        QVERIFY(drivercalls::query("\\\\.\\F:", record));
        f.close();
        QVERIFY(drivercalls::dismount('F'));
    }

    void aNewVolumeFormattedThroughTheWindowKeepsItsFiles()
    {
        if (const std::string why = machine::fuseUnavailable(); !why.empty())
            QSKIP(why.c_str());
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(password('V'), log);
        TMurkwellMain_F window;
        window.show();
        const std::string file = machine.root() + "/mine.vol";
        fillSizeDialog(file, "64", "MB");
        QString formattedWith;
        whenShown<TFormatDrive_F>([&](TFormatDrive_F* f) {
            auto* systems = child<QComboBox>(f, "cbFileSystem");
            formattedWith = systems->currentText(); // what the dialog offers first
            child<QCheckBox>(f, "ckQuickFormat")->setChecked(true);
            QTest::keyClicks(child<QLineEdit>(f, "edLabel"), "MINE");
            // Three answers are used by this one command: the Yes queued outside for the create
            // question, then these two. In the record that makes the erase warning number 1 and
            // the completion number 2, which is the index read below.
            MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes); // erase everything?
            MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);  // format complete
            child<QPushButton>(f, "pbStart")->click();
            // Runs the event loop inside the handler while the dialog is open. Closing is left
            // until the format has ended, because until then the same button cancels it.
            QTRY_VERIFY_WITH_TIMEOUT(!f->formatting(), 60000);
            child<QPushButton>(f, "pbClose")->click();
        });
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes); // format now?
        window.findChild<QAction*>("miCreate")->trigger();
        QCOMPARE(formattedWith, QString::fromStdString(win32::fileSystemChoices().front().name));
        QCOMPARE(shownTexts().value(0), question('V'));
        QCOMPARE(shownTexts().value(2), QStringLiteral("Format complete."));

        const std::string inside = machine.root() + "/drives/V/letter.txt";
        {
            // The block closes the stream, so the file is complete before it is read back and no
            // open file keeps the drive in use at the dismount.
            std::ofstream out(inside, std::ios::binary);
            out << "Dear volume, keep this.\n";
        }
        QCOMPARE(contents(inside), std::string("Dear volume, keep this.\n"));
        window.findChild<QTreeWidget*>("lvDrives")->topLevelItem(0)->setSelected(true);
        window.DismountSelected();
        QCOMPARE(listedDrives(window), QStringList());
        // With the drive gone its file can no longer be reached, so the text read after the second
        // mount must come from the volume.
        QVERIFY(!fs::exists(inside));

        MessageBoxes::clearAnswered();
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        TStringList files;
        files.Add(file);
        window.MountVolumeFiles(files, false);
        // Exactly one box: had the file system not been recognised, a warning would have followed
        // the notice.
        QCOMPARE(shownTexts(), QStringList{"Your Murkwell volume has been mounted as drive: V:"});
        QCOMPARE(contents(inside), std::string("Dear volume, keep this.\n"));
        QVERIFY(drivercalls::dismount('V'));
    }
};

// Makes the application object and runs the slots. The .moc file is included because the Q_OBJECT
// class is defined in this source file and has no header.
QTEST_MAIN(CreateVolumeTest)
#include "CreateVolumeTest.moc"
