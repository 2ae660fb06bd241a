// Published test vectors from plain data files, run through every way a digest can be made:
// the component (twice, so a final that forgets to reset shows), the engine fed byte by byte,
// and the engine fed in random pieces.
#include "HashAlgorithms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {

// One In/Out pair of a data file. The line is that of the In entry; it names the vector in failure
// messages and seeds its random pieces.
struct Vector
{
    std::string algorithm;
    std::string file;
    int line = 0;
    std::vector<std::uint8_t> message;
    std::string digestHex;
};

// Takes two digits at a time, so "616263" becomes 61 62 63 and an empty string gives an empty
// message. Text that does not start with a hex digit makes std::stoi throw, which stops the load.
std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Strips the carriage return too, so files with Windows line ends read the same. A blank line has
// no first character to keep and returns early, before npos could be used as a start position.
std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Reads line by line with two pieces of state: the section, which names the algorithm until the
// next one, and the current vector. In starts a vector afresh, Repeat lengthens its message, and
// Out stores a copy. So Repeat has to stand between In and Out, and an In without an Out adds
// nothing.
std::vector<Vector> loadVectors()
{
    std::vector<Vector> vectors;
    const std::filesystem::path dir = std::filesystem::path(MURKWELL_TEST_DATA) / "hash";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".vec")
            continue;
        std::ifstream in(entry.path());
        std::string line, section;
        Vector current;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            line = trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            if (line.front() == '[') {
                // Drops the two brackets: "[SHA-256]" becomes "SHA-256", which must match an
                // algorithm's name exactly.
                section = line.substr(1, line.size() - 2);
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                throw std::runtime_error(entry.path().string() + ":" + std::to_string(number) + ": no '='");
            const std::string key = trim(line.substr(0, eq));
            const std::string value = trim(line.substr(eq + 1));
            if (key == "In") {
                current = Vector{section, entry.path().filename().string(), number, fromHex(value), {}};
            } else if (key == "Repeat") {
                // The unit is copied first because a vector must not insert a range of itself.
                // Counting starts at 1 since the message already holds one copy: In = 61 with
                // Repeat = 3 gives 61 61 61.
                const std::vector<std::uint8_t> unit = current.message;
                for (long i = 1; i < std::stol(value); ++i)
                    current.message.insert(current.message.end(), unit.begin(), unit.end());
            } else if (key == "Out") {
                // Kept as text and compared with toHex letter for letter, so the file has to use
                // the same letter case.
                current.digestHex = value;
                vectors.push_back(current);
            }
        }
    }
    return vectors;
}

// Loaded at the first call and shared by the tests. An error in a data file is therefore thrown
// inside the test that asks, not while the program starts.
const std::vector<Vector>& vectors()
{
    static const std::vector<Vector> all = loadVectors();
    return all;
}

// The list is static so the returned reference stays valid. An unknown section name throws, so a
// misspelt heading fails the run instead of leaving its vectors unchecked.
const HashAlgorithm& algorithmNamed(const std::string& name)
{
    static const std::vector<HashAlgorithm> all = hashtest::allAlgorithms();
    for (const auto& alg : all)
        if (alg.name == name)
            return alg;
    throw std::runtime_error("no algorithm " + name);
}

void checkVector(const Vector& v)
{
    SCOPED_TRACE(v.file + ":" + std::to_string(v.line) + " " + v.algorithm);
    const HashAlgorithm& alg = algorithmNamed(v.algorithm);
    // Two hex digits per byte: a 32-byte digest needs 64. A failed assertion leaves only this
    // function, and the caller goes on with the next vector.
    ASSERT_EQ(v.digestHex.size(), 2 * alg.digestBytes);

    auto component = alg.make();
    const std::string_view text = hashtest::asText(v.message);
    EXPECT_EQ(hashtest::toHex(hashtest::leading(component->DigestOfString(text), alg.digestBytes)), v.digestHex);
    EXPECT_EQ(hashtest::toHex(hashtest::leading(component->DigestOfString(text), alg.digestBytes)), v.digestHex)
        << "second digest on the same component differs";

    // Byte by byte is slow for the million letters; pieces of 997 bytes still cross every
    // block boundary at a different offset.
    const std::size_t small = v.message.size() > 10000 ? 997 : 1;
    // The pieces are views into the message, not copies, so they are valid only while v is.
    std::vector<std::span<const std::uint8_t>> pieces;
    // The last piece is cut to what remains: a million bytes make 1003 pieces of 997 and one of 9.
    // An empty message gives no pieces at all.
    for (std::size_t i = 0; i < v.message.size(); i += small)
        pieces.emplace_back(v.message.data() + i, std::min(small, v.message.size() - i));
    EXPECT_EQ(hashtest::toHex(alg.digestPieces(pieces)), v.digestHex) << "fed in pieces of " << small;

    // Seeding with the line number makes a failure repeat with the same cuts. The generator runs
    // on through the three rounds instead of restarting.
    std::mt19937 rng(static_cast<unsigned>(v.line));
    for (int round = 0; round < 3; ++round) {
        pieces.clear();
        for (std::size_t i = 0; i < v.message.size();) {
            // Yields 0 to 299 bytes. A zero leaves i where it was and the loop draws again; the
            // minimum keeps the last piece inside the message.
            const std::size_t n = std::min<std::size_t>(rng() % 300, v.message.size() - i);
            pieces.emplace_back(v.message.data() + i, n); // zero-length pieces on purpose
            i += n;
        }
        EXPECT_EQ(hashtest::toHex(alg.digestPieces(pieces)), v.digestHex) << "fed in random pieces";
    }
}

TEST(HashVectors, FilesHoldEveryAlgorithm)
{
    std::map<std::string, int> perAlgorithm;
    for (const auto& v : vectors())
        ++perAlgorithm[v.algorithm];
    // Indexing the map creates a zero count for an algorithm without vectors, so a missing one is
    // reported by name.
    for (const auto& alg : hashtest::allAlgorithms())
        EXPECT_GE(perAlgorithm[alg.name], 4) << alg.name;
}

// Each vector runs once per compression form the machine has, so the portable forms are
// checked on processors where the engine would pick an accelerated one.
TEST(HashVectors, EveryPublishedVectorMatchesInEveryCompressForm)
{
    for (const auto& v : vectors())
        hashtest::forEachCompressForm(v.algorithm, [&](const char* form) {
            SCOPED_TRACE(form);
            checkVector(v);
        });
}

} // namespace
