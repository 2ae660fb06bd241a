#pragma once

#include <QString>
#include <QStringList>

#include <vector>

class QFileDialog;

// The file dialogs through which the user picks files. Tests answer the next dialogs instead
// of a person (setNextFiles): such a dialog is not shown, only recorded where it would have
// started.
namespace FileDialogs {

// Shows the dialog until the user chooses; what was chosen, or nothing when cancelled.
QStringList choose(QFileDialog& dialog);

struct Started
{
    QString dialog;   // its object name
    QString folder;   // the folder it would have shown
    QString fileName; // the name it would have offered
};

// Test seam: the next dialog answers with these files without being shown; none answers as
// Cancel does.
void setNextFiles(const QStringList& files);
// Every dialog answered through the seam, oldest first.
const std::vector<Started>& started();
void clearStarted();

} // namespace FileDialogs
