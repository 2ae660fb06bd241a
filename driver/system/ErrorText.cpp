#include "driver/system/ErrorText.h"

#include <cstring>

namespace corbenix {

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r: the text, in `buffer` or in a string of its own.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace corbenix
