#pragma once

#include <QString>

class QObject;

// Where a file dialog starts from a path a user typed.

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
