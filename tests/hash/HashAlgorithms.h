/*
 * Gives the hash tests one table of algorithms to loop over, plus ways to run them by different
 * routes. Each table entry can build a component for one-shot digests and can also drive the
 * matching engine through Init, Update and Final, so a test can compare the two results. For the
 * SHA-2 algorithms a test can repeat its checks under each compression form, chosen through a
 * selector that is shared state and stays pinned only while the check runs. The remaining helpers
 * cut digests to their used bytes and convert bytes to text.
 */
#pragma once

#include "hash/HashAlgRIPEMD_U.h"
#include "hash/HashAlgSHA256_U.h"
#include "hash/HashAlgSHA384_U.h"
#include "hash/HashAlgSHA512_U.h"
#include "hash/SHA256Compress.h"
#include "hash/SHA512Core.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Every algorithm of the family, by the name its vector file uses, as a component and as its
// engine fed in given pieces (to check the buffering against the one-shot digest).
struct HashAlgorithm
{
    std::string name;
    // How many leading bytes of a THashDigest belong to this algorithm; the array is the same size
    // for all of them.
    std::size_t digestBytes;
    std::function<std::unique_ptr<THashAlg>()> make;
    std::function<std::vector<std::uint8_t>(const std::vector<std::span<const std::uint8_t>>&)> digestPieces;
};

namespace hashtest {

// Init must come before the first Update, and the pieces are hashed in order as one message: "a"
// then "bc" must equal "abc". Each size is narrowed to 32 bits, so a piece has to stay below 4
// GiB.
template <class Context, class Engine>
std::vector<std::uint8_t> runPieces(Engine& engine, std::size_t bytes,
                                    const std::vector<std::span<const std::uint8_t>>& pieces)
{
    Context ctx;
    engine.Init(ctx);
    for (const auto& piece : pieces)
        engine.Update(ctx, piece.data(), static_cast<std::uint32_t>(piece.size()));
    // Zeroed first, so bytes that Final leaves alone have a known value.
    THashDigest digest{};
    engine.Final(digest, ctx);
    return {digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

inline std::unique_ptr<THashAlg> ripemd(std::int32_t bits)
{
    auto alg = std::make_unique<THashAlgRIPEMD>();
    alg->SetDigestSize(bits);
    return alg;
}

inline std::vector<HashAlgorithm> allAlgorithms()
{
    std::vector<HashAlgorithm> all;
    all.push_back({"SHA-256", 32, [] { return std::make_unique<THashAlgSHA256>(); },
                   [](const auto& p) {
                       THashAlgSHA256Engine e;
                       return runPieces<TSHA256Context>(e, 32, p);
                   }});
    all.push_back({"SHA-384", 48, [] { return std::make_unique<THashAlgSHA384>(); },
                   [](const auto& p) {
                       // SHA-384 runs on the SHA-512 context type; its own engine and the shorter
                       // length of 48 bytes set it apart.
                       THashAlgSHA384Engine e;
                       return runPieces<TSHA512Context>(e, 48, p);
                   }});
    all.push_back({"SHA-512", 64, [] { return std::make_unique<THashAlgSHA512>(); },
                   [](const auto& p) {
                       THashAlgSHA512Engine e;
                       return runPieces<TSHA512Context>(e, 64, p);
                   }});
    for (std::int32_t bits : {128, 160, 256, 320}) {
        const std::size_t bytes = static_cast<std::size_t>(bits) / 8;
        // The lambdas capture by value because they run after this loop's variables are gone.
        all.push_back({"RIPEMD-" + std::to_string(bits), bytes, [bits] { return ripemd(bits); },
                       [bits, bytes](const auto& p) {
                           THashAlgRIPEMDEngine e;
                           // The engine needs its size before runPieces calls Init and Final; 320
                           // bits, for instance, go with 40 returned bytes.
                           e.DigestSize = bits;
                           return runPieces<TRIPEMDContext>(e, bytes, p);
                       }});
    }
    return all;
}

// Every form of the SHA-256 and SHA-512 compression this machine runs, the portable one first.
inline std::vector<hashdetail::NamedCompress<hashdetail::SHA256CompressFn>> sha256Forms()
{
    auto forms = hashdetail::sha256CompressAccelerated();
    // Put in front of whatever accelerated forms were found; if there were none, the portable form
    // is still tested.
    forms.insert(forms.begin(), {"portable", &hashdetail::sha256CompressPortable});
    return forms;
}

inline std::vector<hashdetail::NamedCompress<hashdetail::SHA512CompressFn>> sha512Forms()
{
    auto forms = hashdetail::sha512CompressAccelerated();
    forms.insert(forms.begin(), {"portable", &hashdetail::sha512CompressPortable});
    return forms;
}

// Runs `check` once with each compression form pinned, for the algorithms that have several.
template <class Check>
void forEachCompressForm(const std::string& algorithm, Check check)
{
    if (algorithm == "SHA-256") {
        for (const auto& form : sha256Forms()) {
            // The pin lasts until the end of this iteration, so check must do its hashing before
            // it returns and not store work for later.
            hashdetail::ScopedCompress pin(hashdetail::sha256Selector(), form.fn);
            check(form.name);
        }
    } else if (algorithm == "SHA-384" || algorithm == "SHA-512") {
        // Both algorithms go through the one SHA-512 selector, so pinning it covers SHA-384 too.
        for (const auto& form : sha512Forms()) {
            hashdetail::ScopedCompress pin(hashdetail::sha512Selector(), form.fn);
            check(form.name);
        }
    } else {
        // No selector here, so check runs once and the text only labels its messages.
        check("the only form");
    }
}

inline std::vector<std::uint8_t> leading(const THashDigest& digest, std::size_t bytes)
{
    return {digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(bytes)};
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : bytes) {
        // High half first: 0xBA gives 11 and 10, hence "BA". No group spaces are added, unlike in
        // DigestAsHex for the SHA-2 sizes.
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// The view borrows the vector's memory, so the vector must outlive it and stay unchanged; do not
// pass a temporary whose view is kept.
inline std::string_view asText(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace hashtest
