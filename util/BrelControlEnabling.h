#pragma once

class QWidget;

// Switches a control and what it holds on or off, with the matching background: window
// colour when on, button face when off. Tab pages, dialogs, main windows and plain frames
// (panels) keep their own state; a password box stays enabled and becomes read-only.
void BrelSetControlEnabled(QWidget* control, bool enabled);
