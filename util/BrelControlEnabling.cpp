/*
 * Walks down from the given control, setting enabled state and background. Controls that take
 * input are leaves: they are recoloured and their inner widgets are not visited. Other widgets
 * pass the switch on to their children, even those that keep their own state.
 */
#include "util/BrelControlEnabling.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QTabWidget>

#include <cstring>

namespace {

bool keepsItsOwnState(QWidget* w)
{
    // A panel is a plain frame; the frames of labels and views are not panels.
    return qobject_cast<QTabWidget*>(w) != nullptr || qobject_cast<QDialog*>(w) != nullptr ||
           qobject_cast<QMainWindow*>(w) != nullptr || std::strcmp(w->metaObject()->className(), "QFrame") == 0;
}

bool isPasswordBox(QWidget* w)
{
    // Matched by exact class name, so this code needs no header of that class.
    return std::strcmp(w->metaObject()->className(), "PasswordBox") == 0;
}

bool isEditLike(QWidget* w)
{
    return qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QAbstractSpinBox*>(w) != nullptr ||
           qobject_cast<QDateTimeEdit*>(w) != nullptr || qobject_cast<QComboBox*>(w) != nullptr || isPasswordBox(w);
}

void setBackground(QWidget* w, bool enabled)
{
    QPalette pal = w->palette();
    const QPalette system = QApplication::palette();
    const QColor colour = system.color(QPalette::Active, enabled ? QPalette::Base : QPalette::Button);
    // One colour for all three groups, so that focus or Qt's disabled shade does not change the
    // background.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::Base, colour);
    w->setPalette(pal);
}

} // namespace

void BrelSetControlEnabled(QWidget* control, bool enabled)
{
    if (control == nullptr)
        return;
    if (!keepsItsOwnState(control))
        control->setEnabled(enabled);
    if (isEditLike(control)) {
        setBackground(control, enabled);
    } else {
        // A child that is a window of its own is left alone.
        for (QObject* child : control->children())
            if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && !w->isWindow())
                BrelSetControlEnabled(w, enabled);
    }
    // Has to follow the setEnabled above, which it reverses for a password box.
    if (isPasswordBox(control)) {
        // Still shows, scrolls and selects; only editing is switched off.
        control->setEnabled(true);
        QMetaObject::invokeMethod(control, "setReadOnly", Qt::DirectConnection, Q_ARG(bool, !enabled));
    }
}
