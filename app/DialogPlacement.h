#pragma once

class QWidget;

// The program's windows open in the middle of the screen they are on.
void centreOnScreen(QWidget* window);
