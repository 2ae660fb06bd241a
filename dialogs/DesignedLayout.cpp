/*
 * Adjusts a dialog with fixed positions to the real width of its texts, and lets Escape press a
 * chosen button. The layout pass widens labels and non-push buttons, then moves the children and
 * resizes the dialog to make room. The Escape part is an event filter that the dialog owns.
 */
#include "dialogs/DesignedLayout.h"

#include <QAbstractButton>
#include <QLabel>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>

void fitDesignedLayout(QWidget* dialog, const QStringList& rightAligned, bool centred)
{
    // The font comes first because the size hints measured below depend on it.
    QFont font = dialog->font();
    font.setPointSize(8); // the designed size
    dialog->setFont(font);

    constexpr int kMargin = 4;
    int shift = 0;
    const int designed = dialog->width();
    int width = designed;
    QList<QWidget*> grown;
    for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QLabel*>(w) == nullptr && qobject_cast<QAbstractButton*>(w) == nullptr)
            continue;
        if (qobject_cast<QAbstractButton*>(w) != nullptr && w->metaObject()->className() == QByteArray("QPushButton"))
            continue; // buttons keep their designed size
        const int wanted = std::max(w->width(), w->sizeHint().width());
        if (wanted > w->width())
            grown.append(w);
        QRect g = w->geometry();
        if (rightAligned.contains(w->objectName())) {
            // The right edge stays put and the left one moves. QRect's right() is left + width -
            // 1, hence the + 1: right 99 and wanted 60 give left 40.
            g.setLeft(g.right() - wanted + 1);
            if (auto* label = qobject_cast<QLabel*>(w))
                label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // Records how far a widget now reaches past the left margin; a left edge of -10 asks
            // for a shift of 14.
            shift = std::max(shift, kMargin - g.left());
        } else {
            g.setWidth(wanted);
        }
        w->setGeometry(g);
        width = std::max(width, g.right() + kMargin);
    }
    // Moving every direct child by the same amount keeps their relative positions.
    if (shift > 0)
        for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            w->move(w->x() + shift, w->y());
    // Widgets that did not grow move by half the added width, keeping them centred; grown ones
    // already use the new space.
    if (centred && width > designed)
        for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (!grown.contains(w))
                w->move(w->x() + (width - designed) / 2, w->y());
    dialog->resize(width + shift, dialog->height());
}

namespace {

// Takes Esc on its way up to the dialog, before the dialog would reject on its own.
class EscapeClicks final : public QObject
{
public:
    EscapeClicks(QWidget* dialog, QAbstractButton* button)
        : QObject(dialog)
        , m_button(button)
    {
        dialog->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // With a modifier held or the button disabled, the key goes on to the dialog's normal
            // handling.
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && m_button->isEnabled()) {
                m_button->click();
                // Returning true ends the event here, so the dialog does not also reject.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Not owned; it must outlive the dialog's last key event.
    QAbstractButton* m_button;
};

} // namespace

void cancelOnEscape(QWidget* dialog, QAbstractButton* cancel)
{
    new EscapeClicks(dialog, cancel); // owned by the dialog
}
