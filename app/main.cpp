/*
 * Protects process memory before constructing the application, then runs the GUI.
 */
#include "app/MurkwellApplication.h"

int main(int argc, char** argv)
{
    protectProcessMemory();
    TMurkwellApplication app(argc, argv);
    return runMurkwellGUI(app);
}
