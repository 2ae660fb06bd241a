#pragma once

#include "ScriptedPasswordDialog.h"
#include "util/MessageBoxes.h"

#include <QStringList>
#include <QTreeWidget>

#include <string_view>

// What the window's tests look at alike.

// The texts of the boxes answered through the seam, oldest first.
inline QStringList shownTexts()
{
    QStringList out;
    for (const auto& box : MessageBoxes::answered())
        out << box.text;
    return out;
}

// The drive column of the list, top down.
inline QStringList captions(QTreeWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0).trimmed();
    return out;
}

// A password dialog that answers OK (or Cancel) with this letter and password.
inline ScriptedPasswordDialog::Script passwordFor(char letter, std::string_view password, bool ok = true)
{
    ScriptedPasswordDialog::Script script;
    script.ok = ok;
    script.driveLetter = letter;
    script.text = SecureString(password);
    return script;
}
