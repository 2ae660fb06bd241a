// Our digests against an implementation that is not ours: the openssl command-line tool, on
// random messages of every length from 0 to 2100 bytes and a few longer ones. The lengths
// cover every padding boundary of both block sizes and every chunk boundary of file reading.
#include "HashAlgorithms.h"
#include "OpensslTool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class HashOracle : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = fs::temp_directory_path() / ("murkwell-hash-oracle-" + std::to_string(std::random_device{}()));
        fs::create_directories(s_dir);
        std::mt19937 rng(20261222);
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 2100; ++n)
            lengths.push_back(n);
        lengths.push_back(2500);
        lengths.push_back(5000);
        for (std::size_t n : lengths) {
            std::vector<std::uint8_t> data(n);
            for (auto& b : data)
                b = static_cast<std::uint8_t>(rng());
            const fs::path path = s_dir / fs::path("m").concat(std::to_string(n));
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                        static_cast<std::streamsize>(n));
            s_messages.push_back({path.string(), std::move(data)});
        }
    }

    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

    // One openssl run digests every file; returns path -> upper-case hex, or nothing when
    // the tool is not here.
    static std::optional<std::map<std::string, std::string>> opensslDigests(const std::string& args)
    {
        std::string arguments = "dgst " + args + " -r";
        for (const auto& m : s_messages)
            arguments += ' ' + fs::path(m.path).filename().string();
        const auto printed = runOpenssl(arguments, s_dir.string());
        if (!printed)
            return std::nullopt;
        std::map<std::string, std::string> digests;
        std::istringstream lines(*printed);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string hex, name;
            fields >> hex >> name;
            if (!name.empty() && name[0] == '*')
                name.erase(0, 1);
            for (char& c : hex)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            digests[(s_dir / name).string()] = hex;
        }
        return digests;
    }

    void compareWithOpenssl(const std::string& algorithm, const std::string& args)
    {
        const auto digests = opensslDigests(args);
        if (!digests)
            GTEST_SKIP() << kNoOpensslTool;
        const auto& expected = *digests;
        ASSERT_EQ(expected.size(), s_messages.size()) << "openssl dgst " << args << " did not answer for every file";
        HashAlgorithm alg;
        for (auto& a : hashtest::allAlgorithms())
            if (a.name == algorithm)
                alg = a;
        auto component = alg.make();
        hashtest::forEachCompressForm(algorithm, [&](const char* form) {
            for (const auto& m : s_messages) {
                SCOPED_TRACE(algorithm + " (" + form + ") of " + std::to_string(m.data.size()) + " bytes");
                const std::string& want = expected.at(m.path);
                EXPECT_EQ(hashtest::toHex(hashtest::leading(
                              component->DigestOfString(hashtest::asText(m.data)), alg.digestBytes)),
                          want);
                THashDigest fromFile{};
                ASSERT_TRUE(component->DigestOfFile(m.path, fromFile));
                EXPECT_EQ(hashtest::toHex(hashtest::leading(fromFile, alg.digestBytes)), want);
            }
        });
    }

    struct Message
    {
        std::string path;
        std::vector<std::uint8_t> data;
    };
    static inline fs::path s_dir;
    static inline std::vector<Message> s_messages;
};

TEST_F(HashOracle, SHA256)
{
    compareWithOpenssl("SHA-256", "-sha256");
}

TEST_F(HashOracle, SHA384)
{
    compareWithOpenssl("SHA-384", "-sha384");
}

TEST_F(HashOracle, SHA512)
{
    compareWithOpenssl("SHA-512", "-sha512");
}

TEST_F(HashOracle, RIPEMD160)
{
    // OpenSSL 3 keeps RIPEMD-160 in its legacy provider.
    compareWithOpenssl("RIPEMD-160", "-ripemd160 -provider legacy -provider default");
}

// No outside tool here computes the other RIPEMD variants; they share the padding checked
// above, so the file path and the one-shot path must at least agree at every length.
TEST_F(HashOracle, OtherRIPEMDVariantsAgreeBetweenFileAndString)
{
    for (std::int32_t bits : {128, 256, 320}) {
        auto component = hashtest::ripemd(bits);
        for (const auto& m : s_messages) {
            THashDigest fromFile{};
            ASSERT_TRUE(component->DigestOfFile(m.path, fromFile));
            EXPECT_EQ(hashtest::leading(fromFile, bits / 8u),
                      hashtest::leading(component->DigestOfString(hashtest::asText(m.data)), bits / 8u))
                << "RIPEMD-" << bits << " of " << m.data.size() << " bytes";
        }
    }
}

} // namespace
