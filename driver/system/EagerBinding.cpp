#include "driver/system/EagerBinding.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace corbenix {

namespace {
constexpr const char* kBindNow = "LD_BIND_NOW";
} // namespace

void bindEveryLibraryNow(char** argv, const char*& why)
{
    why = nullptr;
    if (const char* now = std::getenv(kBindNow); now != nullptr && *now != '\0') {
        // Its work is done: the helpers and mkfs the service runs bind as they always do.
        ::unsetenv(kBindNow);
        return;
    }
    ::setenv(kBindNow, "1", 1);
    ::execv("/proc/self/exe", argv);
    why = std::strerror(errno);
    ::unsetenv(kBindNow);
}

} // namespace corbenix
