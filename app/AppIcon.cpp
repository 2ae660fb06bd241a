/*
 * Renders the program's SVG into one icon holding seven sizes, once, at the first call, and hands
 * out copies of it after that.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

QIcon murkwellIcon()
{
    static const QIcon icon = [] {
        // The resource lives in a static library: it is registered by hand.
        Q_INIT_RESOURCE(murkwell);
        QSvgRenderer svg(QStringLiteral(":/icons/murkwell.svg"));
        QIcon made;
        for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
            QPixmap image(size, size);
            // A new pixmap's content is undefined, so it is cleared before drawing.
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            svg.render(&painter);
            painter.end();
            made.addPixmap(image);
        }
        return made;
    }();
    return icon;
}
