#include "util/BrelFileDialogStart.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

FileDialogStart BrelSplitDialogPath(const QString& path)
{
    // Blanks and control characters go from both ends; a path of nothing else ends with first ==
    // last and so trims to empty.
    qsizetype first = 0, last = path.size();
    while (first < last && path.at(first).unicode() <= 32)
        ++first;
    while (last > first && path.at(last - 1).unicode() <= 32)
        --last;
    const QString trimmed = path.mid(first, last - first);
    // An existing folder is taken whole; otherwise its last part would be offered as a file name.
    if (!trimmed.isEmpty() && QFileInfo(trimmed).isDir())
        return {QString(), trimmed};
    // "\" and ":" as on the platform, and "/", which is what a path on this system uses.
    qsizetype split = -1;
    for (qsizetype i = trimmed.size() - 1; i >= 0; --i) {
        const QChar c = trimmed.at(i);
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char('/')) {
            split = i;
            break;
        }
    }
    if (split < 0)
        return {trimmed, QString()};
    // The separator stays with the folder: "/tmp/a.vol" gives "a.vol" and "/tmp/".
    return {trimmed.mid(split + 1), trimmed.left(split + 1)};
}

void BrelPrepareFileDialog(QObject* dialog, const QString& path)
{
    auto* fileDialog = qobject_cast<QFileDialog*>(dialog);
    if (fileDialog == nullptr)
        return;
    const FileDialogStart start = BrelSplitDialogPath(path);
    // No folder given: the user's home, where a Linux desktop's dialogs start, not the list of
    // devices that an empty folder shows.
    fileDialog->setDirectory(start.folder.isEmpty() ? QDir::homePath() : start.folder);
    fileDialog->selectFile(start.fileName);
}
