#pragma once

#include <QApplication>

// The application object: titled "MurkwellGUI", and the last stop of any exception that
// escapes an event handler, which is shown in a box while the program goes on.
class TMurkwellApplication final : public QApplication
{
public:
    TMurkwellApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Keeps secrets out of core files and other processes' reach: no core dumps, no attaching.
void protectProcessMemory();

// Program start: the window, its activation, the message loop. Returns the exit code:
// non-zero when the component could not be activated.
int runMurkwellGUI(TMurkwellApplication& app);
