#pragma once

// Volume sectors as implementations that are not the service's make them: the openssl tool for
// AES, Botan's Twofish block cipher with CBC written out here, and the lmk IV over an MD5
// compression function of our own.
#include <gtest/gtest.h>

#include <botan/block_cipher.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sectororacle {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSector = 512;

inline std::string hex(const Bytes& b)
{
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline Bytes plain64(std::uint64_t n)
{
    Bytes iv(16, 0);
    for (int i = 0; i < 8; ++i)
        iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return iv;
}

inline Bytes fileBytes(const std::string& path, std::uint64_t offset, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes b(size);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
    return b;
}

inline void putFileBytes(const std::string& path, std::uint64_t offset, const Bytes& b)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// openssl enc over one buffer, no padding.
inline Bytes opensslEnc(bool decrypt, const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& input)
{
    char in[] = "/tmp/mw-enc-in-XXXXXX";
    const int fd = ::mkstemp(in);
    [[maybe_unused]] const ssize_t w = ::write(fd, input.data(), input.size());
    ::close(fd);
    const std::string out = std::string(in) + ".out";
    const std::string cmd = "openssl enc " + std::string(decrypt ? "-d " : "") + "-" + cipher + " -nopad -K " + hex(key) +
                            " -iv " + hex(iv) + " -in " + in + " -out " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Bytes result = fileBytes(out, 0, input.size());
    ::unlink(in);
    ::unlink(out.c_str());
    return result;
}

// MD5's compression function, RFC 1321, written out here so that the lmk IV is checked
// against something other than the service's libcrypto call.
struct Md5
{
    std::uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    void block(const std::uint8_t* p)
    {
        static const std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9,
                                  14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) | (std::uint32_t(p[4 * i + 3]) << 24);
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const std::uint32_t t = d;
            d = c;
            c = b;
            const std::uint32_t x = a + f + K[i] + m[g];
            b = b + ((x << R[i]) | (x >> (32 - R[i])));
            a = t;
        }
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
    }
};

inline Bytes lmkIvOf(std::uint64_t n, const Bytes& plaintextSector)
{
    Bytes data(plaintextSector.begin() + 16, plaintextSector.end());
    const std::uint32_t tail[4] = {std::uint32_t(n & 0xFFFFFFFFu), std::uint32_t(((n >> 32) & 0xFFFFFFu) | 0x80000000u),
                                   4024u, 0u};
    for (std::uint32_t w : tail)
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    Md5 md5;
    for (std::size_t off = 0; off < data.size(); off += 64)
        md5.block(data.data() + off);
    Bytes iv;
    for (std::uint32_t w : md5.s)
        for (int i = 0; i < 4; ++i)
            iv.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return iv;
}

inline Bytes twofishCbc(const Bytes& key24, const Bytes& iv, Bytes data)
{
    auto tf = Botan::BlockCipher::create_or_throw("Twofish");
    tf->set_key(key24);
    Bytes chain = iv;
    for (std::size_t off = 0; off < data.size(); off += 16) {
        for (int i = 0; i < 16; ++i)
            data[off + static_cast<std::size_t>(i)] ^= chain[static_cast<std::size_t>(i)];
        tf->encrypt(data.data() + off);
        chain.assign(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + 16));
    }
    return data;
}

inline Bytes twofishCbcDecrypt(const Bytes& key24, const Bytes& iv, Bytes data)
{
    auto tf = Botan::BlockCipher::create_or_throw("Twofish");
    tf->set_key(key24);
    Bytes chain = iv;
    for (std::size_t off = 0; off < data.size(); off += 16) {
        const Bytes cipher(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + 16));
        tf->decrypt(data.data() + off);
        for (int i = 0; i < 16; ++i)
            data[off + static_cast<std::size_t>(i)] ^= chain[static_cast<std::size_t>(i)];
        chain = cipher;
    }
    return data;
}

// Sector n as stored under a layout (the driver's algorithm id and its keys, as the record
// holds them), decrypted by the implementations above.
inline Bytes decryptSector(std::uint16_t algorithm, const std::vector<Bytes>& keys, std::uint64_t n, const Bytes& stored)
{
    if (algorithm == 0)
        return stored;
    static const char* const aes[] = {nullptr, nullptr, "aes-256-cbc", "aes-128-cbc", "aes-192-cbc"};
    const bool lmk = keys.size() == 64;
    Bytes key = keys[lmk ? n % 64 : 0];
    if (lmk)
        key[0] ^= 0x55;
    const Bytes iv = lmk ? Bytes(16, 0) : plain64(n);
    Bytes plain;
    if (algorithm == 1) {
        key.resize(24, 0);
        plain = twofishCbcDecrypt(key, iv, stored);
    } else {
        plain = opensslEnc(true, aes[algorithm], key, iv, stored);
    }
    if (lmk) {
        const Bytes tweak = lmkIvOf(n, plain);
        for (std::size_t i = 0; i < 16; ++i)
            plain[i] ^= tweak[i];
    }
    return plain;
}

} // namespace sectororacle
