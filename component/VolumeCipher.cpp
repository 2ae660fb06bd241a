/*
 * Turns a password into the next entry of a record's key table. The cipher selects both the digest
 * and how many of its leading bytes become the key; the digest is cleared after the copy.
 */
#include "component/VolumeCipher.h"

#include "hash/HashAlgRIPEMD_U.h"
#include "hash/HashAlgSHA256_U.h"
#include "hash/HashAlgSHA384_U.h"
#include "hash/HashAlgSHA512_U.h"

#include <cstring>
#include <memory>

void AddKey(TDriverVolumeRecord& record, TVolumeCipher cipher, std::string_view password)
{
    if (record.KeyCount >= MURKWELL_KEY_SLOTS)
        return;
    std::unique_ptr<THashAlg> hash;
    std::uint16_t keyLength = 0;
    switch (cipher) {
    case cipherTwoFish:
        keyLength = 20;
        hash = std::make_unique<THashAlgRIPEMD160>();
        break;
    case cipherAES256:
        keyLength = 32;
        hash = std::make_unique<THashAlgSHA512>();
        break;
    case cipherAES128:
        keyLength = 16;
        hash = std::make_unique<THashAlgSHA256>();
        break;
    case cipherAES192:
        keyLength = 24;
        hash = std::make_unique<THashAlgSHA384>();
        break;
    // Leaves before the record is touched, so neither the key length nor the count changes.
    default:
        return;
    }
    // One length serves the whole record, so its keys must be added with the same cipher. AES192,
    // for example, keeps 24 of SHA-384's 48 bytes.
    record.KeyLength = keyLength;
    THashDigest digest = hash->DigestOfString(password);
    std::memcpy(record.Keys[record.KeyCount], digest.data(), keyLength);
    hash->ClearDigest(digest);
    ++record.KeyCount;
}
