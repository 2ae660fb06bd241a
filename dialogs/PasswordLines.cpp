/*
 * Carries password lines between lists, a box and key files, filling a list's old text with "X"
 * before it is let go. loadKeyFileInto runs the whole key file path: dialog, readKeyFile, then the
 * box, ending early when a step yields nothing.
 */
#include "dialogs/PasswordLines.h"

#include "component/PasswordRules.h"
#include "dialogs/PasswordBox.h"
#include "util/FileDialogs.h"
#include "util/MessageBoxes.h"

#include <QFileDialog>

namespace passwordlines {

void copyTo(const TStringList& passwords, TStringList& list)
{
    // Measured before Clear, since the filler line needs the old length. The two lists must be
    // different objects: `list` is emptied before `passwords` is read.
    const std::size_t length = list.Text().size();
    list.Clear();
    list.Add(SecureString(length, 'X').view());
    list.Clear();
    for (const SecureString& line : passwords)
        list.Add(line.view());
}

SecureString joined(const TStringList& passwords)
{
    return passwords.Joined();
}

void wipe(TStringList& passwords)
{
    // Overwriting comes first: once cleared, the list has no lines left to reach.
    passwords.Overwrite('X');
    passwords.Clear();
}

QString countText(const PasswordBox& box, bool multipleKey)
{
    if (!multipleKey)
        return QString();
    return QStringLiteral("Passwords entered: %1/%2").arg(box.lineCount()).arg(kMultipleKeyCount);
}

bool readKeyFile(const QString& path, SecureString& text, QString& error)
{
    std::string why;
    if (passwordrules::ReadKeyFile(QFile::encodeName(path).toStdString(), text, why))
        return true;
    error = QString::fromLocal8Bit(why.c_str());
    return false;
}

namespace {

QString askForKeyFile(QWidget* parent)
{
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("OpenKeyfileDlg"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setSizeGripEnabled(true);
    const QStringList chosen = FileDialogs::choose(dialog);
    // An empty path stands for a cancelled dialog; ExistingFile allows one file, so the first is
    // the whole choice.
    return chosen.isEmpty() ? QString() : chosen.constFirst();
}

} // namespace

void loadKeyFileInto(QWidget* parent, PasswordBox& box)
{
    const QString path = askForKeyFile(parent);
    if (path.isEmpty())
        return;
    SecureString text;
    QString error;
    if (!readKeyFile(path, text, error)) {
        MessageBoxes::ErrorBox(parent, error);
        return;
    }
    box.takeText(text);
}

} // namespace passwordlines
