// The link label: its colours follow the pointer, and a click runs the form's handler before
// the address is handed to the platform.
#include "util/BrelURLLabel.h"
#include "FakeWin32.h"

#include <QApplication>
#include <QTest>

namespace {

// Sends the event straight to the label, so the test does not depend on where the real pointer is.
// sendEvent returns after the label has handled it, and the colour can be read at once.
void enter(TBrelURLLabel& label)
{
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&label, &event);
}

void leave(TBrelURLLabel& label)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&label, &event);
}

} // namespace

class BrelURLLabelTest : public QObject
{
    Q_OBJECT

private slots:
    // With an empty URL a click still emits clicked but asks the platform for nothing.
    void aNewLabelIsAnUnderlinedBlueLinkToNothing()
    {
        FakeWin32 fake;
        // From here on ShellExecuteA calls land in the fake's record, and no browser is started.
        win32::ScopedApi scoped(fake);
        TBrelURLLabel label;
        label.setText(QStringLiteral("somewhere"));
        label.resize(100, 20);
        label.show();
        QVERIFY(label.font().underline());
        QCOMPARE(label.fontColor(), QColor(0, 0, 255));
        QCOMPARE(label.HoverColor, QColor(255, 0, 0));
        QVERIFY(label.URL.isEmpty());
        int clicks = 0;
        connect(&label, &TBrelURLLabel::clicked, [&] { ++clicks; });
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        QVERIFY(fake.callsNamed("ShellExecuteA").empty());
    }

    // Setting NormalColor only stores it; the label takes it up at the next change of the pointer.
    // The shown colour stays blue after the assignment, turns red on enter, and is the new green
    // only after leave.
    void theColourFollowsThePointerAndStoredColoursWaitForIt()
    {
        TBrelURLLabel label;
        enter(label);
        QCOMPARE(label.fontColor(), QColor(255, 0, 0));
        leave(label);
        QCOMPARE(label.fontColor(), QColor(0, 0, 255));
        label.NormalColor = QColor(0, 128, 0);
        QCOMPARE(label.fontColor(), QColor(0, 0, 255)); // not yet
        enter(label);
        QCOMPARE(label.fontColor(), QColor(255, 0, 0));
        leave(label);
        QCOMPARE(label.fontColor(), QColor(0, 128, 0));
    }

    void aClickRunsTheFormsHandlerThenOpensTheURL()
    {
        FakeWin32 fake;
        win32::ScopedApi scoped(fake);
        QWidget form;
        TBrelURLLabel label(&form);
        label.setText(QStringLiteral("link"));
        label.resize(100, 20);
        // The space, the quotes and the semicolon are there to show that the address is passed on
        // without escaping or cutting.
        label.URL = QStringLiteral("https://murkwell.example.org/a b?c=\"d\";e");
        form.show();
        // The handler stores the number of opens so far. 99 can only remain if it did not run,
        // which keeps that case apart from the expected 0.
        std::size_t openedBeforeHandler = 99;
        connect(&label, &TBrelURLLabel::clicked,
                [&] { openedBeforeHandler = fake.callsNamed("ShellExecuteA").size(); });
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(openedBeforeHandler, std::size_t{0});
        const auto calls = fake.callsNamed("ShellExecuteA");
        QCOMPARE(calls.size(), std::size_t{1});
        // The address must arrive as one argument, exactly as it was assigned.
        QCOMPARE(calls[0].args, (std::vector<std::string>{
                                    "open", "https://murkwell.example.org/a b?c=\"d\";e", "", "", "5"}));
    }
};

QTEST_MAIN(BrelURLLabelTest)
#include "BrelURLLabelTest.moc"
