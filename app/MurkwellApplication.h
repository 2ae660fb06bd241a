#pragma once

#include "base/ProcessMemory.h"

#include <QApplication>

// The application object: titled "MurkwellGUI", and the last stop of any exception that
// escapes an event handler, which is shown in a box while the program goes on.
class TMurkwellApplication final : public QApplication
{
public:
    TMurkwellApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};


// Program start: the window, its activation, the message loop. Returns the exit code:
// non-zero when the component could not be activated.
int runMurkwellGUI(TMurkwellApplication& app);
