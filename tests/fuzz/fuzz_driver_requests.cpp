// libFuzzer target: arbitrary messages into the driver's request handling, one session per
// input. Build with clang and MURKWELL_FUZZ=ON, then run build-fuzz/tests/fuzz/fuzz_driver_requests.
// The input format is DriverRequestHarness.h's.
#include "DriverRequestHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    runDriverRequests(data, size);
    return 0;
}
