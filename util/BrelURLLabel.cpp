#include "util/BrelURLLabel.h"

#include "platform/Win32Api.h"

#include <QMouseEvent>

TBrelURLLabel::TBrelURLLabel(QWidget* parent)
    : QLabel(parent)
{
    QFont f = font();
    f.setUnderline(true); // the font's other style bits stay as they are
    setFont(f);
    setFontColor(NormalColor);
}

QColor TBrelURLLabel::fontColor() const
{
    return palette().color(QPalette::WindowText);
}

void TBrelURLLabel::setFontColor(const QColor& colour)
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, colour);
    setPalette(p);
    update();
}

void TBrelURLLabel::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    setFontColor(HoverColor);
}

void TBrelURLLabel::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    setFontColor(NormalColor);
}

void TBrelURLLabel::mousePressEvent(QMouseEvent* event)
{
    QLabel::mousePressEvent(event);
    m_pressed = event->button() == Qt::LeftButton;
}

void TBrelURLLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (!click)
        return;
    emit clicked();
    if (URL.isEmpty())
        return;
    // The address goes to the platform as one argument, never to a shell; whether it could
    // be opened is not the label's business.
    const QByteArray address = URL.toUtf8();
    win32::ShellExecuteA(parentWidget(), "open", address.constData(), "", "", win32::SW_SHOW);
}
