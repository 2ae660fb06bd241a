#pragma once

#include "base/SecureMemory.h"

#include <string>

// The controlling terminal, for what must be typed there and not seen: passwords.
namespace terminal {

// True when this process has a terminal to ask on.
bool available();
// Asks on the terminal and reads one line with echo off, straight into wiping storage
// (without its line break). False at the end of input or without a terminal.
bool readHidden(const std::string& prompt, SecureString& line);
// Asks a question on the terminal; true only for an answer starting with y or Y.
bool askYesNo(const std::string& question);
// Everything standard input holds, up to `most` bytes, into wiping storage; false when it
// holds more, or cannot be read (`error` says why).
bool readAllInput(std::size_t most, SecureString& text, std::string& error);
// True when standard input is a terminal.
bool inputIsTerminal();

// What the system gives of standard input at one read: the bytes read (0 at its end), or -1
// with `error` set.
long readInput(char* into, std::size_t most, std::string& error);

} // namespace terminal
