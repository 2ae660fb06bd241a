/*
 * Qt Test slots that check the Brel helpers against real widgets and real files. They cover
 * splitting a typed path into folder and file name, preparing a file dialog, switching controls on
 * and off, and reading the version record carried in an executable. Each slot builds what it needs
 * on its own stack, so the slots share no state and don't depend on their order. The version slots
 * read the running test binary, the program named by CorbenixProcess and a patched temporary copy
 * of the test binary.
 */
#include "CorbenixProcess.h"
#include "dialogs/PasswordBox.h"
#include "util/BrelGeneral.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

class BrelGeneralTest : public QObject
{
    Q_OBJECT

private slots:
    void splitsTypedPaths()
    {
        QTemporaryDir dir;
        const QString existing = dir.path();
        struct Case
        {
            QString path, name, folder;
        };
        // Blanks and tabs around the path are dropped, and the separator stays with the folder:
        // "C:data.vol" splits into "C:" and "data.vol". A path that is itself an existing
        // directory counts wholly as folder, even without a trailing slash, which is why a real
        // temporary directory is needed.
        const Case cases[] = {
            {"  C:\\Volumes\\data.vol ", "data.vol", "C:\\Volumes\\"},
            {"C:data.vol", "data.vol", "C:"},
            {"data.vol", "data.vol", ""},
            {"", "", ""},
            {existing, "", existing},
            {existing + "/", "", existing + "/"},
            {" " + existing + "/x.img\t", "x.img", existing + "/"},
        };
        for (const Case& c : cases) {
            const FileDialogStart start = BrelSplitDialogPath(c.path);
            QCOMPARE(start.fileName, c.name);
            QCOMPARE(start.folder, c.folder);
        }
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        BrelPrepareFileDialog(&dialog, existing + "/vol.img");
        // Both sides are made canonical so that a temporary or home directory reached through a
        // symbolic link still compares equal.
        QCOMPARE(QDir(dialog.directory()).canonicalPath(), QDir(existing).canonicalPath());
        BrelPrepareFileDialog(&dialog, QStringLiteral("data.vol")); // no folder: the home, never "Computer"
        QCOMPARE(QDir(dialog.directory()).canonicalPath(), QDir::home().canonicalPath());
        QLineEdit notADialog;
        BrelPrepareFileDialog(&notADialog, existing); // left alone, and no crash
    }

    void switchesControlsOnAndOff()
    {
        QFrame panel; // a plain frame is a panel
        auto* edit = new QLineEdit(&panel);
        auto* label = new QLabel("x", &panel);
        auto* spin = new QSpinBox(&panel);
        auto* combo = new QComboBox(&panel);
        auto* date = new QDateTimeEdit(&panel);
        const QColor window = QApplication::palette().color(QPalette::Active, QPalette::Base);
        const QColor face = QApplication::palette().color(QPalette::Active, QPalette::Button);
        // On a container the call works on the children and leaves the container itself enabled.
        BrelSetControlEnabled(&panel, false);
        QVERIFY(panel.isEnabled());
        for (QWidget* w : std::initializer_list<QWidget*>{edit, label, spin, combo, date})
            QVERIFY2(!w->isEnabled(), w->metaObject()->className());
        // The label is left out here: only the entry fields are expected to show the button colour
        // as their background.
        for (QWidget* w : std::initializer_list<QWidget*>{edit, spin, combo, date})
            QCOMPARE(w->palette().color(QPalette::Active, QPalette::Base), face);
        BrelSetControlEnabled(&panel, true);
        QVERIFY(edit->isEnabled() && label->isEnabled());
        QCOMPARE(edit->palette().color(QPalette::Active, QPalette::Base), window);

        QTabWidget tabs;
        auto* page = new QWidget;
        auto* inner = new QLineEdit(page);
        // The tab widget owns the page from here on, so the page and the line edit inside it go
        // with it.
        tabs.addTab(page, "p");
        BrelSetControlEnabled(&tabs, false);
        QVERIFY(tabs.isEnabled());
        QVERIFY(!inner->isEnabled());

        PasswordBox box;
        // A PasswordBox is made read-only instead of disabled, so isEnabled() stays true and the
        // background colour shows the state.
        BrelSetControlEnabled(&box, false);
        QVERIFY(box.isEnabled());
        QVERIFY(box.isReadOnly());
        QCOMPARE(box.palette().color(QPalette::Active, QPalette::Base), face);
        BrelSetControlEnabled(&box, true);
        QVERIFY(!box.isReadOnly());
        QCOMPARE(box.palette().color(QPalette::Active, QPalette::Base), window);
    }

    void versionRecords()
    {
        std::int32_t a = -1, b = -1, c = -1, d = -1;
        QVERIFY(BrelGetFileVersion(QString(), a, b, c, d)); // "this executable carries one"
        QCOMPARE(BrelFileVersionText(QString()), QString::asprintf("%d.%.2d.%.2d.%.4d", a, b, c, d));
        QVERIFY(BrelGetFileVersion(QString::fromStdString(CorbenixProcess::corbenixPath()), a, b, c, d));
        // Four sevens make 28, so the sum below shows that a failed read leaves the caller's
        // numbers as they were.
        a = b = c = d = 7;
        QVERIFY(!BrelGetFileVersion("/bin/sh", a, b, c, d)); // "a file of another project has none"
        QCOMPARE(a + b + c + d, 28);
        QVERIFY(!BrelGetFileVersion("/nonexistent/file", a, b, c, d));
        QCOMPARE(BrelFileVersionText("/etc/hostname"), QString());
    }

    void versionTextWidths()
    {
        // A copy of this executable with its record set to the numbers under test.
        QFile self(QCoreApplication::applicationFilePath());
        QVERIFY(self.open(QIODevice::ReadOnly));
        QByteArray image = self.readAll();
        // The magic stands in the record and in the reader's own constant; set both places.
        std::vector<qsizetype> places;
        // The length 8 is given so that the closing zero byte belongs to the pattern. Each search
        // resumes one byte after the last hit, and the loop ends when indexOf returns -1.
        for (qsizetype at = image.indexOf(QByteArray("MWVERS1\0", 8)); at >= 0;
             at = image.indexOf(QByteArray("MWVERS1\0", 8), at + 1))
            places.push_back(at);
        QVERIFY(!places.empty());
        QTemporaryDir dir;
        // Writes the two words straight after the 8-byte magic, at offsets 8 and 12, in every
        // place found. memcpy is used because a place need not be aligned. The image is captured
        // by reference, so each call overwrites the numbers of the call before.
        auto stamped = [&](std::uint32_t ms, std::uint32_t ls) {
            for (qsizetype at : places) {
                std::memcpy(image.data() + at + 8, &ms, 4);
                std::memcpy(image.data() + at + 12, &ls, 4);
            }
            const QString path = dir.filePath("stamped");
            QFile out(path);
            out.open(QIODevice::WriteOnly | QIODevice::Truncate);
            out.write(image);
            // Closed before the reader opens the same path, so that the buffered bytes are in the
            // file.
            out.close();
            return BrelFileVersionText(path);
        };
        // Each word holds two numbers, the first in its high 16 bits: 1 and 2, then 3 and 4. The
        // widths are minimums, so 4 is padded to 0004, while 10000 below keeps its five digits.
        QCOMPARE(stamped((1u << 16) | 2, (3u << 16) | 4), QStringLiteral("1.02.03.0004"));
        QCOMPARE(stamped((10u << 16) | 100, (1000u << 16) | 10000), QStringLiteral("10.100.1000.10000"));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(BrelGeneralTest)
#include "BrelGeneralTest.moc"
