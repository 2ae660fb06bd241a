/*
 * Turns the operating system's bit mask of drives in use into letter lists: bit 0 stands for A, so
 * a mask of 0xC leaves out C and D.
 */
#include "component/DriveLetters.h"

#include "platform/Win32Api.h"

std::string FreeDriveLetters()
{
    const win32::DWORD mask = win32::GetLogicalDrives();
    std::string free;
    for (int i = 0; i < 26; ++i)
        if ((mask & (win32::DWORD{1} << i)) == 0)
            free.push_back(static_cast<char>('A' + i));
    return free;
}

std::string OfferedDriveLetters()
{
    std::string offered;
    for (const char letter : FreeDriveLetters())
        if (letter != 'A' && letter != 'B')
            offered.push_back(letter);
    return offered;
}
