#pragma once

#include <string>

// The service's word on whether its auto-dismount settings can act on this machine, kept in
// the machine folder while it runs (its pid on the first line, the words on the second), for
// the tools to say too.
namespace machine {

constexpr const char* kAutoDismountNoteName = "auto-dismount.note";

// The words; empty when no running service has said (none runs, or one that was killed said it).
std::string autoDismountNote();
// The service's side: the note in the machine folder `dirFd`, put in place whole, with this
// process's pid; and its removal as the service stops.
void writeAutoDismountNote(int dirFd, const std::string& words);
void removeAutoDismountNote(int dirFd);

} // namespace machine
