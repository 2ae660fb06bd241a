#include "util/MessageBoxes.h"

#include "util/FramedPlacement.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include <deque>

namespace MessageBoxes {

namespace {

// Room for the icon and the minimise and close buttons of a title bar.
constexpr int kTitleBarButtons = 140;

std::deque<Answer>& pending()
{
    static std::deque<Answer> answers;
    return answers;
}

std::vector<Shown>& record()
{
    static std::vector<Shown> shown;
    return shown;
}

QString applicationTitle()
{
    const QString title = QApplication::applicationDisplayName();
    return title.isEmpty() ? QStringLiteral("MurkwellGUI") : title;
}

QString plainLines(QString text)
{
    // Applied only to a box that is displayed; the record keeps the text as it was passed.
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// A box is at least as wide as its caption with the window manager's buttons beside it: a short
// text would otherwise leave the caption cut ("Infor… tion"). The title bar's font is the
// window manager's; the application's, a third larger, stands in for it.
void widenForCaption(QMessageBox& box, const QString& caption)
{
    QFont title = QApplication::font();
    title.setBold(true);
    const int width = QFontMetrics(title).horizontalAdvance(caption) * 4 / 3 + kTitleBarButtons;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

// Shows one box, or answers it from the seam; returns the answer.
Answer show(QWidget* parent, Kind kind, QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    if (!pending().empty()) {
        const Answer answer = pending().front();
        pending().pop_front();
        record().push_back({kind, caption, text});
        return answer;
    }
    // Centred on its window, or on the screen when that window is not on it yet (the box that
    // says the program cannot start).
    QWidget* owner = parent != nullptr && parent->isVisible() ? parent : nullptr;
    QMessageBox box(icon, caption, plainLines(text), QMessageBox::NoButton, owner);
    widenForCaption(box, caption);
    centreWhenFramed(&box, owner);
    if (kind == Kind::Confirmation || kind == Kind::WarningQuestion) {
        QPushButton* yes = box.addButton(QObject::tr("&Yes"), QMessageBox::YesRole);
        QPushButton* no = box.addButton(QObject::tr("&No"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        box.exec();
        return box.clickedButton() == yes ? Answer::Yes : Answer::No;
    }
    box.addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
    box.exec();
    return Answer::Ok;
}

} // namespace

void ErrorBox(QWidget* parent, const QString& text)
{
    show(parent, Kind::Error, QMessageBox::Critical, QStringLiteral("Error"), text);
}

void WarningBox(QWidget* parent, const QString& text)
{
    show(parent, Kind::Warning, QMessageBox::Warning, QStringLiteral("Warning"), text);
}

bool ConfirmationBox(QWidget* parent, const QString& text)
{
    return show(parent, Kind::Confirmation, QMessageBox::Question, QStringLiteral("Confirm"), text) == Answer::Yes;
}

bool WarningQuestion(QWidget* parent, const QString& text)
{
    return show(parent, Kind::WarningQuestion, QMessageBox::Warning, QStringLiteral("Warning"), text) == Answer::Yes;
}

void NoticeBox(QWidget* parent, const QString& text)
{
    show(parent, Kind::Notice, QMessageBox::NoIcon, applicationTitle(), text);
}

void InformationBox(QWidget* parent, const QString& text)
{
    show(parent, Kind::Information, QMessageBox::Information, QStringLiteral("Information"), text);
}

QString withFullStop(const QString& message)
{
    // Compares character codes: letters and digits come after '.', so "Failed" becomes "Failed.",
    // while a text ending in '.', '!' or ')' stays as it is.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void ExceptionBox(QWidget* parent, const QString& message)
{
    show(parent, Kind::Exception, QMessageBox::Critical, applicationTitle(), withFullStop(message));
}

void setNextAnswer(Answer answer)
{
    // Answers line up: two calls serve the next two boxes, in that order.
    pending().push_back(answer);
}

const std::vector<Shown>& answered()
{
    return record();
}

void clearAnswered()
{
    record().clear();
    // Unused answers go as well, so that they cannot answer a later box.
    pending().clear();
}

} // namespace MessageBoxes
