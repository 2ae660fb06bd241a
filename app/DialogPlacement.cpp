/*
 * Centres a window, frame included, in the part of its screen that task bars leave free.
 */
#include "app/DialogPlacement.h"

#include <QScreen>
#include <QWidget>

void centreOnScreen(QWidget* window)
{
    if (const QScreen* screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}
