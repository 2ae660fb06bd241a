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
    // The environment is read and changed here only, before any thread of the service starts.
    if (const char* now = std::getenv(kBindNow); now != nullptr && *now != '\0') { // NOLINT(concurrency-mt-unsafe)
        // Its work is done: the helpers and mkfs the service runs bind as they always do.
        ::unsetenv(kBindNow); // NOLINT(concurrency-mt-unsafe)
        return;
    }
    ::setenv(kBindNow, "1", 1); // NOLINT(concurrency-mt-unsafe)
    ::execv("/proc/self/exe", argv);
    why = std::strerror(errno); // NOLINT(concurrency-mt-unsafe): before any thread
    ::unsetenv(kBindNow); // NOLINT(concurrency-mt-unsafe)
}

} // namespace corbenix
