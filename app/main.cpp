#include "app/MurkwellApplication.h"
#include "app/StartOptions.h"

int main(int argc, char** argv)
{
    if (const auto answered = answerStartOptions(argc, argv))
        return *answered;
    protectProcessMemory();
    TMurkwellApplication app(argc, argv);
    return runMurkwellGUI(app);
}
