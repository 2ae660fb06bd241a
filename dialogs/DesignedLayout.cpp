#include "dialogs/DesignedLayout.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <algorithm>

void fitDesignedLayout(QWidget* dialog, const QStringList& rightAligned)
{
    QFont font = dialog->font();
    font.setPointSize(8); // the designed size
    dialog->setFont(font);

    constexpr int kMargin = 4;
    int shift = 0;
    int width = dialog->width();
    for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (qobject_cast<QLabel*>(w) == nullptr && qobject_cast<QAbstractButton*>(w) == nullptr)
            continue;
        if (qobject_cast<QAbstractButton*>(w) != nullptr && w->metaObject()->className() == QByteArray("QPushButton"))
            continue; // buttons keep their designed size
        const int wanted = std::max(w->width(), w->sizeHint().width());
        QRect g = w->geometry();
        if (rightAligned.contains(w->objectName())) {
            g.setLeft(g.right() - wanted + 1);
            if (auto* label = qobject_cast<QLabel*>(w))
                label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            shift = std::max(shift, kMargin - g.left());
        } else {
            g.setWidth(wanted);
        }
        w->setGeometry(g);
        width = std::max(width, g.right() + kMargin);
    }
    if (shift > 0)
        for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            w->move(w->x() + shift, w->y());
    dialog->resize(width + shift, dialog->height());
}
