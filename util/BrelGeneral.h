#pragma once

#include <QString>

#include <cstdint>

class QObject;
class QWidget;

// Small routines the dialogs share.

// Points a file dialog at a path a user typed: the file name and the folder it starts in.
// Any other object is left as it is.
void BrelPrepareFileDialog(QObject* dialog, const QString& path);

// The file name and starting folder BrelPrepareFileDialog would give a dialog.
struct FileDialogStart
{
    QString fileName;
    QString folder;
};
FileDialogStart BrelSplitDialogPath(const QString& path);

// Switches a control and what it holds on or off, with the matching background: window
// colour when on, button face when off. Tab pages, dialogs, main windows and plain frames
// (panels) keep their own state; a password box stays enabled and becomes read-only.
void BrelSetControlEnabled(QWidget* control, bool enabled);

// The four numbers of a file's version record; the running executable for an empty name.
// False, and the numbers untouched, for a file without one.
bool BrelGetFileVersion(const QString& fileName, std::int32_t& major, std::int32_t& minor, std::int32_t& release,
                        std::int32_t& build);
// "1.02.03.0004"; empty for a file without a version record.
QString BrelFileVersionText(const QString& fileName);
