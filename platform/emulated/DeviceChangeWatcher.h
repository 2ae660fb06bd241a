#pragma once

#include "platform/Win32Api.h"

#include <memory>

namespace win32::emulated {

// Listens for the driver service's device-change notices on a thread of its own and calls
// back for each. When the service is gone it calls back once (what it served is gone too)
// and keeps trying to reach it again, calling back when it is back.
std::unique_ptr<DeviceChangeSubscription> watchDeviceChanges(std::function<void()> onChange);

} // namespace win32::emulated
