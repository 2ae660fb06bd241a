#pragma once

#include "base/SecureMemory.h"
#include "base/StringList.h"
#include "component/PasswordRules.h"

#include <QString>


class PasswordBox;
class QWidget;

// What both password dialogs do alike with their password lines and their box.
namespace passwordlines {

constexpr int kMultipleKeyCount = passwordrules::kMultipleKeyCount;

// Replaces the list's content by one line of "X" as long as its whole text, empties it,
// then appends the given lines.
void copyTo(const TStringList& passwords, TStringList& list);
// The lines joined by CR LF, no break after the last.
SecureString joined(const TStringList& passwords);
// Every line overwritten with as many "X" as it has, then the list emptied.
void wipe(TStringList& passwords);
// "Passwords entered: 12/64" in multiple-key mode, empty otherwise.
QString countText(const PasswordBox& box, bool multipleKey);

// Reads a key file straight into wiping storage. A file that cannot be read, or of more
// than 1 MiB, gives false and a message for the user; `text` is then left as it was.
bool readKeyFile(const QString& path, SecureString& text, QString& error);
// Asks for a key file and puts its text into the box; the box keeps its content when the
// user cancels or the file cannot be read (an error box says why).
void loadKeyFileInto(QWidget* parent, PasswordBox& box);

} // namespace passwordlines
