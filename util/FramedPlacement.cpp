/*
 * Puts off sizing and centring a window until its frame margins are known. Each request makes a
 * filter object, owned by the window, that watches its events, runs the stored action once and
 * then deletes itself. The actions work on the outer rectangle, the frame included.
 */
#include "util/FramedPlacement.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <functional>

namespace {

class WhenFramed final : public QObject
{
public:
    WhenFramed(QWidget* window, std::function<void(const QMargins&)> act)
        : QObject(window)
        , m_window(window)
        , m_act(std::move(act))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == m_window && (type == QEvent::Paint || type == QEvent::Move || type == QEvent::Resize) &&
            m_window->windowHandle() != nullptr) {
            // Null margins count as not known yet, and the filter waits for a later event.
            if (const QMargins frame = m_window->windowHandle()->frameMargins(); !frame.isNull()) {
                // Removed before the action runs, because its own move and resize would otherwise
                // bring the filter back in here.
                m_window->removeEventFilter(this);
                m_act(frame);
                // Deferred, since this object is still inside its own handler.
                deleteLater();
            }
        }
        return false;
    }

private:
    QWidget* m_window;
    std::function<void(const QMargins&)> m_act;
};

QPoint centreOf(QWidget* window, QWidget* over)
{
    if (over != nullptr)
        return over->frameGeometry().center();
    const QScreen* screen = window->screen();
    return screen != nullptr ? screen->availableGeometry().center() : window->frameGeometry().center();
}

void centre(QWidget* window, QWidget* over, const QMargins& frame)
{
    QRect outer(window->geometry().marginsAdded(frame));
    outer.moveCenter(centreOf(window, over));
    window->move(outer.topLeft());
}

} // namespace

void fitOuterSizeWhenFramed(QWidget* window, QSize outer)
{
    new WhenFramed(window, [window, outer](const QMargins& frame) {
        // resize takes the inner size: 800 by 600 with margins of 4 left, right and below and 30
        // above gives 792 by 566. It comes before centre, which reads the new size.
        window->resize(outer - QSize(frame.left() + frame.right(), frame.top() + frame.bottom()));
        centre(window, nullptr, frame);
    });
}

void centreWhenFramed(QWidget* window, QWidget* over)
{
    // Becomes null if that window is destroyed in the meantime; the screen is then used.
    QPointer<QWidget> target(over);
    new WhenFramed(window, [window, target](const QMargins& frame) { centre(window, target.data(), frame); });
}
