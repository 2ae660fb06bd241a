#pragma once

#include <QStringList>

class QWidget;

// The dialogs keep the positions they were designed with, but the system's fonts are wider
// than the designer's: labels and check boxes grow to their text here. The labels in front
// of a control (named in `rightAligned`) grow to the left, keeping their right edge at the
// control; the others grow to the right. Where that needs room the dialog widens and what
// it holds moves along, so the arrangement stays the designed one.
void fitDesignedLayout(QWidget* dialog, const QStringList& rightAligned);
