#pragma once

#include <string>

// The service's word on whether its auto-dismount settings can act on this machine, kept in
// the machine folder while it runs (its pid on the first line, the words on the second), for
// the tools to say too.
namespace machine {

constexpr const char* kAutoDismountNoteName = "auto-dismount.note";

// The words; empty when no running service has said (none runs, or one that was killed said it).
std::string autoDismountNote();

} // namespace machine
