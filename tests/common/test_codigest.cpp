// The 64-bit digest: the published values of the function for short texts,
// a run fed in pieces of every length that straddles its 32-byte stripes,
// and a file's digest beside a read that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "codigest.h"
#include "qmtestfiles.h"

namespace {

uint64_t digestOf(const void* data, std::size_t size)
{
    OsiDigest digest;
    digest.update(data, size);
    return digest.value();
}

std::vector<uint8_t> counting(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

TEST(OsiDigest, KnownValues)
{
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 0xEF46DB3751D8E999ULL},
        {"a", 0xD24EC4F1A98C6E5BULL},
        {"abc", 0x44BC2CF5AD770999ULL},
        {"The quick brown fox jumps over the lazy dog", 0x0B242D361FDA71BCULL},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(digestOf(text.data(), text.size()), value) << text;
    const std::vector<uint8_t> bytes = counting(1000);
    EXPECT_EQ(digestOf(bytes.data(), bytes.size()), 0x25275608A9CFC168ULL);
}

TEST(OsiDigest, PiecesOfAnyLengthGiveTheDigestOfTheWhole)
{
    const std::vector<uint8_t> bytes = counting(1000);
    const uint64_t whole = digestOf(bytes.data(), bytes.size());
    for (std::size_t piece = 1; piece <= 70; ++piece) {
        OsiDigest digest;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            digest.update(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(digest.value(), whole) << piece;
    }
    std::vector<uint8_t> changed = bytes;
    changed[500] ^= 1;
    EXPECT_NE(digestOf(changed.data(), changed.size()), whole);
}

TEST(OsiDigest, AFileIsDigestedWholeAndAFailedOpenTellsWhy)
{
    qmtest::TempFolder temp("qmdigest");
    ASSERT_TRUE(temp.ok());
    // Larger than one read of the file, so that its pieces are joined.
    const std::vector<uint8_t> bytes = counting(3 * 1024 * 1024 + 5);
    const std::string path = temp.path("song.wav");
    qmtest::writeBytes(path, bytes);
    uint64_t digest = 0;
    int error = -1;
    ASSERT_TRUE(OsiDigest::ofFile(path.c_str(), digest, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(digest, digestOf(bytes.data(), bytes.size()));

    EXPECT_FALSE(OsiDigest::ofFile(temp.path("missing.wav").c_str(), digest, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(OsiDigest::ofFile(temp.dir().c_str(), digest, error)) << "a folder cannot be read";
    EXPECT_EQ(error, EISDIR);
}

} // namespace
