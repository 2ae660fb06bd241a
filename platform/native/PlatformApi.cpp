// On Windows the platform is the system itself.
#include "platform/native/NativeApi.h"

namespace win32 {

Api& platformApi()
{
    static native::NativeApi api;
    return api;
}

} // namespace win32
