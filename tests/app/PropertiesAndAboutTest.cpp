// The properties dialogs of the selected drives and the About box, against a real service.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ModalDialogs.h"
#include "app/About_U.h"
#include "app/MurkwellApplication.h"
#include "app/MurkwellMain.h"
#include "app/MurkwellVolProperties.h"
#include "component/KestMurkwell_U.h"
#include "util/BrelVersionRecord.h"
#include "util/BrelURLLabel.h"
#include "util/MessageBoxes.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <QTreeWidget>

#include <fstream>

namespace {

// The file holds 512 * 8 = 4096 zero bytes, eight whole sectors. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before the path is handed to a
// mount.
std::string makeVolume(const CorbenixProcess& machine, const std::string& name)
{
    const std::string path = machine.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(512 * 8, '\0');
    return path;
}

// Holds copies of the field texts, since the dialog is closed before the test compares them. It is
// filled by position, so the order of the members must match the push_back in
// readPropertiesDialogs.
struct PropertiesSeen
{
    QString drive, file, mountedFor, user, kernel;
};

// Reads each properties dialog as it comes up, then closes it with OK.
void readPropertiesDialogs(std::vector<PropertiesSeen>& seen, int count)
{
    // Each call waits for one dialog, and the handler sets up the next wait itself. With count 2,
    // the first dialog leaves seen at 1 and waits again; the second makes it 2 and the chain ends.
    // The handler keeps a reference to seen, which must outlive the last dialog.
    whenShown<TMurkwellVolProperties_F>([&seen, count](TMurkwellVolProperties_F* d) {
        auto text = [d](const char* name) { return d->findChild<QLineEdit*>(name)->text(); };
        seen.push_back({text("edDrive"), text("edVolumeFile"), text("edReadOnly"), text("edUserDevice"),
                        text("edKernelDevice")});
        d->findChild<QPushButton*>("pbOK")->click();
        if (static_cast<int>(seen.size()) < count)
            readPropertiesDialogs(seen, count);
    });
}

} // namespace

// Each test starts a CorbenixProcess of its own, so no mounted drive carries over to the next. The
// class is declared in a .cpp file, so its Q_OBJECT needs the .moc include at the end.
class PropertiesAndAboutTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs this before each test function. The answered boxes outlive a single test, and the
    // checks below count them from zero.
    void init() { MessageBoxes::clearAnswered(); }

    void propertiesComeForEachSelectedDriveTopDown()
    {
        CorbenixProcess machine;
        // G is mounted before E, so the order of mounting cannot produce the E, G order expected
        // below.
        QVERIFY(
            drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "g.img"), 'G', -1, /*readOnly=*/true));
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "e.img"), 'E'));
        TMurkwellMain_F window;
        window.show();
        auto* list = window.findChild<QTreeWidget*>("lvDrives");
        // Runs the event loop for 200 ms before the rows are counted.
        QTest::qWait(200);
        QCOMPARE(list->topLevelItemCount(), 2);
        window.findChild<QAction*>("miProperties")->trigger(); // nothing selected: nothing
        list->topLevelItem(0)->setSelected(true);
        list->topLevelItem(1)->setSelected(true);
        std::vector<PropertiesSeen> seen;
        // Must come before the trigger: the count is checked straight after it, so both dialogs
        // have to be read and closed while the trigger runs.
        readPropertiesDialogs(seen, 2);
        window.findChild<QAction*>("pmProperties")->trigger();
        QCOMPARE(seen.size(), std::size_t{2});
        QCOMPARE(seen[0].drive, QStringLiteral("E:"));
        QCOMPARE(seen[0].file, QString::fromStdString(machine.root() + "/e.img"));
        QCOMPARE(seen[0].mountedFor, QStringLiteral("Read/write"));
        QCOMPARE(seen[0].user, QStringLiteral("\\\\.\\Corbenix0"));
        QCOMPARE(seen[0].kernel, QStringLiteral("\\Device\\Corbenix\\Corbenix0"));
        QCOMPARE(seen[1].drive, QStringLiteral("G:"));
        QCOMPARE(seen[1].mountedFor, QStringLiteral("Readonly"));
        // Covers the trigger with nothing selected as well: it passes without a message.
        QVERIFY(MessageBoxes::answered().empty());
    }

    // Nothing is ever mounted at K here, so the lookup fails as it would for a drive that has just
    // gone.
    void aDriveGoneSinceTheRefreshIsUnknown()
    {
        CorbenixProcess machine;
        TKestMurkwell kest;
        kest.SetActive(true);
        TMurkwellVolProperties_F d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Murkwell Volume Properties"));
        QCOMPARE(d.height(), 142);
        QVERIFY(d.width() >= 340); // wider only where this system's font needs it
        for (const char* label : {"Label22", "Label5", "Label15", "Label7", "Label6"}) {
            auto* l = d.findChild<QLabel*>(label);
            // Each label must end left of the column of fields and be at least as wide as its text
            // asks for, so that nothing is covered or cut off.
            QVERIFY2(l->geometry().right() < d.findChild<QLineEdit*>("edDrive")->x() &&
                         l->width() >= l->sizeHint().width(),
                     label);
        }
        d.DriveLetter = 'K';
        d.VolumeControl = &kest;
        // Queued before show(), because the notice comes up while the dialog is being shown. One
        // notice stands for all four unknown fields.
        MessageBoxes::setNextAnswer(MessageBoxes::Answer::Ok);
        d.show();
        QCOMPARE(MessageBoxes::answered().size(), std::size_t{1});
        QCOMPARE(MessageBoxes::answered()[0].kind, MessageBoxes::Kind::Notice);
        QCOMPARE(MessageBoxes::answered()[0].text,
                 QStringLiteral("Unable to get drive properties for drive K:"));
        QCOMPARE(d.findChild<QLineEdit*>("edDrive")->text(), QStringLiteral("K:"));
        for (const char* name : {"edVolumeFile", "edReadOnly", "edUserDevice", "edKernelDevice"}) {
            auto* field = d.findChild<QLineEdit*>(name);
            QCOMPARE(field->text(), QStringLiteral("<Unknown>"));
            QVERIFY(field->isReadOnly() && !field->hasFrame());
            QCOMPARE(field->palette().color(QPalette::Base), field->palette().color(QPalette::Button));
        }
        QVERIFY(d.isVisible()); // it stays open with the unknown values
        // The keyboard order as designed.
        QStringList order;
        QWidget* w = d.findChild<QPushButton*>("pbOK");
        while (order.size() < 6) {
            // The chain also holds widgets that Tab skips, such as labels. The policy is tested as
            // a bit because StrongFocus, 11, contains TabFocus, 1. The chain is a ring, so with
            // fewer than six stops names would repeat and the comparison would fail.
            if ((w->focusPolicy() & Qt::TabFocus) != 0)
                order << w->objectName();
            w = w->nextInFocusChain();
        }
        QCOMPARE(order, (QStringList{"pbOK", "edDrive", "edUserDevice", "edVolumeFile", "edReadOnly",
                                     "edKernelDevice"}));
        QVERIFY(d.findChild<QPushButton*>("pbOK")->isDefault());
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(!d.isVisible());
    }

    void aboutShowsVersionsAndCentresTheDriverLine()
    {
        CorbenixProcess machine;
        TKestMurkwell kest;
        kest.SetActive(true);
        {
            // This block ends before the volume is mounted, so the first About box, with its empty
            // driver line, is gone by then.
            TAbout_F about;
            about.VolumeControl = &kest;
            QCOMPARE(about.windowTitle(), QStringLiteral("About MurkwellGUI"));
            QCOMPARE(about.size(), QSize(319, 228));
            about.show();
            QCOMPARE(about.findChild<QLabel*>("lblAppID")->text(),
                     QStringLiteral("v") + BrelFileVersionText(QString()) + QStringLiteral(" BETA 1"));
            // Pins the number itself; the comparison above would also pass if the function
            // returned a wrong version to both sides.
            QVERIFY(about.findChild<QLabel*>("lblAppID")->text().startsWith(QStringLiteral("v0.01.00.0000")));
            QVERIFY(about.findChild<QLabel*>("lblMurkwellVersion")->text().isEmpty()); // no volume mounted
            QVERIFY(about.findChild<QLabel*>("lblBeta")->isVisible());
            // The credit lines and the links over the large BETA can be read: what shows
            // behind their text is never near to full red.
            const QImage drawn = about.grab().toImage();
            for (const char* over : {"Label4", "BrelURLLabel1", "Label5", "BrelURLLabel2"}) {
                const QRect area = about.findChild<QWidget*>(over)->geometry();
                int reddest = 0;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x) {
                        // The grabbed image may have more pixels than the widget has units. At a
                        // scale of 2 it is 638 wide for 319, so x = 100 reads pixel 200.
                        const QRgb p = drawn.pixel(x * drawn.width() / about.width(), y * drawn.height() / about.height());
                        // Red minus green gives 255 for full red and 0 for white, grey or black,
                        // so plain text does not count as red.
                        reddest = std::max(reddest, qRed(p) - qGreen(p));
                    }
                QVERIFY2(reddest < 128, qPrintable(QStringLiteral("%1: red %2 over it").arg(over).arg(reddest)));
            }
            const QImage icon = about.findChild<QLabel*>("Image1")->pixmap().toImage();
            QVERIFY(!icon.isNull());
            QVERIFY(qAlpha(icon.pixel(16, 16)) > 0); // drawn, not an empty pixmap
            QVERIFY(about.findChild<QLabel*>("Label2")->font().bold());
            QCOMPARE(about.findChild<QLabel*>("Label2")->font().pixelSize(), 16);
            for (const char* link : {"BrelURLLabel1", "BrelURLLabel2"}) {
                auto* label = about.findChild<TBrelURLLabel*>(link);
                QVERIFY(!label->URL.isEmpty());
                QCOMPARE(label->text(), label->URL);
            }
            QVERIFY(about.findChild<QPushButton*>("pbOK")->isDefault());
        }
        QVERIFY(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "a.img"), 'F'));
        TAbout_F about;
        about.VolumeControl = &kest;
        // Set before show(). Without a record the number is empty, which leaves "v" followed
        // directly by " BETA 1".
        about.VersionSource = QStringLiteral("/bin/sh"); // a file with no version record
        about.show();
        QCOMPARE(about.findChild<QLabel*>("lblAppID")->text(), QStringLiteral("v BETA 1"));
        auto* driver = about.findChild<QLabel*>("lblMurkwellVersion");
        QCOMPARE(driver->text(), QStringLiteral("Murkwell version installed: v1.0"));
        // The position depends on the width of the text just set: a label 200 wide in a frame of
        // 319 starts at 59, rounded down.
        QCOMPARE(driver->x(), (about.frameGeometry().width() - driver->width()) / 2);
        QTest::keyClick(&about, Qt::Key_Escape);
        // QDialog by itself rejects on Esc, so Accepted shows that this box handles the key
        // differently.
        QCOMPARE(about.result(), int(QDialog::Accepted)); // Esc is the OK button
    }

    void aboutFromTheHelpMenu()
    {
        CorbenixProcess machine;
        TMurkwellMain_F window;
        window.show();
        bool seen = false;
        // Set up before the menu action, so that the box is closed from inside and the trigger can
        // return.
        whenShown<TAbout_F>([&seen](TAbout_F* about) {
            seen = true;
            about->findChild<QPushButton*>("pbOK")->click();
        });
        window.findChild<QAction*>("About1")->trigger();
        QVERIFY(seen);
        QVERIFY(!window.windowIcon().isNull());
    }
};

// A main of its own, because the windows need a TMurkwellApplication, built before the test
// object. The exit code is the number of failed tests, 0 when all pass.
int main(int argc, char** argv)
{
    TMurkwellApplication app(argc, argv);
    PropertiesAndAboutTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "PropertiesAndAboutTest.moc"
