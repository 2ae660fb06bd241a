#pragma once

#include "platform/Win32Api.h"

#include <memory>

namespace win32::emulated {

// Listens for the driver service's device-change notices on a thread of its own and calls
// back for each, and once as soon as it has subscribed: what changed before that sent its
// notice to nobody. When the service is gone it calls back once (what it served is gone
// too) and keeps trying to reach it again.
std::unique_ptr<DeviceChangeSubscription> watchDeviceChanges(std::function<void()> onChange);

} // namespace win32::emulated
