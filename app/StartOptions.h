#pragma once

#include <optional>

// What MurkwellGUI's command line asks before any window is made, so that it answers without
// a display: --help and --version print and end the program (0); an option it does not know
// prints the usage and ends it (2). Nothing, when the window is to open: the arguments are
// then the toolkit's own options and the files to mount.
std::optional<int> answerStartOptions(int argc, char** argv);
