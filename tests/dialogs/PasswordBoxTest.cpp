// The masked password box, driven by the keyboard as a person would.
#include "dialogs/PasswordBox.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

// Turns the box's lines into a QStringList that QCOMPARE can check in one go. The bytes are UTF-8,
// and each line is passed with its size, not as a NUL-terminated string.
QStringList linesOf(const PasswordBox& box)
{
    TStringList l;
    box.lines(l);
    QStringList out;
    for (const auto& line : l)
        out << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    return out;
}

} // namespace

class PasswordBoxTest : public QObject
{
    Q_OBJECT

private slots:
    // One run of keys through a single box, so each step starts from the text and cursor the step
    // before left behind.
    void typedTextEditsAndLineBreaks()
    {
        PasswordBox box;
        box.show();
        QSignalSpy changes(&box, &PasswordBox::textChanged);
        QTest::keyClicks(&box, "secret");
        QCOMPARE(box.text().view(), std::string_view("secret"));
        // One signal for each key typed.
        QCOMPARE(changes.count(), 6);
        // Backspace leaves "secre" with the cursor at its end. Two steps left put it behind the c,
        // and Delete takes the r.
        QTest::keyClick(&box, Qt::Key_Backspace);
        QTest::keyClick(&box, Qt::Key_Left);
        QTest::keyClick(&box, Qt::Key_Left);
        QTest::keyClick(&box, Qt::Key_Delete); // "secre" -> "sece"
        QCOMPARE(box.text().view(), std::string_view("sece"));
        // The cursor is still in front of the last e; without End the break would split the word.
        QTest::keyClick(&box, Qt::Key_End);
        // Return and Enter both insert CR LF, and two in a row make an empty line that counts.
        QTest::keyClick(&box, Qt::Key_Return);
        QTest::keyClicks(&box, "line two");
        QTest::keyClick(&box, Qt::Key_Enter);
        QTest::keyClick(&box, Qt::Key_Return);
        QTest::keyClicks(&box, "4");
        QCOMPARE(box.text().view(), std::string_view("sece\r\nline two\r\n\r\n4"));
        QCOMPARE(linesOf(box), (QStringList{"sece", "line two", "", "4"}));
        QCOMPARE(box.lineCount(), 4);

        // Backspace over a line break takes CR LF together.
        QTest::keyClick(&box, Qt::Key_Backspace);
        // The first Backspace took the 4, and this one takes a single CR LF. The text still ends
        // in a break after "line two", yet the count is 2, not 3.
        QTest::keyClick(&box, Qt::Key_Backspace);
        QCOMPARE(linesOf(box), (QStringList{"sece", "line two"}));
        QCOMPARE(box.lineCount(), 2); // "a final break is no line"

        // With Ctrl, Home goes to the start of the text; the plain Home further down goes only to
        // the start of its line.
        QTest::keyClick(&box, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClicks(&box, ">");
        QTest::keyClick(&box, Qt::Key_Down);
        QTest::keyClick(&box, Qt::Key_Home);
        QTest::keyClicks(&box, "2:");
        QCOMPARE(linesOf(box), (QStringList{">sece", "2:line two"}));
        QTest::keyClick(&box, Qt::Key_Up);
        QTest::keyClick(&box, Qt::Key_End);
        QTest::keyClicks(&box, "!");
        QCOMPARE(linesOf(box), (QStringList{">sece!", "2:line two"}));
    }

    // Typing or pasting puts the new text in place of the selection.
    void selectAllPasteAndSelectionEdits()
    {
        PasswordBox box;
        box.show();
        QTest::keyClicks(&box, "abc");
        QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(&box, "z");
        QCOMPARE(box.text().view(), std::string_view("z"));
        // A lone LF and a CR LF each count as one line break. The cursor stands behind the z, so
        // the first pasted line joins it as "zp1".
        QApplication::clipboard()->setText(QStringLiteral("p1\np2\r\np3"));
        QTest::keyClick(&box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(linesOf(box), (QStringList{"zp1", "p2", "p3"}));
        // The clipboard is shared with the rest of the application, so the test does not leave its
        // text there.
        QApplication::clipboard()->clear();
        // Shift+Left selects; typing replaces the selection.
        QTest::keyClick(&box, Qt::Key_Left, Qt::ShiftModifier);
        // Two steps back from the end select "p3", which the Q then replaces.
        QTest::keyClick(&box, Qt::Key_Left, Qt::ShiftModifier);
        QTest::keyClicks(&box, "Q");
        QCOMPARE(linesOf(box), (QStringList{"zp1", "p2", "Q"}));
        // Copy gives nothing away.
        QApplication::clipboard()->setText(QStringLiteral("unchanged"));
        // Everything is selected first, so that Ctrl+C would have something to copy.
        QTest::keyClick(&box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&box, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("unchanged"));
        QApplication::clipboard()->clear();
    }

    // Covers typing, deleting and line breaks, the three ways a key can change the text.
    void readOnlyTakesNoEdits()
    {
        PasswordBox box;
        box.show();
        box.setText("keep");
        box.setReadOnly(true);
        QTest::keyClicks(&box, "x");
        QTest::keyClick(&box, Qt::Key_Backspace);
        QTest::keyClick(&box, Qt::Key_Return);
        QCOMPARE(box.text().view(), std::string_view("keep"));
        box.setReadOnly(false);
        // The mark lands behind the p: setText left the cursor at the end and the refused keys did
        // not move it.
        QTest::keyClicks(&box, "!");
        QCOMPARE(box.text().view(), std::string_view("keep!"));
    }

    // The text is kept as UTF-8, where ä takes two bytes and € three. The cursor and the deleting
    // keys must move by whole characters, or half a character would be left behind.
    void nonAsciiCharactersAreOneCharacterEach()
    {
        PasswordBox box;
        box.show();
        for (const QString& c : {QStringLiteral("p"), QString::fromUtf8("ä"), QString::fromUtf8("€")}) {
            // The character travels as the text of the event, with no key code, as the box takes
            // its input from that text.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, c);
            QApplication::sendEvent(&box, &press);
        }
        QCOMPARE(box.text().view(), std::string_view("p\xC3\xA4\xE2\x82\xAC"));
        QTest::keyClick(&box, Qt::Key_Backspace);
        QCOMPARE(box.text().view(), std::string_view("p\xC3\xA4"));
        // Steps over both bytes of the ä, so that Delete removes them together.
        QTest::keyClick(&box, Qt::Key_Left);
        QTest::keyClick(&box, Qt::Key_Delete);
        QCOMPARE(box.text().view(), std::string_view("p"));
    }

    void wrappingAndScrollBars()
    {
        PasswordBox box;
        // Small enough that 200 characters fit neither in one row nor, once wrapped, in the
        // height.
        box.resize(120, 53);
        box.show();
        box.setWordWrap(false);
        box.setText(std::string(200, 'w'));
        QVERIFY(box.horizontalScrollBar()->maximum() > 0);
        box.setWordWrap(true);
        // With wrapping on, no row is wider than the view, so there is nothing to scroll sideways.
        QCOMPARE(box.horizontalScrollBar()->maximum(), 0);
        QVERIFY(box.verticalScrollBar()->maximum() > 0); // "wrapped rows need the vertical bar"
        QCOMPARE(box.lineCount(), 1); // "a wrapped line is still one line"
        box.setPasswordChar(QLatin1Char('#'));
        QCOMPARE(box.passwordChar(), QLatin1Char('#'));
    }

    // The six characters include the CR and LF, which are overwritten like the rest, so even the
    // line structure is gone.
    void overwriteWithXKeepsTheLength()
    {
        PasswordBox box;
        box.setText("ab\r\ncd");
        // Taken before the overwrite, to be compared with the address afterwards.
        const char* storage = box.text().data();
        box.overwriteWithX();
        QCOMPARE(box.text().view(), std::string_view("XXXXXX"));
        // Cast to const void* because QCOMPARE compares two const char* as strings, and equal text
        // in a new buffer would pass.
        QCOMPARE(static_cast<const void*>(box.text().data()), static_cast<const void*>(storage)); // in place
        box.clear();
        QCOMPARE(box.text().size(), std::size_t{0});
    }
};

QTEST_MAIN(PasswordBoxTest)
#include "PasswordBoxTest.moc"
