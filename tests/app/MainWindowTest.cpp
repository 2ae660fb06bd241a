// The main window against the scriptable platform and against a real driver service.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FakeWin32.h"
#include "app/MurkwellApplication.h"
#include "app/MurkwellMain.h"
#include "util/MessageBoxes.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes a file of 4096 zero bytes (eight blocks of 512) below the machine's root and returns its
// path. The stream is a temporary, so it is flushed and closed at the end of its statement, before
// a caller can hand the path to a mount.
std::string makeVolume(const CorbenixProcess& machine, const std::string& name)
{
    const std::string path = machine.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(512 * 8, '\0');
    return path;
}

// Reads the cells from the top row down, so one comparison against a QStringList checks row count,
// order and text together.
QStringList column(QTreeWidget* list, int c)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(c);
    return out;
}

// Throws out of event() for QEvent::User only. Other event types take the normal QObject path, so
// the object can live in a running application without raising anything by accident.
class ThrowsOnEvent : public QObject
{
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw std::runtime_error("Volume file vanished");
        return QObject::event(e);
    }
};

// What `run` prints on standard error.
template <class Run>
std::string stderrOf(Run run)
{
    // Text already buffered must leave for the old destination first, or it would be counted as
    // output of `run`.
    std::fflush(stderr);
    // mkstemp overwrites the X's in place, so this has to be a writable array. The finished name
    // serves again below for reading and unlinking.
    char name[] = "/tmp/main-window-stderr-XXXXXX";
    const int file = ::mkstemp(name);
    // Keeps a second handle on the real standard error. The swap is made on descriptor 2 itself,
    // so it catches output from C stdio and C++ streams alike.
    const int saved = ::dup(2);
    ::dup2(file, 2);
    run();
    // Anything still buffered has to reach the temporary file before descriptor 2 is switched
    // back; otherwise it would show up on the real standard error and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Opening by name gives a read position of its own at the start of the file. `file` shares its
    // offset with the redirected descriptor and stands behind the last byte written.
    std::ifstream in(name);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::close(file);
    ::unlink(name);
    return said;
}

} // namespace

// QtTest runs each private slot as a test, apart from init(). A test picks its driver by what it
// declares first: a FakeWin32 put in place by ScopedApi, or a CorbenixProcess. The window is
// declared after these, so it is destroyed while its driver still exists.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function. The record of answered boxes is shared by all
    // tests, and the counts checked below hold only if it starts out empty.
    void init() { MessageBoxes::clearAnswered(); }

    void activationFailureShowsOneBoxAndEnds()
    {
        FakeWin32 fake; // no driver installed
        win32::ScopedApi scoped(fake);
        // The answer has to be waiting before the call, since the box comes up inside
        // runMurkwellGUI and no one is there to press a button.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        // The cast relies on main() having created the application as a TMurkwellApplication.
        auto& app = *static_cast<TMurkwellApplication*>(QApplication::instance());
        int ended = 0;
        const std::string said = stderrOf([&] { ended = runMurkwellGUI(app); });
        QCOMPARE(ended, 1);
        // Whoever started it from a terminal is told there how to start the driver.
        QCOMPARE(QString::fromStdString(said),
                 QStringLiteral("MurkwellGUI: the Murkwell driver service is not installed; install and start it with: "
                                "corbenix install && corbenix start\n"));
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{1});
        const auto& box = MessageBoxes::answered()[0];
        QCOMPARE(box.kind, MessageBoxes::Kind::Error);
        QCOMPARE(box.caption, QStringLiteral("Error"));
        QCOMPARE(box.text, QStringLiteral("Unable to initialize support for Murkwell.\r\n\r\nPlease ensure that Murkwell "
                                          "is installed; if you have only\r\njust installed Murkwell, please reboot and "
                                          "try again."));
        QVERIFY(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));

        fake.installDriver(false); // installed, service stopped: the same
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        // The optional lets the window be constructed inside the lambda, while standard error is
        // captured, and still be alive afterwards to be asked whether it activated.
        std::optional<TMurkwellMain_F> window;
        QCOMPARE(QString::fromStdString(stderrOf([&] { window.emplace(); })),
                 QStringLiteral("MurkwellGUI: the Murkwell driver service is not running; start it with: corbenix "
                                "start\n"));
        QVERIFY(!window->activated());
        // The count runs on within one test: one box from runMurkwellGUI and one from the window
        // constructed directly.
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{2});
    }

    void menusCarryTheirCaptionsAndShortcuts()
    {
        FakeWin32 fake;
        fake.installDriver(true);
        win32::ScopedApi scoped(fake);
        TMurkwellMain_F window;
        QVERIFY(window.activated());
        QCOMPARE(window.windowTitle(), QStringLiteral("MurkwellGUI"));
        QCOMPARE(window.minimumSize(), QSize(300, 150));
        struct Item
        {
            const char* name;
            const char* caption;
            const char* shortcut;
        };
        const Item items[] = {
            {"miCreate", "&Create...", ""},           {"miMount", "&Mount...", "Ctrl+M"},
            {"miDismount", "&Dismount", "Ctrl+D"},    {"miDismountAll", "Dismount &all", ""},
            {"miExit", "E&xit", ""},                  {"miProperties", "Properties...", ""},
            {"miRefresh", "&Refresh", "F5"},          {"About1", "About MurkwellGUI...", ""},
            {"pmDismount", "&Dismount", ""},          {"pmDismountAll", "Dismount &all", ""},
            {"pmProperties", "&Properties", ""},
        };
        // Actions are looked up by object name, so renaming one breaks this test even if the menu
        // looks the same. The null check comes first because a failed QVERIFY2 leaves the function
        // before the pointer is used.
        for (const Item& item : items) {
            auto* action = window.findChild<QAction*>(item.name);
            QVERIFY2(action != nullptr, item.name);
            QCOMPARE(action->text(), QString::fromUtf8(item.caption));
            QCOMPARE(action->shortcut().toString(), QString::fromUtf8(item.shortcut));
        }
        for (const char* separator : {"N1", "N2", "N3"})
            QVERIFY2(window.findChild<QAction*>(separator) != nullptr && window.findChild<QAction*>(separator)->isSeparator(),
                     separator);
        QCOMPARE(window.findChild<QMenu*>("File1")->title(), QStringLiteral("&File"));
        QCOMPARE(window.findChild<QMenu*>("View1")->title(), QStringLiteral("&View"));
        QCOMPARE(window.findChild<QMenu*>("Help1")->title(), QStringLiteral("&Help"));
    }

    void listsWhatTheDriverServesInLetterOrder()
    {
        CorbenixProcess machine;
        // Mounted in the order K, F, E, so that listing the volumes as they were mounted cannot
        // pass for letter order.
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix2", makeVolume(machine, "k.img"), 'K'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "f.img"), 'F'));
        QVERIFY(drivercalls::mount("\\\\.\\CorbenixCd0", makeVolume(machine, "e.img"), 'E'));
        TMurkwellMain_F window;
        QVERIFY(window.activated());
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        // The five spaces before the letter are part of the cell text and must match exactly.
        QCOMPARE(column(list, 0), (QStringList{"     E:", "     F:", "     K:"}));
        QCOMPARE(column(list, 1), (QStringList{QString::fromStdString(machine.root() + "/e.img"),
                                               QString::fromStdString(machine.root() + "/f.img"),
                                               QString::fromStdString(machine.root() + "/k.img")}));
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("Drive"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("Volume"));
        QVERIFY(list->selectedItems().isEmpty());
        QCOMPARE(window.ilDriveIcons().count(), 3);
        QVERIFY(window.ilDriveIcons().imageSize().width() >= 16);
        for (int i = 0; i < 3; ++i)
            QVERIFY(!list->topLevelItem(i)->icon(0).isNull());

        // Selecting, then refreshing: the new rows are not selected.
        list->topLevelItem(1)->setSelected(true);
        window.findChild<QAction*>("miRefresh")->trigger();
        QVERIFY(list->selectedItems().isEmpty());
    }

    void enablingFollowsTheSelection()
    {
        CorbenixProcess machine;
        TMurkwellMain_F window;
        window.show();
        // Looks the action up again on each call, so it reports the state at that moment.
        auto enabled = [&](const char* name) { return window.findChild<QAction*>(name)->isEnabled(); };
        // With no volume mounted, even the two "dismount all" actions are off.
        for (const char* name : {"miDismount", "pmDismount", "miProperties", "pmProperties", "miDismountAll", "pmDismountAll"})
            QVERIFY2(!enabled(name), name);
        QVERIFY(enabled("miMount") && enabled("miCreate") && enabled("miRefresh") && enabled("miExit"));

        // These mounts happen after the window is open, and nothing here asks it to refresh.
        // QTRY_COMPARE below keeps the event loop running until the rows appear.
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "a.img"), 'G'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "b.img"), 'H'));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix2", makeVolume(machine, "c.img"), 'J'));
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QTRY_COMPARE(list->topLevelItemCount(), 3);
        // Let the notices of those mounts settle: a refresh after the selection below would
        // clear it, as any refresh does.
        QTest::qWait(300);
        for (const char* name : {"miDismount", "pmDismount", "miProperties", "pmProperties"})
            QVERIFY2(!enabled(name), name);
        // "Dismount all" depends on there being volumes, not on a selection: three rows and none
        // selected is enough.
        QVERIFY(enabled("miDismountAll") && enabled("pmDismountAll"));

        list->topLevelItem(1)->setSelected(true);
        for (const char* name : {"miDismount", "pmDismount", "miProperties", "pmProperties", "miDismountAll"})
            QVERIFY2(enabled(name), name);
        list->topLevelItem(2)->setSelected(true);
        QVERIFY(enabled("miDismount") && enabled("miProperties"));
        list->clearSelection();
        QVERIFY(!enabled("miDismount") && !enabled("pmProperties") && enabled("pmDismountAll"));
    }

    void aMountByAnotherProgramShowsUpByItself()
    {
        CorbenixProcess machine;
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QCOMPARE(list->topLevelItemCount(), 0);
        const std::string file = makeVolume(machine, "other.img");
        // The mount has to come from another process, so a child makes it and passes the result
        // back as its exit status. It ends with _exit to skip the exit handlers and stdio flushing
        // it inherited from the test program.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(drivercalls::mount("\\\\.\\Corbenix3", file, 'Q') ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(WEXITSTATUS(status), 0);
        QTRY_COMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("     Q:"));
        QVERIFY(drivercalls::dismount('Q'));
        QTRY_COMPARE(list->topLevelItemCount(), 0);
    }

    void shrinkingKeepsTheDriveColumn()
    {
        FakeWin32 fake;
        fake.installDriver(true);
        // The volume is there before the window is constructed, so the list has a row from the
        // start.
        fake.carryVolume("\\\\.\\Corbenix0", 'E', "\\??\\C:\\e.img");
        win32::ScopedApi scoped(fake);
        TMurkwellMain_F window;
        window.resize(334, 206);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QCOMPARE(list->columnWidth(0), 100);
        const int image = window.ilDriveIcons().imageSize().width();
        // The volume column takes what the drive column and one icon width leave. With a viewport
        // of 330 and icons 16 wide, that would be 330 - 100 - 16 = 214.
        QCOMPARE(list->columnWidth(1), list->viewport()->width() - 100 - image);
        const int before = list->columnWidth(1);
        window.resize(300, 150);
        // A window system may apply a resize later, so the size is polled before the columns are
        // measured. 300 by 150 is also the window's minimum size.
        QTRY_COMPARE(window.size(), QSize(300, 150));
        QCOMPARE(list->columnWidth(0), 100);
        QCOMPARE(list->columnWidth(1), list->viewport()->width() - 100 - image);
        QVERIFY(list->columnWidth(1) < before);
        // A column the user dragged wider stays so; the volume column gives way.
        list->header()->resizeSection(0, 140);
        window.resize(320, 160);
        QTRY_COMPARE(list->columnWidth(1), list->viewport()->width() - 140 - image);
    }

    void refreshCommandRereadsTheDriver()
    {
        FakeWin32 fake;
        fake.installDriver(true);
        fake.carryVolume("\\\\.\\Corbenix0", 'E', "\\??\\C:\\e.img");
        win32::ScopedApi scoped(fake);
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        QCOMPARE(list->topLevelItemCount(), 1);
        fake.carryVolume("\\\\.\\CorbenixCd2", 'D', "\\??\\UNC\\srv\\share\\d.img");
        // Qt delivers a shortcut only in an active window, so F5 would be lost without this wait.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_F5);
        QCOMPARE(column(list, 1), (QStringList{"\\\\srv\\share\\d.img", "C:\\e.img"}));
    }

    void anEscapedExceptionIsShownAndTheProgramGoesOn()
    {
        ThrowsOnEvent target;
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        QEvent event(QEvent::User);
        // sendEvent delivers synchronously, so the box has been raised and answered by the time it
        // returns.
        QApplication::sendEvent(&target, &event);
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{1});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Exception);
        QCOMPARE(MessageBoxes::answered()[0].caption, QStringLiteral("MurkwellGUI"));
        // The exception's text has no full stop; the box adds one, by the rule checked in
        // fullStopRule.
        QCOMPARE(MessageBoxes::answered()[0].text, QStringLiteral("Volume file vanished."));
        // And the next event is delivered as usual.
        QEvent other(QEvent::User);
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        QApplication::sendEvent(&target, &other);
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{2});
    }

    // Pins down which endings gain a full stop: a letter, a digit and a question mark do, so
    // "Why?" becomes "Why?.". A full stop, an exclamation mark and a closing parenthesis stay as
    // they are, and so does empty text.
    void fullStopRule()
    {
        QCOMPARE(MessageBoxes::withFullStop("Disk full"), QStringLiteral("Disk full."));
        QCOMPARE(MessageBoxes::withFullStop("code 7"), QStringLiteral("code 7."));
        QCOMPARE(MessageBoxes::withFullStop("Done."), QStringLiteral("Done."));
        QCOMPARE(MessageBoxes::withFullStop("Why?"), QStringLiteral("Why?."));
        QCOMPARE(MessageBoxes::withFullStop("Stop!"), QStringLiteral("Stop!"));
        QCOMPARE(MessageBoxes::withFullStop("(x)"), QStringLiteral("(x)"));
        QCOMPARE(MessageBoxes::withFullStop(""), QString());
    }
};

int main(int argc, char** argv)
{
    // Must exist before any test creates a widget, and has to be this class because the tests cast
    // the application instance to it.
    TMurkwellApplication app(argc, argv);
    MainWindowTest test;
    // qExec returns nonzero when a test fails, which makes it the exit status of the program.
    return QTest::qExec(&test, argc, argv);
}

#include "MainWindowTest.moc"
