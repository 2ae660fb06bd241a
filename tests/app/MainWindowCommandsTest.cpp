// The main window's commands against a real driver service: mount (the menu and dropped
// files), dismount, dismount all and explore, with the texts the user sees.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"
#include "FakeWin32.h"
#include "ScriptedPasswordDialog.h"
#include "WindowTestHelpers.h"
#include "app/MurkwellApplication.h"
#include "app/MurkwellMain.h"
#include "app/NewVolumeSize.h"
#include "platform/DriveDescription.h"
#include "platform/DriveFormat.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/ReencryptJournal.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QAction>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The window's status line, whole: what it shows, checked to be that text, or that text cut
// in the middle with "…" where it does not fit (a cut that looks like the end of a path would
// name another folder).
QString statusOf(const QMainWindow& window)
{
    // The tooltip holds the full text and the current message what fits in the line. For a whole
    // of "/a/long/path" shown as "/a/…path", the parts on either side of the mark are its start
    // and its end, so the cut is accepted. Any other difference returns a sentence quoting both,
    // which then fails the caller's comparison and explains it.
    const QString whole = window.statusBar()->toolTip();
    const QString shown = window.statusBar()->currentMessage();
    const qsizetype cut = shown.indexOf(QChar(0x2026));
    if (shown != whole &&
        (cut < 0 || !whole.startsWith(shown.left(cut)) || !whole.endsWith(shown.mid(cut + 1))))
        return QStringLiteral("shown as \"") + shown + QStringLiteral("\", not as a part of \"") + whole +
               QStringLiteral("\"");
    return shown.isEmpty() ? QString() : whole;
}

// Writes 512 * 8 = 4,096 zero bytes and returns the path. The unnamed stream is closed by the end
// of its statement, so the file is complete when the caller mounts it. Nothing was ever formatted
// on it, which is why the mounts below bring the warning about a missing file system.
std::string makeVolume(const CorbenixProcess& machine, const std::string& name)
{
    const std::string path = machine.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(512 * 8, '\0');
    return path;
}

// drives/X as the service leaves it while X's files are shown: its folder (made here when
// `folder` is empty; otherwise a link to that), and the note of its file system beside it.
void showDrive(const CorbenixProcess& machine, char letter, const std::string& folder = {})
{
    // Lays the folder and note down by hand, so that the explore tests need neither FUSE nor a
    // formatted volume. With `folder` empty, drives/E is a real directory; otherwise it is a link,
    // and the opener is expected to get the link's target.
    const std::string drives = machine.root() + "/drives";
    std::filesystem::create_directories(drives);
    if (folder.empty())
        std::filesystem::create_directories(drives + "/" + letter);
    else
        std::filesystem::create_directory_symlink(folder, drives + "/" + letter);
    std::ofstream(drives + "/" + letter + ".type") << "ext4\n";
}

// Keeps the order of the names. The tests rely on it, since the first volume that mounts takes the
// scripted letter and later ones the next free letters.
TStringList filesOf(const std::vector<std::string>& names)
{
    TStringList files;
    for (const auto& n : names)
        files.Add(n);
    return files;
}

ScriptedPasswordDialog::Script passwordFor(char letter, bool ok = true)
{
    // The leading :: names the helper outside this namespace, which the function here hides. Tests
    // that give their own password must write ::passwordFor too: a string literal converts to
    // bool, so an unqualified call could take the text as `ok` and use "a password" instead.
    return ::passwordFor(letter, "a password", ok);
}

// The warning after a mount's notice, for drives on which no file system was found (the
// volumes these tests mount hold none).
QString noFileSystemWarning(const QString& drives)
{
    // The comma decides between the singular and plural wording: "E:" gives "Drive E: is mounted",
    // and "K:, D:" gives "Drives K:, D: are mounted".
    const bool one = !drives.contains(QLatin1Char(','));
    return (one ? QStringLiteral("Drive ") : QStringLiteral("Drives ")) + drives +
           (one ? QStringLiteral(" is mounted, but no file system was recognised on it")
                : QStringLiteral(" are mounted, but no file system was recognised on them")) +
           QStringLiteral(": the password or the cipher may be wrong.\r\n") +
           (one ? QStringLiteral("Do you wish to dismount it?") : QStringLiteral("Do you wish to dismount them?"));
}

// Answers every box the command may show, so that an unexpected one cannot block the test;
// what was shown is then in MessageBoxes::answered().
void answerBoxes()
{
    // Four answers are enough for the commands here; the most that one of them is expected to show
    // is three boxes, when a part-way volume is mounted together with another.
    for (int i = 0; i < 4; ++i)
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
}

void selectRows(QTreeWidget* list, const QStringList& wanted)
{
    // The old selection is dropped first, so only the wanted rows end up selected. A caption that
    // is not in the list is passed over without an error, so callers wait until the list has been
    // filled.
    list->clearSelection();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (wanted.contains(list->topLevelItem(i)->text(0).trimmed()))
            list->topLevelItem(i)->setSelected(true);
}

// A stand-in for the desktop's opener, first on PATH: it writes what it was given.
class StandInOpener
{
public:
    // `exitCode` is what it ends with, having said something on its standard error.
    explicit StandInOpener(const std::string& dir, int exitCode = 0)
        : m_dir(dir)
        , m_record(dir + "/opened.txt")
        , m_oldPath(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")
    {
        // The old PATH was already copied in the initialiser list, before this body puts the new
        // folder in front of it. The rest of PATH is kept because the script itself needs mv.
        fs::create_directories(dir);
        // The script writes one argument per line to a .part file and then renames it. A rename
        // appears at once, so opened(), polled while the script runs, finds either nothing or the
        // whole record. It also writes to standard error on each run, which the test of a refusing
        // opener looks for.
        std::ofstream(dir + "/xdg-open")
            << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << m_record << ".part'\nmv '"
            << m_record << ".part' '" << m_record << "'\necho 'the stand-in opener complains' >&2\nexit "
            << exitCode << "\n";
        // A file made through a stream is not executable; without this step the search along PATH
        // would not accept it as xdg-open.
        fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (dir + ":" + m_oldPath).c_str(), 1);
    }
    // PATH is put back when the object goes, so it must live until the command has started the
    // opener, and no later test finds this script.
    ~StandInOpener() { ::setenv("PATH", m_oldPath.c_str(), 1); }
    QString opened() const
    {
        // Gives an empty text as long as the opener has not run, which is what the test with no
        // selection expects. After a run each argument ends in a newline.
        std::ifstream in(m_record);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return QString::fromStdString(text);
    }

private:
    // The folder of the script, the file it records its arguments in, and the PATH to restore. An
    // unset PATH is remembered as empty and comes back as an empty one.
    std::string m_dir, m_record, m_oldPath;
};

// Where the tests' user keeps their settings: the program must write nothing there.
const std::string& freshHome()
{
    // Made on the first call and then kept for the whole run, so main(), which points HOME at it,
    // and the tests that search it all mean the same directory. mkdtemp writes the chosen name
    // over the X's, hence a local array and not a string literal.
    static const std::string home = [] {
        char pattern[] = "/tmp/mw-home-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    return home;
}

} // namespace

// The tests share one application and one temporary home, while drives belong to the
// CorbenixProcess or FakeWin32 that each test makes for itself. Most follow one pattern: install a
// password script, open the window, queue the answers, run a command, then compare the recorded
// boxes and the rows.
class MainWindowCommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The record of boxes is global, so it is emptied before every test; otherwise
        // answered()[0] could be a box from the test before.
        MessageBoxes::clearAnswered();
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }

    void mountNamesTheDrivesOfTheFilesThatMountedInFileOrder()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('K'), log);
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        answerBoxes();
        // The missing file stands between two good ones. It neither stops the third from mounting
        // nor gets a box of its own, since the notice and the warning are the only two texts
        // expected.
        window.MountVolumeFiles(filesOf({makeVolume(machine, "a.img"), machine.root() + "/missing.img",
                                         makeVolume(machine, "c.img")}),
                                false);
        // K from the dialog for the first; the first free letter (C is a fixed drive) for the
        // third. The list was rebuilt before the notice.
        QCOMPARE(shownTexts(), (QStringList{"Your Murkwell volumes have been mounted as drives: K:, D:",
                                             noFileSystemWarning("K:, D:")}));
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Notice);
        QCOMPARE(MessageBoxes::answered()[0].caption, QStringLiteral("MurkwellGUI"));
        // The rows are in order of letter, while the notice names the drives in the order of the
        // files: D comes before K here although K was mounted first.
        QCOMPARE(captions(list), (QStringList{"D:", "K:"}));

        auto other = ScriptedPasswordDialog::install(passwordFor('E'), log);
        MessageBoxes::clearAnswered();
        answerBoxes();
        // Here the failure comes first and a single volume mounts, so the notice must use the
        // singular and name only E:.
        window.MountVolumeFiles(filesOf({machine.root() + "/missing.img", makeVolume(machine, "e.img")}),
                                false);
        QCOMPARE(shownTexts(), (QStringList{"Your Murkwell volume has been mounted as drive: E:",
                                             noFileSystemWarning("E:")}));
    }

    void failuresShowTheirBoxAndLeaveTheList()
    {
        CorbenixProcess machine(
            CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
        // One device of each kind, both in use: nothing is free.
        QVERIFY(startWithEveryDeviceInUse(machine));
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('K'), log);
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        // The selection serves as a marker. Rebuilding the list would drop it, so a selection that
        // is still there after the command shows that a failed mount leaves the list alone.
        list->topLevelItem(0)->setSelected(true); // a refresh would clear it
        answerBoxes();
        window.MountVolumeFiles(filesOf({makeVolume(machine, "c.img")}), false);
        QCOMPARE(shownTexts(),
                 QStringList{"Your volume could not be mounted at this time as there are\r\nno suitable "
                             "Murkwell devices free.\r\n\r\nPlease dismount one or more volumes, and try "
                             "again."});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Error);
        QCOMPARE(list->selectedItems().size(), 1);

        QVERIFY(drivercalls::dismount('H'));
        // The dismount went straight to the driver, so the window learns of it by a notice; the
        // test waits for the rebuilt list of one row before it selects again, because the rebuild
        // clears the marker.
        QTRY_COMPARE(list->topLevelItemCount(), 1);
        list->topLevelItem(0)->setSelected(true);
        MessageBoxes::clearAnswered();
        answerBoxes();
        // A device is free now, so the failure can only come from the file that does not exist,
        // and the box is a different one.
        window.MountVolumeFiles(filesOf({machine.root() + "/missing.img"}), false);
        QCOMPARE(shownTexts(), QStringList{"An error occured while trying to mount your volume file"});
        QCOMPARE(list->selectedItems().size(), 1);

        // The password dialog cancelled: nothing at all.
        auto cancelling = ScriptedPasswordDialog::install(passwordFor('K', false), log);
        // The file d.img exists and a device is free, so the mount gets as far as the password
        // dialog, whose cancelling must bring no box at all.
        MessageBoxes::clearAnswered();
        answerBoxes();
        window.MountVolumeFiles(filesOf({makeVolume(machine, "d.img")}), false);
        QVERIFY(MessageBoxes::answered().empty());
        QCOMPARE(list->selectedItems().size(), 1);
    }

    // A volume part-way through re-encryption: no password is asked for it, the box says how
    // to finish it, and the other files mount.
    void aVolumePartWayThroughReencryptionIsNamedAndNotAsked()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('K'), log);
        const std::string partWay = makeVolume(machine, "p.img");
        // The braces set every field to zero, so whatever is not filled in below reads as nothing
        // done yet; the message accordingly says 0 %.
        machine::JournalHeader header{};
        std::memcpy(header.magic, machine::kJournalMagic, sizeof header.magic);
        header.version = 1;
        header.zoneBytes = 1 << 20;
        header.volumeBytes = 1 << 20;
        header.fromAlgorithm = 2; // AES256, one key, to AES128, one key
        header.fromKeys = 1;
        header.toAlgorithm = 3;
        header.toKeys = 1;
        // The header's bytes are written as they lie in memory, to the path that
        // reencryptJournalOf() gives for this volume. That file beside the volume is all that
        // marks it as part-way; p.img itself is as ordinary as the others.
        std::ofstream(machine::reencryptJournalOf(partWay), std::ios::binary)
            .write(reinterpret_cast<const char*>(&header), sizeof header);
        TMurkwellMain_F window;
        window.show();
        answerBoxes();
        window.MountVolumeFiles(filesOf({partWay}), false);
        // The command in the box is built from the journal: algorithm 2 appears as --cipher AES256
        // and algorithm 3 as --new-cipher AES128, each without more because each has one key.
        QCOMPARE(shownTexts(),
                 QStringList{QString::fromStdString("An error occured while trying to mount your volume file\n\n" +
                                                    partWay + " is part-way through re-encryption (0 % done): it "
                                                    "cannot be mounted until that is finished, with: murkwell "
                                                    "reencrypt " + partWay + " --cipher AES256 --new-cipher AES128")});
        QCOMPARE(log.shown, 0);

        MessageBoxes::clearAnswered();
        answerBoxes();
        window.MountVolumeFiles(filesOf({partWay, makeVolume(machine, "q.img")}), false);
        QCOMPARE(shownTexts().size(), 3); // the part-way volume's box, the mount's notice and its warning
        QVERIFY(shownTexts()[1].startsWith("Your Murkwell volume has been mounted as drive: "));
        // Counted over both commands in this test, so the one dialog shown was for q.img; p.img
        // was turned away before a password was asked.
        QCOMPARE(log.shown, 1);
    }

    void ctrlMOpensTheFileDialogAndMountsWhatWasChosen()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('M'), log);
        const std::string first = makeVolume(machine, "one.img");
        const std::string second = makeVolume(machine, "two.img");
        TMurkwellMain_F window;
        window.show();
        auto* open = window.findChild<QFileDialog*>("OpenDialog");
        QVERIFY(open != nullptr);
        QCOMPARE(open->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(open->nameFilters(), QStringList{"All files (*.*) (*)"});
        QVERIFY(open->testOption(QFileDialog::HideNameFilterDetails));

        // Cancelled: nothing happens.
        FileDialogs::setNextFiles({});
        // These answers are queued once for both triggers. The cancelled one shows no box and uses
        // none, so they are still there for the mount that follows.
        answerBoxes();
        window.findChild<QAction*>("miMount")->trigger();
        QVERIFY(MessageBoxes::answered().empty());
        QCOMPARE(log.created, 0);

        FileDialogs::setNextFiles({QString::fromStdString(machine.root() + "/one.img"),
                                   QString::fromStdString(machine.root() + "/two.img")});
        window.findChild<QAction*>("miMount")->trigger();
        QCOMPARE(shownTexts(), (QStringList{"Your Murkwell volumes have been mounted as drives: M:, D:",
                                             noFileSystemWarning("M:, D:")}));
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QCOMPARE(captions(list), (QStringList{"D:", "M:"}));
        // The rows are sorted by letter, so the first file, mounted as M:, is in row 1 and the
        // second, as D:, in row 0. The second column holds the volume's path.
        QCOMPARE(list->topLevelItem(1)->text(1), QString::fromStdString(first));
        QCOMPARE(list->topLevelItem(0)->text(1), QString::fromStdString(second));
    }

    // The program keeps no settings: using its file dialogs leaves nothing in the user's home
    // (Qt's own dialogs would write the folders they saw into QtProject.conf).
    void theFileDialogsLeaveNothingInTheUsersHome()
    {
        {
            TNewVolumeSize_F size;
            size.show();
            auto* save = size.findChild<QFileDialog*>("SaveDialog");
            // No scripted file is queued here, so the click below opens the real dialog and waits
            // in it. This call, due at once, runs inside that wait: it moves the dialog to a
            // folder, which is what Qt would remember, and then closes it.
            QTimer::singleShot(0, save, [save] {
                save->setDirectory(QString::fromStdString(freshHome()));
                QMetaObject::invokeMethod(save, "reject");
            });
            size.findChild<QPushButton*>("pbBrowse")->click();
        }
        // Lets work that was put off when the dialog closed run before the home directory is
        // searched, so that a late write is found too.
        QCoreApplication::processEvents();
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(freshHome()))
            left.push_back(entry.path().string());
        // Shows the first path found when the check fails, which names the culprit; the condition
        // guards front(), which must not be called on an empty vector.
        QVERIFY2(left.empty(), left.empty() ? "" : left.front().c_str());
    }

    // QTest calls this once after the last test, wherever it stands in the class, so the search
    // also covers the tests written below it.
    void cleanupTestCase()
    {
        // The mount dialogs of every test above have come and gone.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(freshHome()))
            left.push_back(entry.path().string());
        QVERIFY2(left.empty(), left.empty() ? "" : left.front().c_str());
    }

    void droppedFilesMountInTheOrderOfTheDrop()
    {
        CorbenixProcess machine;
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('P'), log);
        TMurkwellMain_F window;
        window.show();
        QVERIFY(window.acceptDrops());
        QMimeData data;
        // The web address in the middle is not a local file and must be skipped: two drives are
        // expected from three entries. The z file comes before the y file to show that the order
        // of the drop counts and not that of the names.
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(makeVolume(machine, "z.img"))),
                      QUrl(QStringLiteral("https://example.invalid/v.img")),
                      QUrl::fromLocalFile(QString::fromStdString(makeVolume(machine, "y.img")))});
        // As a drag arrives: entering first, which the window takes, then the drop.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers the event before it returns, so whether it was accepted can be read
        // on the next line.
        QApplication::sendEvent(&window, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        answerBoxes();
        QApplication::sendEvent(&window, &drop);
        QCOMPARE(shownTexts(), (QStringList{"Your Murkwell volumes have been mounted as drives: P:, D:",
                                             noFileSystemWarning("P:, D:")}));
        QVERIFY(drop.isAccepted());
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        // z.img was dropped first and took the scripted letter P, which sorts below D, so it is in
        // row 1.
        QCOMPARE(list->topLevelItem(1)->text(1), QString::fromStdString(machine.root() + "/z.img"));
        QCOMPARE(list->topLevelItem(0)->text(1), QString::fromStdString(machine.root() + "/y.img"));
    }

    void aDropBeforeActivationDoesNothing()
    {
        FakeWin32 fake; // no driver: activation fails
        // Sends the program's win32 calls to the fake while it lives. Declared after the fake, it
        // is destroyed before it, so the calls never lead to an object that is gone.
        win32::ScopedApi scoped(fake);
        ScriptedPasswordDialogLog log;
        auto dialog = ScriptedPasswordDialog::install(passwordFor('P'), log);
        // Queued before the window is made, because the failing activation may already show a box
        // from the constructor, and an unanswered one would block the test.
        answerBoxes();
        TMurkwellMain_F window;
        QVERIFY(!window.activated());
        QVERIFY(!window.acceptDrops());
        // Drops whatever the failed activation showed, so that the empty record at the end speaks
        // of the drop alone.
        MessageBoxes::clearAnswered();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/v.img"))});
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &enter);
        QVERIFY(!enter.isAccepted());
        // The drop is sent even though the drag was refused, to show that the window ignores it by
        // itself and does not rely on never being sent one.
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &drop);
        QCOMPARE(log.created, 0);
        QVERIFY(MessageBoxes::answered().empty());
    }

    void dismountWarnsOfTheBusyDriveAlone()
    {
        CorbenixProcess machine;
        // Mounts through the driver before the window is made, with files named after their
        // letters: E.img, G.img and K.img.
        for (const auto& [device, letter] :
             {std::pair{"\\\\.\\Corbenix0", 'E'}, {"\\\\.\\Corbenix1", 'G'}, {"\\\\.\\Corbenix2", 'K'}})
            QVERIFY(drivercalls::mount(device, makeVolume(machine, std::string(1, letter) + ".img"), letter));
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTest::qWait(200); // the notices of those mounts have rebuilt the list by now
        selectRows(list, {"E:", "G:", "K:"});
        // The open handle is what makes the driver refuse G. The test process holds it itself, and
        // the message must still read as use by no program that can be named.
        win32::HANDLE busy = drivercalls::open("\\\\.\\G:"); // something has G open
        answerBoxes();
        window.findChild<QAction*>("miDismount")->trigger();
        QCOMPARE(shownTexts(), QStringList{"Unable to dismount drive(s): G:\r\nG: it is in use, by no program of this "
                                            "user's that the system names (another user's, or one that reads "
                                            "its plaintext)."});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Warning);
        // E and K went although G, between them in the list, failed: one refusal does not stop the
        // rest of the selection.
        QCOMPARE(captions(list), QStringList{"G:"});

        // The popup's twin runs the same command; nothing selected: only the refresh.
        MessageBoxes::clearAnswered();
        answerBoxes();
        // With nothing selected the command has no drive to try. G is still open and would bring
        // the warning again if it were attempted.
        list->clearSelection();
        window.findChild<QAction*>("pmDismount")->trigger();
        QVERIFY(MessageBoxes::answered().empty());
        // Once the handle is closed the same drive can be dismounted, which shows that the open
        // handle was the only obstacle.
        win32::CloseHandle(busy);
        selectRows(list, {"G:"});
        window.findChild<QAction*>("pmDismount")->trigger();
        QVERIFY(MessageBoxes::answered().empty());
        QCOMPARE(list->topLevelItemCount(), 0);
    }

    void dismountAllNamesWhatStaysMounted()
    {
        CorbenixProcess machine;
        TMurkwellMain_F window;
        window.show();
        answerBoxes();
        // Run first with nothing mounted: an empty list is no error and brings no box.
        window.findChild<QAction*>("miDismountAll")->trigger();
        QVERIFY(MessageBoxes::answered().empty());
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QCOMPARE(list->topLevelItemCount(), 0);

        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "f.img"), 'F'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "j.img"), 'J'));
        // A drive on the CD device is among the three, so the command has to cover both kinds of
        // device.
        QVERIFY(drivercalls::mount("\\\\.\\CorbenixCd0", makeVolume(machine, "l.img"), 'L'));
        win32::HANDLE busy = drivercalls::open("\\\\.\\J:");
        // The three mounts went past the window, so their rows appear only when the driver's
        // notices arrive; the command is run after the list is complete.
        QTRY_COMPARE(list->topLevelItemCount(), 3);
        window.findChild<QAction*>("pmDismountAll")->trigger();
        QCOMPARE(shownTexts(), QStringList{"Unable to dismount drive(s): J:\r\nJ: it is in use, by no program of this "
                                            "user's that the system names (another user's, or one that reads "
                                            "its plaintext)."});
        QCOMPARE(captions(list), QStringList{"J:"});
        // The handle is released before the second run, which then has only J left to dismount and
        // must finish without a word.
        win32::CloseHandle(busy);
        MessageBoxes::clearAnswered();
        answerBoxes();
        window.findChild<QAction*>("miDismountAll")->trigger();
        QVERIFY(MessageBoxes::answered().empty());
        QCOMPARE(list->topLevelItemCount(), 0);
    }

    void exploreOpensTheUpperSelectedDrivesFolder()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "h.img"), 'H'));
        // A drive that holds a file system has its folder here.
        showDrive(machine, 'E');
        showDrive(machine, 'H');
        StandInOpener opener(machine.root() + "/bin");
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTest::qWait(200);
        QCOMPARE(captions(list), (QStringList{"E:", "H:"}));

        answerBoxes();
        list->clearSelection();
        // Emits the signal directly. The command goes by the selection and not by the row the
        // signal carries, so a double click with nothing selected opens nothing.
        emit list->itemDoubleClicked(list->topLevelItem(1), 0); // no selection: nothing
        // The opener is a separate process. Without this pause the empty record would prove only
        // that it had not written yet.
        QTest::qWait(200);
        QVERIFY(opener.opened().isEmpty());

        selectRows(list, {"E:", "H:"});
        // The signal carries the row of H, but E is opened: among several selected drives the
        // upper one counts.
        emit list->itemDoubleClicked(list->topLevelItem(1), 0);
        QTRY_COMPARE(opener.opened(), QString::fromStdString(machine.root() + "/drives/E/\n"));
        QVERIFY(MessageBoxes::answered().empty());
    }

    // A wrong password is not detected: the volume mounts, and no file system is found on it.
    // After the notice the window says so and offers the dismount; with the right password it
    // says nothing more.
    void aMountThatFindsNoFileSystemWarnsAndOffersTheDismount()
    {
        if (!machine::fuseUnavailable().empty())
            QSKIP("FUSE cannot be used on this machine: no file system is looked for");
        CorbenixProcess machine;
        const std::string file = machine.root() + "/photos.vol";
        {
            // Prepares the volume in its own block without a window. When the block ends the
            // script with the right password and the TKestMurkwell are gone, and the drive is
            // dismounted, so the window starts with none.
            ScriptedPasswordDialogLog log;
            auto dialog = ScriptedPasswordDialog::install(::passwordFor('W', "the right password"), log);
            TKestMurkwell kest;
            kest.SetActive(true);
            // The volume is 32 << 20 = 33,554,432 bytes. CreateVolume returns the letter it
            // mounted the volume as, which the format in the next lines needs.
            QCOMPARE(kest.CreateVolume(file, 32 << 20), 'W');
            // The format reads this flag as its signal to stop; it stays false here, so the format
            // runs to its end.
            const std::atomic<bool> cancel{false};
            QVERIFY(win32::formatDrive({'W', win32::FileSystemKind::Ext4, "", true}, nullptr, cancel).ok);
            QVERIFY(kest.DismountDrive('W', false));
        }
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        ScriptedPasswordDialogLog log;
        {
            auto dialog = ScriptedPasswordDialog::install(::passwordFor('W', "the right password"), log);
            answerBoxes();
            window.MountVolumeFiles(filesOf({file}), false);
            // The comparison case: with the right password the file system is found and the notice
            // stands alone. Without it, a warning that always appears would pass this test.
            QCOMPARE(shownTexts(), QStringList{"Your Murkwell volume has been mounted as drive: W:"});
            QVERIFY(drivercalls::dismount('W'));
        }
        auto dialog = ScriptedPasswordDialog::install(::passwordFor('W', "a wrong password"), log);
        MessageBoxes::clearAnswered();
        // One answer for each box, in order: Ok for the notice, then Yes to the offered dismount.
        // answerBoxes() would answer the second with Ok and leave that choice untested.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Yes);
        window.MountVolumeFiles(filesOf({file}), false);
        QCOMPARE(shownTexts(), (QStringList{"Your Murkwell volume has been mounted as drive: W:",
                                             noFileSystemWarning("W:")}));
        QCOMPARE(MessageBoxes::answered()[1].kind, MessageBoxes::Kind::WarningQuestion);
        // The Yes was carried out: the drive has left the list, and with no drive mounted the
        // command to dismount all is disabled.
        QCOMPARE(captions(list), QStringList());
        QVERIFY(!window.findChild<QAction*>("pmDismountAll")->isEnabled());
    }

    // A dismount shows the busy pointer while it works, and what waited to be painted is painted
    // first (a timer due at once runs then, with the pointer busy); after it, the pointer is
    // the window's own again.
    void aDismountShowsTheBusyPointerWhileItWorks()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "busy.img"), 'G'));
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(captions(list), QStringList{"G:"});
        selectRows(list, {"G:"});
        bool busy = false;
        // Due at once, but it can run only when events are handled. Since the test handles none
        // before the dismount, `busy` becomes true only if the command itself lets events through
        // after setting its pointer.
        QTimer::singleShot(0, [&busy] {
            busy = QApplication::overrideCursor() != nullptr && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        });
        answerBoxes();
        window.DismountSelected();
        QVERIFY(busy);
        // No override is left on the application's stack, so the pointer was restored as often as
        // it was set.
        QVERIFY(QApplication::overrideCursor() == nullptr);
        QCOMPARE(captions(list), QStringList());
    }

    // A driver that stops while the window is open empties the list; the window says why, and
    // how to start it, until it answers again.
    void aDriverThatStopsIsSaidInTheStatusLine()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(captions(list), QStringList{"E:"});
        // The line must be empty while the driver answers, so that the message found later is
        // known to come from the stop.
        QVERIFY(window.statusBar()->currentMessage().isEmpty());
        // Ends the service while the drive is still mounted. The window is not told by any call of
        // the test and has to notice by itself, hence the polling below.
        QVERIFY(machine.kill());
        QTRY_COMPARE(captions(list), QStringList());
        QTRY_COMPARE(statusOf(window), QStringLiteral("The Murkwell driver has stopped: its drives are gone. Start it "
                                                      "again with: corbenix start"));
        QVERIFY(machine.start());
        // Only the message goes. The drive was lost with the old service, and nothing here mounts
        // it again.
        QTRY_VERIFY_WITH_TIMEOUT(window.statusBar()->currentMessage().isEmpty(), 10000);
    }

    // Every row says where its drive's files are, with no file manager needed to find them: in
    // its tooltip, and in the status line while it is selected; a raw drive says it shows none.
    void eachRowSaysWhereItsFilesAre()
    {
        if (!machine::fuseUnavailable().empty())
            QSKIP("FUSE cannot be used on this machine: no drive shows its files");
        CorbenixProcess machine;
        const std::string formatted = machine.root() + "/shown.vol";
        // This helper returns the reason of a failure and an empty text on success; comparing with
        // an empty string prints that reason when the test fails.
        QCOMPARE(formattedvolumes::makeVolume(machine, formatted, win32::FileSystemKind::Ext4, "pw", 'E'), std::string());
        QVERIFY(formattedvolumes::mount(formatted, "pw", 'E'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "raw.img"), 'H'));
        const std::string folder = win32::driveFolder('E');
        QVERIFY(!folder.empty());
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(captions(list), (QStringList{"E:", "H:"}));
        // In the words the command-line tool lists them with: one description for both.
        const auto described = [](char letter) {
            return QLatin1Char(letter) + QStringLiteral(": ") +
                   QString::fromStdString(win32::describeDrive(letter, win32::driveContents(letter)).phrase);
        };
        const QString shownText = described('E');
        QVERIFY2(shownText.startsWith(QStringLiteral("E: ext4 (")) &&
                     shownText.endsWith(QStringLiteral(") at ") + QString::fromStdString(folder)),
                 qPrintable(shownText));
        // Both columns carry the tooltip, so it appears whether the pointer rests on the letter or
        // on the path.
        QCOMPARE(list->topLevelItem(0)->toolTip(0), shownText);
        QCOMPARE(list->topLevelItem(0)->toolTip(1), shownText);
        const QString rawText = QStringLiteral("H: no file system recognised: a wrong password or cipher?");
        QCOMPARE(described('H'), rawText);
        QCOMPARE(list->topLevelItem(1)->toolTip(1), rawText);
        selectRows(list, {"E:"});
        QCOMPARE(statusOf(window), shownText);
        selectRows(list, {"H:"});
        QCOMPARE(statusOf(window), rawText);
        // Whether the text fits depends on the machine's fonts, so the mark of a cut is demanded
        // only when the text is wider than the window.
        if (window.statusBar()->fontMetrics().horizontalAdvance(rawText) > window.width())
            QVERIFY2(window.statusBar()->currentMessage().contains(QChar(0x2026)),
                     "a line wider than the window is shown cut, and says so");
        // The text belongs to the selection and leaves with it, instead of still naming the drive
        // last looked at.
        list->clearSelection();
        QVERIFY(window.statusBar()->currentMessage().isEmpty());
        QVERIFY(drivercalls::dismount('E'));
        QVERIFY(drivercalls::dismount('H'));
    }

    // Where drives/E links to the mount the desktop lists, the file manager is shown that.
    void exploreOpensTheMountThatADrivesLinkNames()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        const std::string shown = machine.root() + "/Murkwell/PHOTOS (E)";
        fs::create_directories(shown);
        showDrive(machine, 'E', shown);
        StandInOpener opener(machine.root() + "/bin");
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(captions(list), QStringList{"E:"});
        selectRows(list, {"E:"});
        answerBoxes();
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
        // The target of the link is expected, not drives/E, so the link was resolved before the
        // opener was started.
        QTRY_COMPARE(opener.opened(), QString::fromStdString(shown + "/\n"));
        QVERIFY(MessageBoxes::answered().empty());
    }

    // The opener starts but cannot open the folder (no program for folders): the user is told,
    // and what the opener said stays off the program's own output.
    void exploreThatTheOpenerRefusesSaysSo()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        showDrive(machine, 'E');
        // The script records its argument as usual, complains on standard error and then ends with
        // 3, as an opener does that ran but found nothing to open with.
        StandInOpener opener(machine.root() + "/bin", 3);
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(captions(list), QStringList{"E:"});
        selectRows(list, {"E:"});
        answerBoxes();
        const std::string errors = machine.root() + "/stderr.txt";
        // Descriptor 2 itself is replaced, not a C++ stream, because a started process inherits
        // descriptors. The original is kept and put back before the first comparison: a failing
        // QCOMPARE leaves the function, and standard error would stay redirected.
        const int saved = ::dup(2);
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(file);
        // Compared without waiting: the command knows the opener's exit code when it shows its
        // box, so the script has finished and its record is complete.
        QCOMPARE(opener.opened(), QString::fromStdString(machine.root() + "/drives/E/\n"));
        QCOMPARE(shownTexts(), QStringList{"Error running explorer"});
        std::ifstream said(errors);
        const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        // The script did write its complaint, so an empty file means that the program kept it away
        // from its own standard error.
        QCOMPARE(QString::fromStdString(text), QString());
    }

    void exploreThatCannotStartSaysSo()
    {
        FakeWin32 fake;
        fake.installDriver(true);
        fake.carryVolume("\\\\.\\Corbenix0", 'E', "\\??\\C:\\e.img");
        fake.carryVolume("\\\\.\\Corbenix1", 'G', "\\??\\C:\\g.img");
        win32::ScopedApi scoped(fake);
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        // Both drives are selected, named here in reverse; the order of the rows decides, so the
        // command below must name E.
        selectRows(list, {"G:", "E:"});
        // Forgets the calls made while the window was starting, so that the one WinExec counted
        // below is the double click's.
        fake.clearCalls();
        answerBoxes();
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
        QCOMPARE(fake.callsNamed("WinExec").size(), std::size_t{1});
        // The fake records the arguments as text; "9" is the value of SW_RESTORE on Windows.
        QCOMPARE(fake.callsNamed("WinExec")[0].args, (std::vector<std::string>{"explorer E:\\", "9"}));
        QVERIFY(MessageBoxes::answered().empty());
        // WinExec reports success by a value above 31, so 2 is a failure and must bring the error
        // box.
        fake.setWinExecResult(2);
        emit list->itemDoubleClicked(list->topLevelItem(0), 0);
        QCOMPARE(shownTexts(), QStringList{"Error running explorer"});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Error);
    }

    void theLinuxBackendRefusesADriveWithoutAFolderAndAMissingOpener()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        // Calls the backend directly, without a window. The volume is all zeros and shows no
        // files, so there is no folder to open; 31 is the highest value that means failure.
        QVERIFY(win32::WinExec("explorer E:\\", win32::SW_RESTORE) <= 31); // raw: no folder
        showDrive(machine, 'E');
        // Copied into a string, because the pointer from getenv may no longer be valid once setenv
        // has changed the variable. The folder E was given just above, so the next refusal can
        // only come from the opener not being found.
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", (machine.root() + "/nothing-here").c_str(), 1);
        QVERIFY(win32::WinExec("explorer E:\\", win32::SW_RESTORE) <= 31); // no opener
        ::setenv("PATH", path.c_str(), 1);
        // PATH is back, so sh could be found; the command is refused because it is not the
        // explorer one.
        QVERIFY(win32::WinExec("sh -c true", win32::SW_RESTORE) <= 31); // only the explorer runs
        QVERIFY(drivercalls::dismount('E'));
    }

    void everyRowsIconIsDrawnAtTheListsSize()
    {
        CorbenixProcess machine;
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "d.img"), 'D'));
        // One drive on each kind of device, so that both kinds of icon are measured.
        QVERIFY(drivercalls::mount("\\\\.\\CorbenixCd0", makeVolume(machine, "c.img"), 'E'));
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTest::qWait(200);
        QCOMPARE(list->topLevelItemCount(), 2);
        const QSize size = window.ilDriveIcons().imageSize();
        for (int i = 0; i < 2; ++i) {
            const QIcon icon = list->topLevelItem(i)->icon(0);
            QCOMPARE(icon.availableSizes(), QList<QSize>{size});
            // Drawn over the whole size, not a small picture in a large frame.
            const QImage image = icon.pixmap(size).toImage();
            // Finds the leftmost and rightmost columns with a pixel that is not fully transparent.
            // The starting values make an empty picture fail: at a width of 16, right - left + 1
            // is -1 - 16 + 1 = -16, where at least 12 is wanted.
            int left = size.width(), right = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(image.pixel(x, y)) > 0) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            QVERIFY2(right - left + 1 >= size.width() * 3 / 4, qPrintable(QString("row %1 drawn %2 px wide of %3")
                                                                             .arg(i).arg(right - left + 1).arg(size.width())));
        }
        // Rows of equal height show that neither icon stretches its row.
        QCOMPARE(list->visualItemRect(list->topLevelItem(0)).height(),
                 list->visualItemRect(list->topLevelItem(1)).height());
    }
};

// Written out instead of using QTEST_MAIN, because both variables must be set before the
// application object exists and Qt looks for the user's settings folder, and because the
// application has to be a TMurkwellApplication. QTest's exit code, the number of failed tests, is
// passed on.
int main(int argc, char** argv)
{
    ::setenv("HOME", freshHome().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (freshHome() + "/.config").c_str(), 1);
    TMurkwellApplication app(argc, argv);
    MainWindowCommandsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MainWindowCommandsTest.moc"
