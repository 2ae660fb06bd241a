/*
 * Refuses to read or write automatic dismount settings on Windows, with one shared reason.
 */
#include "platform/AutoDismount.h"

namespace win32 {

namespace {

constexpr const char* kNotHere = "drives are dismounted by themselves only by the Linux driver service; this "
                                 "Windows build has none";

} // namespace

// The settings stay as the caller passed them; only `why` is set.
bool readAutoDismount(AutoDismount&, std::string& why)
{
    why = kNotHere;
    return false;
}

bool writeAutoDismount(const AutoDismount&, std::string& why)
{
    why = kNotHere;
    return false;
}

std::string autoDismountState()
{
    // Empty text, without the reason the two calls above give.
    return {};
}

} // namespace win32
