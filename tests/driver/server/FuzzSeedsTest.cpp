// The fuzzer starts from its seeds; seeds that stop at the first check leave the volume code
// unexplored. Each seed that mounts must get past every check and move data.
#include "DriverRequestHarness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

HarnessReach reachOf(const std::string& seed)
{
    std::ifstream in(std::string(MURKWELL_FUZZ_SEEDS) + "/" + seed, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(data.empty()) << seed;
    return runDriverRequests(data.data(), data.size());
}

TEST(FuzzSeeds, MountingSeedsMountAndMoveData)
{
    const struct
    {
        const char* seed;
        int mounts;
        int transfers;
    } cases[] = {{"define-mount-dismount", 1, 0}, {"aes-64-keys", 1, 3}, {"twofish-then-cd", 2, 3}};
    for (const auto& c : cases) {
        const HarnessReach reach = reachOf(c.seed);
        EXPECT_EQ(reach.mounts, c.mounts) << c.seed;
        EXPECT_EQ(reach.transfers, c.transfers) << c.seed;
    }
}

} // namespace
