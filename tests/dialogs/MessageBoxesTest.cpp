// The boxes as a person sees them: wide enough for their caption and the title bar's buttons,
// however short their text.
#include "util/MessageBoxes.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Shows a box for real and takes its width as it is on the screen, then closes it.
int widthOfShown(const std::function<void()>& showBox)
{
    int width = -1;
    QTimer::singleShot(0, [&width] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible()) {
                width = box->width();
                box->accept();
            }
    });
    showBox();
    return width;
}

int captionWidth(const QString& caption)
{
    QFont title = QApplication::font();
    title.setBold(true);
    return QFontMetrics(title).horizontalAdvance(caption);
}

} // namespace

class MessageBoxesTest : public QObject
{
    Q_OBJECT

private slots:
    void aShortTextLeavesTheCaptionWhole()
    {
        const struct
        {
            QString caption;
            std::function<void()> show;
        } cases[] = {
            {QStringLiteral("Information"), [] { MessageBoxes::InformationBox(nullptr, QStringLiteral("Done.")); }},
            {QStringLiteral("MurkwellGUI"), [] { MessageBoxes::ExceptionBox(nullptr, QStringLiteral("Oops")); }},
            {QStringLiteral("Warning"), [] { MessageBoxes::WarningBox(nullptr, QStringLiteral("No.")); }},
        };
        for (const auto& c : cases) {
            const int width = widthOfShown(c.show);
            QVERIFY2(width >= captionWidth(c.caption) + 100,
                     qPrintable(QStringLiteral("%1: %2 wide").arg(c.caption).arg(width)));
        }
    }
};

QTEST_MAIN(MessageBoxesTest)
#include "MessageBoxesTest.moc"
