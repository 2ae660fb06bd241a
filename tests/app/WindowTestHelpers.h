#pragma once

#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ScriptedPasswordDialog.h"
#include "util/MessageBoxes.h"

#include <QStringList>
#include <QTreeWidget>

#include <fstream>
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

// Starts a machine, made with start = false, that has one disk and one CD device, and puts a
// volume on each at G: and H:, so that no device is free.
inline bool startWithEveryDeviceInUse(CorbenixProcess& machine)
{
    std::ofstream(machine.root() + "/registry.reg", std::ios::app)
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\r\n"
           "\"NumberOfDevices\"=dword:00000001\r\n";
    if (!machine.start())
        return false;
    for (const char* name : {"every-a.img", "every-b.img"})
        std::ofstream(machine.root() + "/" + name, std::ios::binary) << std::string(4096, '\0');
    return drivercalls::mount("\\\\.\\Corbenix0", machine.root() + "/every-a.img", 'G') &&
           drivercalls::mount("\\\\.\\CorbenixCd0", machine.root() + "/every-b.img", 'H');
}
