/*
 * Checks which mount requests parseMountRequest takes and which it refuses with a reason. A helper
 * starts from a record that parses, lets a test edit its fields, and cuts the buffer to the length
 * the edited record calls for, so most refusals come down to one changed field. The accepting
 * tests cover the key layouts and the values at the edge of what is refused.
 */
#include "DriverCalls.h"
#include "driver/volume/MountRequest.h"

#include <gtest/gtest.h>

#include <functional>

using namespace corbenix;

namespace {

std::vector<std::uint8_t> request(std::function<void(TDriverVolumeRecord&)> edit = {}, int lengthDelta = 0)
{
    auto input = drivercalls::mountRecord("/tmp/v.img", 'F', -1, false, 2, 1, 32);
    TDriverVolumeRecord r{};
    std::memcpy(&r, input.data(), sizeof r);
    if (edit)
        edit(r);
    // The length follows the edited FileNameLength, so a false name length is not refused merely
    // for a wrong total size; lengthDelta alone makes the two disagree. The sum is done in int so
    // that -1 can shorten it.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(static_cast<int>(mountRequestLength(r.FileNameLength)) + lengthDelta), 0);
    // The smaller size keeps the copy inside a buffer that came out shorter than the record.
    std::memcpy(out.data(), &r, std::min(out.size(), sizeof r));
    return out;
}

TEST(MountRequest, AcceptsAWellFormedRequest)
{
    std::string why;
    const auto input = request();
    auto parsed = parseMountRequest(input, why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->fileName, "\\??\\/tmp/v.img");
    EXPECT_EQ(parsed->cipher, Cipher::AES256);
    EXPECT_EQ(parsed->keyCount, 1);
    EXPECT_EQ(parsed->driveLetter, 'F');
    EXPECT_EQ(parsed->fileSize, -1);
}

TEST(MountRequest, RefusesEveryMalformedField)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> input;
    };
    // The last two cases bypass the helper, being too short to hold a record at all.
    const Case cases[] = {
        {"one byte short", request({}, -1)},
        {"one byte long", request({}, +1)},
        {"name length that lies", request([](auto& r) { r.FileNameLength = 5; })},
        {"name length past the field", request([](auto& r) { r.FileNameLength = 300; })},
        {"empty name", request([](auto& r) { r.FileNameLength = 0; std::memset(r.FileName, 0, sizeof r.FileName); })},
        {"NUL inside the name", request([](auto& r) { r.FileName[3] = '\0'; })},
        {"no NUL behind the name", request([](auto& r) { r.FileName[r.FileNameLength] = 'x'; })},
        {"unknown algorithm", request([](auto& r) { r.AlgorithmId = 5; })},
        {"unknown algorithm 0xFFFF", request([](auto& r) { r.AlgorithmId = 0xFFFF; })},
        {"AES-256 with a 16-byte key", request([](auto& r) { r.KeyLength = 16; })},
        {"two keys", request([](auto& r) { r.KeyCount = 2; })},
        {"no key for AES", request([](auto& r) { r.KeyCount = 0; })},
        {"65 keys", request([](auto& r) { r.KeyCount = 65; })},
        {"None with a key", request([](auto& r) { r.AlgorithmId = 0; })},
        {"size not a multiple of 512", request([](auto& r) { r.FileSize = 1000; })},
        {"size below -1", request([](auto& r) { r.FileSize = -2; })},
        {"digit as letter", request([](auto& r) { r.DriveLetter = '1'; })},
        {"NUL letter", request([](auto& r) { r.DriveLetter = '\0'; })},
        {"shorter than a record", std::vector<std::uint8_t>(100)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(parseMountRequest(c.input, why)) << c.what;
        // A refusal must also give its reason.
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(MountRequest, AcceptsEveryServedLayout)
{
    struct Layout
    {
        std::uint16_t algorithm, length;
    };
    // One key and 64 are the ends of the accepted range: the cases above refuse 0 and 65 for AES.
    for (Layout l : {Layout{1, 20}, Layout{2, 32}, Layout{3, 16}, Layout{4, 24}})
        for (std::uint16_t count : {1, 64}) {
            std::string why;
            const auto input = request([&](auto& r) {
                r.AlgorithmId = l.algorithm;
                r.KeyLength = l.length;
                r.KeyCount = count;
            });
            EXPECT_TRUE(parseMountRequest(input, why)) << l.algorithm << "/" << count << ": " << why;
        }
    std::string why;
    // A lower-case drive letter is accepted too.
    EXPECT_TRUE(parseMountRequest(drivercalls::mountRecord("/tmp/v.img", 'f'), why)) << why;
    // 512 * 9999 is 5119488, a whole number of sectors, where 1000 is refused.
    EXPECT_TRUE(parseMountRequest(drivercalls::mountRecord("/tmp/v.img", 'F', 512 * 9999), why)) << why;
}

} // namespace
