#include "qmsoutputsize.h"

#include <gtest/gtest.h>

#include "qmsoundfile.h"

namespace {

// Frames of a duration at a rate.
int64_t framesOf(int hours, int minutes, int rate)
{
    return (int64_t(hours) * 3600 + int64_t(minutes) * 60) * rate;
}

using qmtest::soundDescription;

// Each output type of Record As (and the 64-bit containers a source may
// bring) at a length just short of its container's limit and one past it;
// a type without a limit takes ten hours of doubles or its own samples.
TEST(OutputSizeTest, ARenderFitsItsTypeUpToThe32BitSizesOfWavAiffAndSvxOnly)
{
    struct Case {
        const char* name;
        int32_t format;
        int channels, rate;
        int64_t fits, tooLong; // frames; tooLong 0: no limit
    };
    const int r = 44100;
    const Case cases[] = {
        // A WAV file passes 4 GiB at about 1 h 41 min of stereo doubles at
        // 44.1 kHz, 3 h 23 min of floats and 2 h 4 min of 24-bit at 96 kHz.
        {"double WAV", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, r, framesOf(1, 41, r), framesOf(1, 42, r)},
        {"float WAV", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, r, framesOf(3, 22, r), framesOf(3, 24, r)},
        {"24-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 96000, framesOf(2, 4, 96000), framesOf(2, 5, 96000)},
        {"16-bit WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, r, framesOf(6, 45, r), framesOf(6, 46, r)},
        {"32-bit WAVEX", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 2, r, framesOf(3, 22, r), framesOf(3, 24, r)},
        {"u-law WAV", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2, r, framesOf(13, 30, r), framesOf(13, 32, r)},
        {"A-law WAV", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, r, framesOf(13, 30, r), framesOf(13, 32, r)},
        {"IMA ADPCM WAV", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, r, framesOf(23, 0, r), framesOf(24, 30, r)},
        {"MS ADPCM WAV", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, r, framesOf(23, 0, r), framesOf(24, 30, r)},
        {"double AIFF", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, 2, r, framesOf(1, 41, r), framesOf(1, 42, r)},
        {"16-bit AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, r, framesOf(6, 45, r), framesOf(6, 46, r)},
        {"16-bit 8SVX", SF_FORMAT_SVX | SF_FORMAT_PCM_16, 1, r, framesOf(13, 30, r), framesOf(13, 32, r)},
        {"double RF64", SF_FORMAT_RF64 | SF_FORMAT_DOUBLE, 2, r, framesOf(10, 0, r), 0},
        {"double W64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, 2, r, framesOf(10, 0, r), 0},
        {"double CAF", SF_FORMAT_CAF | SF_FORMAT_DOUBLE, 2, r, framesOf(10, 0, r), 0},
        {"double AU", SF_FORMAT_AU | SF_FORMAT_DOUBLE, 2, r, framesOf(10, 0, r), 0},
        {"24-bit FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, r, framesOf(10, 0, r), 0},
        {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, r, framesOf(10, 0, r), 0},
        {"32-bit NIST", SF_FORMAT_NIST | SF_FORMAT_PCM_32, 2, r, framesOf(10, 0, r), 0},
        {"double raw", SF_FORMAT_RAW | SF_FORMAT_DOUBLE, 2, r, framesOf(10, 0, r), 0},
        {"24-bit PAF", SF_FORMAT_PAF | SF_FORMAT_PCM_24, 2, r, framesOf(10, 0, r), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SF_INFO info = soundDescription(c.format, c.channels, c.rate);
        string_ext<char> why;
        EXPECT_TRUE(QMsOutputFits(info, c.fits, &why));
        EXPECT_TRUE(why.empty());
        if (c.tooLong > 0) {
            EXPECT_FALSE(QMsOutputFits(info, c.tooLong, &why));
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(OutputSizeTest, TheRefusalNamesTheLimitAndWhatTheRenderWouldTake)
{
    const SF_INFO info = soundDescription(SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 44100);
    string_ext<char> why;
    // The case: a 3-hour stereo source rendered to double WAV.
    ASSERT_FALSE(QMsOutputFits(info, framesOf(3, 0, 44100), &why));
    EXPECT_STREQ(why.c_str(), "The render would take 7.62 GB, more than the 4 GiB a WAV file can hold");
    // A file whose header and data together pass 2^32 bytes is refused even
    // when its data alone would not.
    const int64_t dataFrames = 0xFFFFFFFFLL / 16;
    EXPECT_FALSE(QMsOutputFits(info, dataFrames, nullptr));
    EXPECT_TRUE(QMsOutputFits(info, dataFrames - 8192, nullptr));
    // A codec whose size is not known ahead is not judged.
    EXPECT_EQ(QMsSampleDataBytes(soundDescription(SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000), 1000), -1);
    EXPECT_TRUE(QMsOutputFits(soundDescription(SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000), int64_t(1) << 40, nullptr));
}

} // namespace
