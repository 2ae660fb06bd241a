#pragma once

#include "base/SecureMemory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The buffering, padding and length field that every engine of the family shares. An engine
// brings its context record (State, Count[2] low word first, Buffer of one block), its word
// size, block size and the byte order of its length field, and a compression function over
// whole blocks; this scheme does the rest.
namespace hashdetail {

enum class ByteOrder { Big, Little };

template <class Word>
inline Word loadWord(const std::uint8_t* in, ByteOrder order) noexcept
{
    Word w = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) {
        const std::size_t shift = order == ByteOrder::Big ? 8 * (sizeof(Word) - 1 - i) : 8 * i;
        w |= static_cast<Word>(in[i]) << shift;
    }
    return w;
}

template <class Word>
inline void storeWord(std::uint8_t* out, Word w, ByteOrder order) noexcept
{
    for (std::size_t i = 0; i < sizeof(Word); ++i) {
        const std::size_t shift = order == ByteOrder::Big ? 8 * (sizeof(Word) - 1 - i) : 8 * i;
        out[i] = static_cast<std::uint8_t>(w >> shift);
    }
}

// Writes the first `bytes` bytes of the chaining words, each word in the given order.
template <class Word>
inline void storeState(std::uint8_t* out, const Word* state, std::size_t bytes, ByteOrder order) noexcept
{
    std::uint8_t word[sizeof(Word)];
    for (std::size_t done = 0; done < bytes; done += sizeof(Word)) {
        storeWord(word, state[done / sizeof(Word)], order);
        std::memcpy(out + done, word, bytes - done < sizeof(Word) ? bytes - done : sizeof(Word));
    }
}

template <class Context, std::size_t BlockSize, ByteOrder LengthOrder>
class MDScheme
{
    using Word = std::remove_cvref_t<decltype(Context::Count[0])>;
    static_assert(sizeof(Context::Buffer) == BlockSize);
    static constexpr std::size_t kLengthSize = 2 * sizeof(Word);

public:
    // compress(state, blocks, count) runs the compression function over `count` whole blocks.
    template <class Compress>
    static void update(Context& ctx, const std::uint8_t* data, std::uint32_t length, Compress compress)
    {
        std::size_t index = static_cast<std::size_t>((ctx.Count[0] >> 3) % BlockSize);
        const Word added = static_cast<Word>(static_cast<Word>(length) << 3);
        ctx.Count[0] += added;
        if (ctx.Count[0] < added)
            ++ctx.Count[1];
        ctx.Count[1] += static_cast<Word>(static_cast<Word>(length) >> (8 * sizeof(Word) - 3));

        const std::size_t partLen = BlockSize - index;
        std::size_t i = 0;
        if (length >= partLen) {
            std::memcpy(ctx.Buffer + index, data, partLen);
            compress(ctx.State, ctx.Buffer, 1);
            i = partLen;
            const std::size_t whole = (length - i) / BlockSize;
            if (whole != 0)
                compress(ctx.State, data + i, whole);
            i += whole * BlockSize;
            index = 0;
        }
        if (length > i)
            std::memcpy(ctx.Buffer + index, data + i, length - i);
    }

    // Feeds the padding and the length field; the engine then writes its output and wipes.
    template <class Compress>
    static void pad(Context& ctx, Compress compress)
    {
        static constexpr std::uint8_t kPadding[BlockSize] = {0x80};
        std::uint8_t lengthField[kLengthSize];
        if constexpr (LengthOrder == ByteOrder::Big) {
            storeWord(lengthField, ctx.Count[1], ByteOrder::Big);
            storeWord(lengthField + sizeof(Word), ctx.Count[0], ByteOrder::Big);
        } else {
            storeWord(lengthField, ctx.Count[0], ByteOrder::Little);
            storeWord(lengthField + sizeof(Word), ctx.Count[1], ByteOrder::Little);
        }
        const std::size_t index = static_cast<std::size_t>((ctx.Count[0] >> 3) % BlockSize);
        const std::size_t padLen =
            index < BlockSize - kLengthSize ? BlockSize - kLengthSize - index : 2 * BlockSize - kLengthSize - index;
        update(ctx, kPadding, static_cast<std::uint32_t>(padLen), compress);
        update(ctx, lengthField, kLengthSize, compress);
    }

    static void wipe(Context& ctx) noexcept { secureWipe(&ctx, sizeof ctx); }
};

} // namespace hashdetail
