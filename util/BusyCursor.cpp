#include "util/BusyCursor.h"

#include <QApplication>
#include <QCursor>

namespace {

int g_depth = 0;   // stretches of work under way
int g_shown = 0;   // busy pointers set within them, still set

} // namespace

BusyWork::BusyWork(bool busyAtOnce)
    : m_outer(g_shown)
{
    ++g_depth;
    if (busyAtOnce)
        showBusyFromNowOn();
}

BusyWork::~BusyWork()
{
    while (g_shown > m_outer) {
        QApplication::restoreOverrideCursor();
        --g_shown;
    }
    --g_depth;
}

void showBusyFromNowOn()
{
    if (g_depth == 0 || qApp == nullptr)
        return;
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    ++g_shown;
    // The closed dialog's place is painted over now: the work that follows holds the loop.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
