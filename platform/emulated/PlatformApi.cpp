// On Linux the platform is the emulated machine.
#include "platform/emulated/EmulatedApi.h"

namespace win32 {

Api& platformApi()
{
    static emulated::EmulatedApi api;
    return api;
}

} // namespace win32
