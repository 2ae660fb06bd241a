#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

// A label that behaves like a link in a web page: underlined, in NormalColor, in HoverColor
// while the pointer is over it, and a click opens URL with the desktop's default handler.
// The colours and the URL are stored values: the font takes a colour only when the pointer
// next enters or leaves the label.
class TBrelURLLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TBrelURLLabel(QWidget* parent = nullptr);

    QColor NormalColor = QColor(0, 0, 255);
    QColor HoverColor = QColor(255, 0, 0);
    QString URL;

    // The colour the text is drawn in now.
    QColor fontColor() const;

signals:
    // The label's own click, which a form may attach its handler to; it comes before the
    // URL is opened.
    void clicked();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setFontColor(const QColor& colour);

    bool m_pressed = false;
};
