/*
 * Carries whole sectors between a volume's file and memory, either through the pool with a
 * callback or returning when done. Up to 64 sectors go as one task; a longer write is encrypted in
 * pieces in the caller's buffer, then written in one call. Longer reads differ: the pooled form
 * lets each piece read and decrypt its own part, while the blocking form reads everything first
 * and then decrypts in pieces.
 */
#include "driver/io/SectorMoves.h"

#include "driver/volume/Volume.h"

#include <atomic>

namespace corbenix {

namespace {

// The cipher over [begin, end) of the request.
PiecePool::Body cipherBody(Volume* volume, bool writing, std::uint64_t first, std::uint8_t* data)
{
    return [volume, writing, first, data](std::size_t begin, std::size_t end, unsigned worker) {
        // Pieces count from the request's start: with `first` 1000, piece [64, 128) is volume
        // sectors 1064 to 1127, found 64 sectors into `data`.
        std::uint8_t* piece = data + begin * kSectorSize;
        if (writing)
            volume->encrypt(first + begin, piece, end - begin, worker);
        else
            volume->decrypt(first + begin, piece, end - begin, worker);
    };
}

} // namespace

void moveSectors(PiecePool& pool, const std::shared_ptr<Volume>& volume, bool writing, std::uint64_t first,
                 std::uint8_t* data, std::size_t count, std::function<void(std::uint32_t)> done)
{
    // The bodies use this bare pointer; the final callback holds the shared one, which keeps the
    // volume until `done` has run.
    Volume* v = volume.get();
    auto error = std::make_shared<std::atomic<std::uint32_t>>(0);
    if (count <= kSectorGrain) {
        pool.submit(
            1, 1,
            [v, writing, first, data, count, error](std::size_t, std::size_t, unsigned worker) {
                *error = v->transfer(writing, first, data, count, worker);
            },
            [volume, error, done = std::move(done)] { done(*error); });
        return;
    }
    // One worker reads or writes the file while the others are free for other requests.
    auto fileStep = [v, writing, first, data, count, error](std::size_t, std::size_t, unsigned) {
        *error = writing ? v->writeCiphertext(first, data, count) : v->readCiphertext(first, data, count);
    };
    if (writing) {
        pool.submit(count, kSectorGrain, cipherBody(v, true, first, data),
                    [&pool, volume, error, fileStep, done = std::move(done)]() mutable {
                        // Submitted from the end of the encryption, so the file write starts only
                        // once every piece in `data` is ciphertext.
                        pool.submit(1, 1, fileStep, [volume, error, done = std::move(done)] { done(*error); });
                    });
        return;
    }
    // Reads take their stripes shared, which holds up no other read, so each piece reads its
    // own part: the copy out of the cache is spread over the workers too.
    pool.submit(
        count, kSectorGrain,
        [v, first, data, error](std::size_t begin, std::size_t end, unsigned worker) {
            // Only a failure is stored, so a piece that succeeds later cannot wipe it out; of
            // several failures the last one stored stays.
            if (const std::uint32_t e = v->transfer(false, first + begin, data + begin * kSectorSize, end - begin, worker))
                *error = e;
        },
        [volume, error, done = std::move(done)] { done(*error); });
}

std::uint32_t moveSectorsNow(PiecePool& pool, Volume& volume, bool writing, std::uint64_t first,
                             std::uint8_t* data, std::size_t count, unsigned slot, unsigned slots)
{
    if (count <= kSectorGrain && slot < slots)
        return volume.transfer(writing, first, data, count, slot);
    if (count <= kSectorGrain) {
        std::atomic<std::uint32_t> error{0};
        pool.run(1, 1, [&](std::size_t, std::size_t, unsigned worker) {
            error = volume.transfer(writing, first, data, count, worker);
        });
        return error;
    }
    if (writing) {
        pool.run(count, kSectorGrain, cipherBody(&volume, true, first, data));
        return volume.writeCiphertext(first, data, count);
    }
    // A failed read returns before the decryption, so `data` then holds nothing deciphered.
    if (const std::uint32_t e = volume.readCiphertext(first, data, count))
        return e;
    pool.run(count, kSectorGrain, cipherBody(&volume, false, first, data));
    return 0;
}

} // namespace corbenix
