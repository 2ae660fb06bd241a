#pragma once

#include <QSize>

class QWidget;

// A window manager tells a program the frame it puts around a window only once the window is
// on screen, and Qt places a window before that, by a guess. These act once the frame is known
// (by the window's first paint at the latest), once; without a window manager, never.

// Gives the window the outer size `outer`, its frame included, and centres it on the screen.
void fitOuterSizeWhenFramed(QWidget* window, QSize outer);
// Centres the window, its frame included, on `over`'s frame, or on the screen when `over` is
// null.
void centreWhenFramed(QWidget* window, QWidget* over);
