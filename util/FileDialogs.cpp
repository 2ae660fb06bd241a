/*
 * Answers a file dialog from a queue kept for the whole process, and runs the dialog only when
 * that queue is empty.
 */
#include "util/FileDialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>

#include <deque>

namespace FileDialogs {

namespace {

std::deque<QStringList>& pending()
{
    static std::deque<QStringList> answers;
    return answers;
}

std::vector<Started>& record()
{
    static std::vector<Started> shown;
    return shown;
}

} // namespace

QStringList choose(QFileDialog& dialog)
{
    if (!pending().empty()) {
        const QStringList answer = pending().front();
        pending().pop_front();
        const QStringList offered = dialog.selectedFiles();
        // Only the first preselected name is recorded, without its folder.
        record().push_back({dialog.objectName(), dialog.directory().absolutePath(),
                            offered.isEmpty() ? QString() : QFileInfo(offered.constFirst()).fileName()});
        return answer;
    }
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

void setNextFiles(const QStringList& files)
{
    pending().push_back(files);
}

const std::vector<Started>& started()
{
    return record();
}

void clearStarted()
{
    // Answers still queued stay; only the record is emptied.
    record().clear();
}

} // namespace FileDialogs
