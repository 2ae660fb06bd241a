#pragma once

#include <QString>

#include <vector>

class QWidget;

// The modal boxes through which the program tells the user everything. Texts may hold CR LF
// line breaks. Tests answer the next boxes instead of a person (setNextAnswer): such a box
// is not shown, only recorded.
namespace MessageBoxes {

enum class Kind { Error, Warning, Confirmation, WarningQuestion, Notice, Information, Exception };
enum class Answer { Ok, Yes, No };

void ErrorBox(QWidget* parent, const QString& text);
void WarningBox(QWidget* parent, const QString& text);
// True when the user chose "&Yes" (Enter); false for "&No" (Escape) or closing the box.
bool ConfirmationBox(QWidget* parent, const QString& text);
// A warning that asks: "&Yes" and "&No", true for Yes.
bool WarningQuestion(QWidget* parent, const QString& text);
// Captioned with the application's title.
void NoticeBox(QWidget* parent, const QString& text);
void InformationBox(QWidget* parent, const QString& text);
// What escapes an event handler: the error icon, the application's title, the message with
// a full stop where it ends in a letter, a digit or anything else after '.'.
void ExceptionBox(QWidget* parent, const QString& message);
QString withFullStop(const QString& message);

struct Shown
{
    Kind kind;
    QString caption;
    QString text;
};

// Test seam: the next box gets this answer without being shown.
void setNextAnswer(Answer answer);
// Every box answered through the seam, oldest first.
const std::vector<Shown>& answered();
void clearAnswered();

} // namespace MessageBoxes
