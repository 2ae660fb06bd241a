// Throughput of our engines next to OpenSSL's libcrypto doing the same work in the same run.
// Run by hand: build/bench/hash_bench [seconds-per-measurement]
#include "hash/HashAlgRIPEMD_U.h"
#include "hash/HashAlgSHA256_U.h"
#include "hash/HashAlgSHA512_U.h"
#include "hash/SHA256Compress.h"
#include "hash/SHA512Core.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of several timed runs of `work` on `bytes` bytes, in MB/s (10^6 bytes per second).
double megabytesPerSecond(std::size_t bytes, double seconds, const std::function<void()>& work)
{
    // Five runs share the requested time, so with the default of 1 second each run lasts at least
    // 0.2 s. The fastest is kept because other load on the machine can only slow a run down.
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        std::size_t rounds = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        // The body runs before the limit is tested, so even a limit of 0 measures one call. With
        // 1048576 bytes and 100 rounds in 0.2 s, the result is 1048576 * 100 / 0.2 / 1e6, about
        // 524 MB/s.
        do {
            work();
            ++rounds;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds / 5);
        best = std::max(best, static_cast<double>(bytes) * static_cast<double>(rounds) / elapsed / 1e6);
    }
    return best;
}

// Each measured digest leaves one byte here. A volatile write has to happen, so the optimizer
// cannot drop the hashing whose result nobody else reads.
volatile std::uint8_t g_sink;

void opensslDigest(const EVP_MD* md, const std::vector<std::uint8_t>& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    g_sink = out[0];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // RIPEMD-160 may be available only from the legacy provider. Loading a provider explicitly
    // stops OpenSSL from bringing in the default one on demand, so that one is loaded by name too,
    // or the SHA fetches could find nothing.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    // A fetch gives null when no loaded provider has the algorithm; the table loop then prints a
    // note for that row and goes on.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MD* rmd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);

    THashAlgSHA256 ourSha256;
    THashAlgSHA512 ourSha512;
    THashAlgRIPEMD160 ourRmd160;

    struct Row
    {
        const char* name;
        THashAlg* ours;
        const EVP_MD* theirs;
    };
    const Row rows[] = {{"SHA-256", &ourSha256, sha256}, {"SHA-512", &ourSha512, sha512}, {"RIPEMD-160", &ourRmd160, rmd160}};

    // An empty list means no accelerated form can be used here, and the portable one is named.
    // Otherwise the first entry is reported as the one in use.
    const auto sha256Fast = hashdetail::sha256CompressAccelerated();
    const auto sha512Fast = hashdetail::sha512CompressAccelerated();
    std::printf("compression in use: SHA-256 %s, SHA-512 %s\n", sha256Fast.empty() ? "portable" : sha256Fast[0].name,
                sha512Fast.empty() ? "portable" : sha512Fast[0].name);
    std::printf("%-12s %9s %12s %12s %7s\n", "algorithm", "message", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (std::size_t size : {std::size_t{16} << 10, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<std::uint8_t>(i * 131 + 7);
        const std::string_view text(reinterpret_cast<const char*>(data.data()), size);
        for (const Row& row : rows) {
            if (row.theirs == nullptr) {
                std::printf("%-12s OpenSSL has no %s here\n", row.name, row.name);
                continue;
            }
            // Both sides hash the same buffer from start to finish in each call, so the cost of
            // setting up and finishing a digest counts for both.
            const double ours = megabytesPerSecond(size, seconds, [&] { g_sink = row.ours->DigestOfString(text)[0]; });
            const double theirs = megabytesPerSecond(size, seconds, [&] { opensslDigest(row.theirs, data); });
            std::printf("%-12s %6zu KiB %12.0f %12.0f %7.2f\n", row.name, size >> 10, ours, theirs, ours / theirs);
        }
    }
    // Every other form, for the record of what the dispatch buys.
    std::vector<std::uint8_t> data(std::size_t{1} << 20, 0x5A);
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto report = [&](const char* algorithm, const char* form, THashAlg& alg) {
        const double mbps = megabytesPerSecond(data.size(), seconds, [&] { g_sink = alg.DigestOfString(text)[0]; });
        std::printf("%-12s %-16s 1024 KiB %8.0f MB/s\n", algorithm, form, mbps);
    };
    {
        // The braces limit how long each pin lives: it must be gone before the next form is chosen
        // and measured.
        hashdetail::ScopedCompress pin(hashdetail::sha256Selector(), &hashdetail::sha256CompressPortable);
        report("SHA-256", "portable", ourSha256);
    }
    {
        hashdetail::ScopedCompress pin(hashdetail::sha512Selector(), &hashdetail::sha512CompressPortable);
        report("SHA-512", "portable", ourSha512);
    }
    // Prints no rows when the list is empty, as the portable form was already measured above.
    for (const auto& form : sha512Fast) {
        hashdetail::ScopedCompress pin(hashdetail::sha512Selector(), form.fn);
        report("SHA-512", form.name, ourSha512);
    }

    // The digests are released before the providers that supplied them. EVP_MD_free accepts null,
    // so a failed fetch needs no test here, while the providers are tested before unloading.
    EVP_MD_free(sha256);
    EVP_MD_free(sha512);
    EVP_MD_free(rmd160);
    if (legacy != nullptr)
        OSSL_PROVIDER_unload(legacy);
    if (deflt != nullptr)
        OSSL_PROVIDER_unload(deflt);
    return 0;
}
