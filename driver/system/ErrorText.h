#pragma once

#include <string>

namespace corbenix {

// The system's words for an errno value, safe on any of the service's threads (strerror may
// share one buffer between them).
std::string errorText(int error);

} // namespace corbenix
