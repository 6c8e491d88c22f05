/*
 * Feeds bytes through four 64-bit lanes, one 32-byte stripe at a time, holding back a partial
 * stripe until later bytes complete it. value() folds the lanes, the byte count and the held-back
 * tail into one word without changing any state, so more bytes can still be added. ofFile reads a
 * file in 1 MiB chunks through update() and then takes value().
 */
#include "codigest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t Prime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t Prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t Prime5 = 0x27D4EB2F165667C5ULL;

uint64_t rotated(uint64_t value, int bits)
{
    // bits must lie between 1 and 63; a shift by 64 would be undefined. The callers pass only
    // constants in that range.
    return (value << bits) | (value >> (64 - bits));
}

// The function reads its words in little-endian order on every host.
uint64_t word64(const uint8_t* bytes)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

// The 32-bit word comes back widened, so the product with a prime in value() is taken in 64-bit
// arithmetic.
uint64_t word32(const uint8_t* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

uint64_t round(uint64_t lane, uint64_t input)
{
    return rotated(lane + input * Prime2, 31) * Prime1;
}

uint64_t merged(uint64_t digest, uint64_t lane)
{
    return (digest ^ round(0, lane)) * Prime1 + Prime4;
}

void stripe(uint64_t (&lanes)[4], const uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i)
        lanes[i] = round(lanes[i], word64(bytes + 8 * i));
}

} // namespace

void OsiDigest::update(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // total_ counts every byte, including those still held in pending_, and value() mixes it in.
    total_ += size;
    if (pendingSize_ > 0) {
        // For example, with 20 bytes pending and 50 arriving, 12 complete the stripe. Of the
        // remaining 38, one whole stripe runs through the loop and 6 are held.
        const std::size_t taken = std::min(size, Stripe - pendingSize_);
        std::memcpy(pending_ + pendingSize_, bytes, taken);
        pendingSize_ += taken;
        bytes += taken;
        size -= taken;
        if (pendingSize_ < Stripe)
            return;
        stripe(lanes_, pending_);
        pendingSize_ = 0;
    }
    // The lanes are kept in registers over the run of whole stripes.
    uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    for (; size >= Stripe; bytes += Stripe, size -= Stripe)
        stripe(lanes, bytes);
    std::memcpy(lanes_, lanes, sizeof lanes);
    // Fewer than Stripe bytes remain here, and pending_ is empty at this point, so they start at
    // its offset 0.
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
}

uint64_t OsiDigest::value() const
{
    uint64_t digest = Prime5;
    // A run shorter than one stripe never touched the lanes, so the digest starts from a constant
    // instead.
    if (total_ >= Stripe) {
        digest = rotated(lanes_[0], 1) + rotated(lanes_[1], 7) + rotated(lanes_[2], 12) + rotated(lanes_[3], 18);
        for (const uint64_t lane : lanes_)
            digest = merged(digest, lane);
    }
    digest += total_;
    const uint8_t* bytes = pending_;
    std::size_t size = pendingSize_;
    // The tail goes in 8-byte words, then at most one 4-byte word, then single bytes. For example,
    // 13 pending bytes give one word of each size and one byte.
    for (; size >= 8; bytes += 8, size -= 8)
        digest = rotated(digest ^ round(0, word64(bytes)), 27) * Prime1 + Prime4;
    if (size >= 4) {
        digest = rotated(digest ^ (word32(bytes) * Prime1), 23) * Prime2 + Prime3;
        bytes += 4;
        size -= 4;
    }
    for (; size > 0; ++bytes, --size)
        digest = rotated(digest ^ (*bytes * Prime5), 11) * Prime1;
    digest ^= digest >> 33;
    digest *= Prime2;
    digest ^= digest >> 29;
    digest *= Prime3;
    digest ^= digest >> 32;
    return digest;
}

bool OsiDigest::ofFile(const char* path, uint64_t& digest, int& error)
{
    digest = 0;
    error = 0;
    // ENOENT is reported here without touching the file system.
    if (!path || !*path) {
        error = ENOENT;
        return false;
    }
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = errno;
        return false;
    }
    ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t Chunk = std::size_t(1) << 20;
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[Chunk]);
    OsiDigest sum;
    for (;;) {
        const ssize_t got = ::read(file, buffer.get(), Chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno != 0 ? errno : EIO;
            break;
        }
        if (got == 0)
            break;
        sum.update(buffer.get(), std::size_t(got));
    }
    ::close(file);
    // After a failed read, the partial sum is discarded and digest stays 0.
    if (error != 0)
        return false;
    digest = sum.value();
    return true;
}
