#include "driver/volume/SectorCipher.h"

#include "base/SecureMemory.h"
#include "driver/volume/LockedBuffer.h"
#include "driver/volume/VectorRegisters.h"

#include <botan/block_cipher.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace corbenix {

namespace {

constexpr std::size_t kBlock = 16;
// Sectors deciphered in one call, at most.
constexpr std::size_t kRun = 64;
// The IV a context is keyed with, and the one the lmk IV's sectors are first deciphered with.
constexpr std::uint8_t kZeroIv[1][kBlock] = {};

// CBC with one of the volume's keys, for each algorithm family: one sector at a time when
// encrypting, a run of consecutive sectors under the same key when decrypting, each sector
// with its own IV.
class CbcKeys
{
public:
    virtual ~CbcKeys() = default;
    virtual void encrypt(unsigned key, unsigned worker, const std::uint8_t iv[kBlock], std::uint8_t* sector) = 0;
    virtual void decrypt(unsigned key, unsigned worker, const std::uint8_t (*ivs)[kBlock], std::uint8_t* sectors,
                         std::size_t count) = 0;
};

// AES from libcrypto, which uses the processor's AES instructions. Its contexts must not be
// shared between threads, so each worker keys its own, on first use.
//
// Setting a new IV costs libcrypto about as much as deciphering the sector. A context is keyed
// once instead, and its CBC chain runs on from call to call: a sector's IV is brought in by
// folding the difference between it and where the chain stands into the first block. That
// also lets a run of sectors decrypt in one call, which the AES instructions pipeline.
class AesKeys final : public CbcKeys
{
public:
    AesKeys(const EVP_CIPHER* cipher, std::span<const std::uint8_t> keys, std::size_t keyLength, unsigned workers)
        : m_cipher(cipher)
        , m_keys(keys.size())
        , m_keyLength(keyLength)
        , m_contexts(workers)
    {
        std::memcpy(m_keys.data(), keys.data(), keys.size());
        clearVectorRegisters();
    }

    ~AesKeys() override
    {
        for (auto& worker : m_contexts)
            for (auto& pair : worker)
                for (Chained& c : pair)
                    EVP_CIPHER_CTX_free(c.ctx); // libcrypto cleanses the key schedule
    }

    void encrypt(unsigned key, unsigned worker, const std::uint8_t iv[kBlock], std::uint8_t* sector) override
    {
        Chained& c = context(key, worker, 1);
        for (std::size_t i = 0; i < kBlock; ++i)
            sector[i] ^= iv[i] ^ c.chain[i];
        int produced = 0;
        EVP_CipherUpdate(c.ctx, sector, &produced, sector, static_cast<int>(kSectorSize));
        std::memcpy(c.chain, sector + kSectorSize - kBlock, kBlock);
    }

    void decrypt(unsigned key, unsigned worker, const std::uint8_t (*ivs)[kBlock], std::uint8_t* sectors,
                 std::size_t count) override
    {
        Chained& c = context(key, worker, 0);
        // Each sector's first block comes out XORed with the ciphertext block before it (or
        // with the chain, for the first); those are overwritten in place, so they are kept.
        std::uint8_t before[kRun][kBlock];
        for (std::size_t done = 0; done < count; done += kRun) {
            const std::size_t run = std::min(kRun, count - done);
            std::uint8_t* data = sectors + done * kSectorSize;
            std::memcpy(before[0], c.chain, kBlock);
            for (std::size_t i = 1; i < run; ++i)
                std::memcpy(before[i], data + i * kSectorSize - kBlock, kBlock);
            std::memcpy(c.chain, data + run * kSectorSize - kBlock, kBlock);
            int produced = 0;
            EVP_CipherUpdate(c.ctx, data, &produced, data, static_cast<int>(run * kSectorSize));
            for (std::size_t i = 0; i < run; ++i)
                for (std::size_t b = 0; b < kBlock; ++b)
                    data[i * kSectorSize + b] ^= before[i][b] ^ ivs[done + i][b];
        }
    }

private:
    struct Chained
    {
        EVP_CIPHER_CTX* ctx = nullptr;
        std::uint8_t chain[kBlock] = {}; // the last ciphertext block the context saw
    };

    Chained& context(unsigned key, unsigned worker, int enc)
    {
        Chained& c = m_contexts[worker][key][enc];
        if (c.ctx == nullptr) {
            c.ctx = EVP_CIPHER_CTX_new();
            EVP_CipherInit_ex2(c.ctx, m_cipher, m_keys.data() + key * m_keyLength, kZeroIv[0], enc, nullptr);
            clearVectorRegisters(); // the key and its schedule passed through them
            EVP_CIPHER_CTX_set_padding(c.ctx, 0);
        }
        return c;
    }

    const EVP_CIPHER* m_cipher;
    LockedBuffer m_keys;
    std::size_t m_keyLength;
    std::vector<std::array<std::array<Chained, 2>, MURKWELL_KEY_SLOTS>> m_contexts;
};

// Twofish from Botan. A keyed Botan cipher is read-only while it encrypts, so one key
// schedule per key serves every worker; CBC is chained here.
class TwofishKeys final : public CbcKeys
{
public:
    TwofishKeys(std::span<const std::uint8_t> keys, std::size_t keyLength)
    {
        for (std::size_t k = 0; k * keyLength < keys.size(); ++k) {
            auto cipher = Botan::BlockCipher::create_or_throw("Twofish");
            cipher->set_key(keys.data() + k * keyLength, keyLength);
            clearVectorRegisters();
            m_ciphers.push_back(std::move(cipher));
        }
    }

    void encrypt(unsigned key, unsigned, const std::uint8_t iv[kBlock], std::uint8_t* sector) override
    {
        const std::uint8_t* chain = iv;
        for (std::size_t off = 0; off < kSectorSize; off += kBlock) {
            for (std::size_t i = 0; i < kBlock; ++i)
                sector[off + i] ^= chain[i];
            m_ciphers[key]->encrypt(sector + off);
            chain = sector + off;
        }
    }

    void decrypt(unsigned key, unsigned, const std::uint8_t (*ivs)[kBlock], std::uint8_t* sectors,
                 std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i)
            decryptSector(key, ivs[i], sectors + i * kSectorSize);
    }

private:
    void decryptSector(unsigned key, const std::uint8_t iv[kBlock], std::uint8_t* sector)
    {
        // Decrypt every block at once, then undo the chaining from the last block back, so
        // that each block still sees its predecessor's ciphertext.
        std::uint8_t ciphertext[kSectorSize];
        std::memcpy(ciphertext, sector, kSectorSize);
        m_ciphers[key]->decrypt_n(ciphertext, sector, kSectorSize / kBlock);
        for (std::size_t i = 0; i < kBlock; ++i)
            sector[i] ^= iv[i];
        for (std::size_t off = kBlock; off < kSectorSize; off += kBlock)
            for (std::size_t i = 0; i < kBlock; ++i)
                sector[off + i] ^= ciphertext[off - kBlock + i];
        secureWipe(ciphertext, sizeof ciphertext);
    }

    std::vector<std::unique_ptr<Botan::BlockCipher>> m_ciphers;
};

// Sector n with one key and the plain64 IV, or with key n mod 64 and the lmk IV.
class CbcSectorCipher final : public SectorCipher
{
public:
    CbcSectorCipher(std::unique_ptr<CbcKeys> keys, bool lmk)
        : m_keys(std::move(keys))
        , m_lmk(lmk)
    {
    }

    void encrypt(std::uint64_t firstSector, std::uint8_t* data, std::size_t sectors, unsigned worker) override
    {
        std::uint8_t iv[kBlock];
        for (std::size_t i = 0; i < sectors; ++i) {
            const std::uint64_t n = firstSector + i;
            std::uint8_t* sector = data + i * kSectorSize;
            if (m_lmk)
                lmkIv(n, sector, iv);
            else
                plain64Iv(n, iv);
            m_keys->encrypt(keyOf(n), worker, iv, sector);
        }
        secureWipe(iv, sizeof iv);
        clearVectorRegisters(); // the round keys were in them
    }

    void decrypt(std::uint64_t firstSector, std::uint8_t* data, std::size_t sectors, unsigned worker) override
    {
        std::uint8_t ivs[kRun][kBlock];
        for (std::size_t done = 0; done < sectors;) {
            const std::uint64_t n = firstSector + done;
            std::uint8_t* at = data + done * kSectorSize;
            if (!m_lmk) {
                const std::size_t run = std::min(kRun, sectors - done);
                for (std::size_t i = 0; i < run; ++i)
                    plain64Iv(n + i, ivs[i]);
                m_keys->decrypt(0, worker, ivs, at, run);
                done += run;
                continue;
            }
            // Blocks 1..31 decrypt without the IV; it is computed from them and then
            // folded into block 0.
            m_keys->decrypt(keyOf(n), worker, kZeroIv, at, 1);
            lmkIv(n, at, ivs[0]);
            for (std::size_t b = 0; b < kBlock; ++b)
                at[b] ^= ivs[0][b];
            ++done;
        }
        secureWipe(ivs, sizeof ivs);
        clearVectorRegisters(); // the round keys were in them
    }

private:
    unsigned keyOf(std::uint64_t sector) const { return m_lmk ? static_cast<unsigned>(sector % 64) : 0; }

    std::unique_ptr<CbcKeys> m_keys;
    bool m_lmk;
};

class PlainSectorCipher final : public SectorCipher
{
public:
    void encrypt(std::uint64_t, std::uint8_t*, std::size_t, unsigned) override {}
    void decrypt(std::uint64_t, std::uint8_t*, std::size_t, unsigned) override {}
};

} // namespace

std::unique_ptr<SectorCipher> SectorCipher::create(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                                   unsigned workers, std::string& why)
{
    if (request.cipher == Cipher::None)
        return std::make_unique<PlainSectorCipher>();
    const bool lmk = request.keyCount == 64;
    if (request.keyCount != 1 && !lmk) {
        why = "only one key or 64 keys are served";
        return nullptr;
    }
    // Twofish takes its 20-byte key zero-padded to 24 bytes, a key length it accepts.
    const std::size_t used = request.cipher == Cipher::Twofish ? 24 : request.keyLength;
    LockedBuffer keys(used * request.keyCount);
    std::memset(keys.data(), 0, keys.size());
    for (std::size_t k = 0; k < request.keyCount; ++k) {
        std::memcpy(keys.data() + k * used, keySlots.data() + k * MURKWELL_KEY_SLOT_SIZE, request.keyLength);
        if (lmk)
            keys.data()[k * used] ^= 0x55;
    }
    clearVectorRegisters();
    const std::span<const std::uint8_t> material(keys.data(), keys.size());
    std::unique_ptr<CbcKeys> cbc;
    switch (request.cipher) {
    case Cipher::AES128:
        cbc = std::make_unique<AesKeys>(EVP_aes_128_cbc(), material, used, workers);
        break;
    case Cipher::AES192:
        cbc = std::make_unique<AesKeys>(EVP_aes_192_cbc(), material, used, workers);
        break;
    case Cipher::AES256:
        cbc = std::make_unique<AesKeys>(EVP_aes_256_cbc(), material, used, workers);
        break;
    case Cipher::Twofish:
        cbc = std::make_unique<TwofishKeys>(material, used);
        break;
    case Cipher::None:
        break;
    }
    if (!cbc) {
        why = "unknown algorithm";
        return nullptr;
    }
    return std::make_unique<CbcSectorCipher>(std::move(cbc), lmk);
}

} // namespace corbenix
