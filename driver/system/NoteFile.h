#pragma once

#include <string>

namespace corbenix {

// A note of the service's beside a drive's folder (why it is not shown, what it holds, what it
// waits for), for the tools to read: written whole under another name, then put in place, so
// that a reader finds the old note or the new, never part of one. False when it cannot be.
bool writeNote(const std::string& path, const std::string& text);

} // namespace corbenix
