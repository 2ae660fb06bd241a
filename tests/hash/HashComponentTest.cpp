/*
 * Checks what a caller of the hash components can observe: titles, sizes, hex layout, ownership,
 * and what happens to the caller's digest array. The file tests first fill that array with a
 * marker byte, so any byte the component writes or leaves alone shows up afterwards. Expected
 * values come from literals or from a second route to the same digest, such as hashing a string
 * instead of a file. Tests that cover the whole family loop over the table in HashAlgorithms.h.
 */
#include "HashAlgorithms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

TEST(HashComponent, TitlesAndDigestSizes)
{
    struct Expected
    {
        std::unique_ptr<THashAlg> alg;
        const char* title;
        std::int32_t bits;
    };
    // The plain RIPEMD component starts with size 0, meaning none chosen yet, while the 160
    // variant has its size from construction.
    Expected table[] = {
        {std::make_unique<THashAlgSHA256>(), "SHA-256", 256},
        {std::make_unique<THashAlgSHA384>(), "SHA-384", 384},
        {std::make_unique<THashAlgSHA512>(), "SHA-512", 512},
        {std::make_unique<THashAlgRIPEMD>(), "RIPEMD-xxx", 0},
        {std::make_unique<THashAlgRIPEMD160>(), "RIPEMD-160", 160},
    };
    for (const auto& e : table) {
        EXPECT_EQ(e.alg->Title(), e.title);
        EXPECT_EQ(e.alg->DigestSize(), e.bits) << e.title;
    }
}

TEST(HashComponent, OwnerFreesTheComponent)
{
    TComponent owner;
    new THashAlgSHA512(&owner);
    new THashAlgRIPEMD160(&owner);
    EXPECT_EQ(owner.ComponentCount(), 2); // freed with the owner; the leak checker of the
                                          // sanitizer build would see them otherwise
}

// Positions are 1-based character positions in the result, as a reader counts them.
void expectGroups(const std::string& hex, std::size_t length, std::vector<std::size_t> spaces)
{
    // ASSERT leaves this function on a wrong length, which keeps the loop from reporting a
    // mismatch at each shifted position.
    ASSERT_EQ(hex.size(), length);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const bool space = std::find(spaces.begin(), spaces.end(), i + 1) != spaces.end();
        if (space)
            EXPECT_EQ(hex[i], ' ') << "position " << i + 1;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(hex[i])) || (hex[i] >= 'A' && hex[i] <= 'F'))
                << "position " << i + 1 << " is '" << hex[i] << "'";
    }
}

TEST(HashComponent, DigestAsHexGrouping)
{
    THashAlgSHA256 sha256;
    const std::string h256 = sha256.DigestAsHex(sha256.DigestOfString("abc"));
    // 64 hex digits in groups of 8 need 7 spaces, 71 characters in all. The first space is
    // character 9 and the others follow every 9.
    expectGroups(h256, 71, {9, 18, 27, 36, 45, 54, 63});
    EXPECT_EQ(h256, "BA7816BF 8F01CFEA 414140DE 5DAE2223 B00361A3 96177A9C B410FF61 F20015AD");

    THashAlgSHA384 sha384;
    // The 64-bit family groups by 16 digits: 96 digits and 5 spaces make 101 here, and 128 and 7
    // make 135 for SHA-512.
    expectGroups(sha384.DigestAsHex(sha384.DigestOfString("abc")), 101, {17, 34, 51, 68, 85});
    THashAlgSHA512 sha512;
    expectGroups(sha512.DigestAsHex(sha512.DigestOfString("abc")), 135, {17, 34, 51, 68, 85, 102, 119});

    THashAlgRIPEMD160 rmd160;
    const std::string h160 = rmd160.DigestAsHex(rmd160.DigestOfString("abc"));
    EXPECT_EQ(h160, "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC");
    auto rmd320 = hashtest::ripemd(320);
    // RIPEMD text has no spaces at any size: 40 bytes give exactly 80 digits.
    expectGroups(rmd320->DigestAsHex(rmd320->DigestOfString("abc")), 80, {});
}

TEST(HashComponent, RIPEMDDigestSizeSetter)
{
    THashAlgRIPEMD rmd;
    for (std::int32_t ignored : {100, 512, 0, -160, 161})
        rmd.SetDigestSize(ignored);
    EXPECT_EQ(rmd.DigestSize(), 0);
    for (std::int32_t bits : {128, 160, 256, 320}) {
        rmd.SetDigestSize(bits);
        EXPECT_EQ(rmd.DigestSize(), bits);
    }
    rmd.SetDigestSize(100);
    // A refused size keeps the last accepted one, here 320 from the loop, and does not fall back
    // to 0.
    EXPECT_EQ(rmd.DigestSize(), 320);

    THashAlgRIPEMD160 rmd160;
    rmd160.SetDigestSize(256);
    EXPECT_EQ(rmd160.Title(), "RIPEMD-160");
    // The setter still works on the 160 variant and changes its digest, though the title stays.
    // Whole arrays are compared, so the bytes after the 32 used ones must match as well.
    EXPECT_EQ(rmd160.DigestOfString("abc"), hashtest::ripemd(256)->DigestOfString("abc"));
}

TEST(HashComponent, RIPEMD160AndRIPEMDSetTo160Agree)
{
    THashAlgRIPEMD160 fixed;
    auto chosen = hashtest::ripemd(160);
    // The last text is 56 bytes long: with the padding byte and the 8-byte length it needs 65, one
    // more than a block, so padding spills into a second block.
    for (const char* text : {"", "a", "message digest", "12345678901234567890123456789012345678901234567890123456"})
        EXPECT_EQ(hashtest::leading(fixed.DigestOfString(text), 20), hashtest::leading(chosen->DigestOfString(text), 20));
}

// Owns a file of the given size for the length of a test. The random number in the name keeps
// parallel runs apart, and the destructor deletes the file.
class TempFile
{
public:
    explicit TempFile(std::size_t size)
        : m_path(std::filesystem::temp_directory_path() /
                 ("murkwell-hash-" + std::to_string(std::random_device{}()) + "-" + std::to_string(size)))
    {
        // The stream closes when the constructor returns, so the content is on disk before a test
        // opens the path.
        std::ofstream out(m_path, std::ios::binary);
        // Bytes run 3, 10, 17 and so on modulo 256, so neighbours differ and the pattern repeats
        // only after 256 bytes.
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7 + 3));
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

TEST(HashComponent, RIPEMDWithNoSizeWritesNoDigestBytes)
{
    THashAlgRIPEMD unset;
    EXPECT_EQ(unset.DigestAsHex(unset.DigestOfString("abc")), "");

    TempFile file(100);
    THashDigest digest;
    digest.fill(0xA5);
    // The file is read successfully, so the result is true even though a size of 0 leaves nothing
    // to copy into the digest.
    EXPECT_TRUE(unset.DigestOfFile(file.path(), digest));
    for (std::uint8_t b : digest)
        ASSERT_EQ(b, 0xA5);
}

TEST(HashComponent, DigestOfFileOfAMissingFileLeavesTheDigest)
{
    for (const auto& alg : hashtest::allAlgorithms()) {
        auto component = alg.make();
        THashDigest digest;
        digest.fill(0x5C);
        EXPECT_FALSE(component->DigestOfFile("/nonexistent/murkwell/no-such-file", digest)) << alg.name;
        for (std::uint8_t b : digest)
            ASSERT_EQ(b, 0x5C) << alg.name;
    }
}

TEST(HashComponent, DigestOfFileWritesOnlyTheDigestBytes)
{
    TempFile empty(0);
    for (const auto& alg : hashtest::allAlgorithms()) {
        auto component = alg.make();
        THashDigest digest;
        digest.fill(0x77);
        ASSERT_TRUE(component->DigestOfFile(empty.path(), digest)) << alg.name;
        EXPECT_EQ(hashtest::leading(digest, alg.digestBytes), hashtest::leading(component->DigestOfString(""), alg.digestBytes));
        // The tail must keep the marker: for RIPEMD-128 that is bytes 16 to 63, while SHA-512
        // fills the array and leaves nothing to check.
        for (std::size_t i = alg.digestBytes; i < digest.size(); ++i)
            ASSERT_EQ(digest[i], 0x77) << alg.name << " byte " << i;
    }
}

TEST(HashComponent, AReadErrorEndsTheFileLikeItsEnd)
{
    // A directory opens on Linux but fails at the first read: the digest covers the bytes
    // read before the error (none), and the result is true.
#ifdef _WIN32
    GTEST_SKIP() << "on Windows a folder does not open as a file, so no read can fail after the open";
#endif
    THashAlgSHA256 sha;
    THashDigest digest;
    // The marker differs from the empty message's digest, so the comparison below fails if nothing
    // was written.
    digest.fill(1);
    EXPECT_TRUE(sha.DigestOfFile(std::filesystem::temp_directory_path().string(), digest));
    EXPECT_EQ(hashtest::leading(digest, 32), hashtest::leading(sha.DigestOfString(""), 32));
}

TEST(HashComponent, ClearDigestZeroesAll64Bytes)
{
    THashAlgSHA512 sha;
    // SHA-512 uses the full array, so there are real digest bytes over its whole length to clear.
    THashDigest digest = sha.DigestOfString("password");
    sha.ClearDigest(digest);
    for (std::uint8_t b : digest)
        ASSERT_EQ(b, 0);
}

TEST(HashComponent, TextLongerThanTheStagingSizeIsHashedWhole)
{
    // 1001 bytes is where a fixed staging buffer would end; 1002 and 5000 must not be cut.
    for (std::size_t n : {1001u, 1002u, 5000u}) {
        const std::string text(n, 'q');
        // The two texts differ only in their final byte, so dropping the end of the longer one
        // would make the digests equal.
        const std::string shorter(n - 1, 'q');
        THashAlgSHA256 sha;
        EXPECT_NE(sha.DigestOfString(text), sha.DigestOfString(shorter)) << n;
    }
}

} // namespace
