/*
 * Draws the program's icon with QPainter at 16, 32, 48 and 64 pixels and gathers the pixmaps into
 * one QIcon, so Qt can pick the size that best fits each place the icon appears.
 */
#include "ui/app_icon.h"

#include <QPainter>
#include <QPixmap>

namespace drovik::ui {

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Every coordinate is given on a 16-unit grid and scaled by s. At size 48, s is 3, so the
        // 13-unit case spans 39 pixels.
        double s = size / 16.0;
        // A drive case with a platter.
        p.setPen(QPen(QColor(40, 40, 48), s * 0.8));
        p.setBrush(QColor(150, 156, 168));
        p.drawRoundedRect(QRectF(1.5 * s, 1.5 * s, 13 * s, 13 * s), 2 * s, 2 * s);
        p.setBrush(QColor(210, 214, 222));
        p.drawEllipse(QPointF(8 * s, 7.5 * s), 4.8 * s, 4.8 * s);
        p.setBrush(QColor(40, 90, 170));
        p.drawEllipse(QPointF(8 * s, 7.5 * s), 1.3 * s, 1.3 * s);
        p.setPen(QPen(QColor(200, 40, 40), s * 1.0));
        p.drawLine(QPointF(12.5 * s, 13 * s), QPointF(9 * s, 8.5 * s));
        // The painter is ended before the pixmap is added to the icon, so every stroke is finished
        // on it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace drovik::ui
