// A 64-bit digest of a run of bytes (the XXH64 function, seed 0): it runs at
// the speed memory delivers the bytes and tells two contents apart short of
// one made on purpose to collide. Stamps keep it to tell whether a file
// still holds what it held when they were written.
#pragma once

#include <cstddef>
#include <cstdint>

class OsiDigest {
public:
    // Adds the bytes; the digest of a run fed in pieces is that of the run
    // fed at once.
    void update(const void* data, std::size_t size);
    // The digest of every byte added so far; more may be added after.
    uint64_t value() const;

    // The digest of the whole file at path, read from its start to its end.
    // False, error then the system's reason (ENOENT for a null or empty
    // path), when it cannot be opened or a read fails.
    static bool ofFile(const char* path, uint64_t& digest, int& error);

private:
    static constexpr std::size_t Stripe = 32;

    uint64_t lanes_[4] = {0x9E3779B185EBCA87ULL + 0xC2B2AE3D27D4EB4FULL, 0xC2B2AE3D27D4EB4FULL, 0,
                          0 - 0x9E3779B185EBCA87ULL};
    uint64_t total_ = 0;
    // The bytes of a stripe not yet whole.
    uint8_t pending_[Stripe] = {};
    std::size_t pendingSize_ = 0;
};
