#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine/DriverProtocol.h"

// Runs one input of the driver-request fuzzer: a sequence of messages, each a two-byte
// little-endian prefix and the message. The prefix's low 15 bits are the length; its top bit
// sends the message on a second session. Mounts reach only a scratch folder behind drive C.
// The counts tell how deep the input reached, so a test can check that the seeds do.
struct HarnessReach
{
    int requests = 0;
    int mounts = 0;    // mounts that succeeded
    int transfers = 0; // reads and writes that moved data
};

HarnessReach runDriverRequests(const std::uint8_t* data, std::size_t size);

// The folder that drive C stands for in the fuzz targets, and emptying it between inputs.
const std::string& fuzzScratchFolder();
void clearFuzzScratchFolder();
// Whether a fuzzed request may run: mounts only of files behind drive C, and no Stop.
bool fuzzMayRun(const corbenix::protocol::Request& request);
// A sealed memory file to hand over with AttachBuffer requests, as the program does.
int fuzzSharedBuffer();
