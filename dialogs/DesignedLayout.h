#pragma once

#include <QStringList>

class QAbstractButton;
class QWidget;

// The dialogs keep the positions they were designed with, but the system's fonts are wider
// than the designer's: labels and check boxes grow to their text here. The labels in front
// of a control (named in `rightAligned`) grow to the left, keeping their right edge at the
// control; the others grow to the right. Where that needs room the dialog widens and what
// it holds moves along, so the arrangement stays the designed one. A dialog designed as a
// centred arrangement (`centred`) keeps it centred when it widens: what did not grow moves
// by half the added width.
void fitDesignedLayout(QWidget* dialog, const QStringList& rightAligned, bool centred = false);

// Esc clicks the dialog's cancel button, as on the platform the dialogs were designed for, so
// that it does exactly what a click does (a plain reject would skip the button's handler).
void cancelOnEscape(QWidget* dialog, QAbstractButton* cancel);
