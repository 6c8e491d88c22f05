#include "qmsoutputsize.h"

#include <limits>

namespace {

// The largest value of an unsigned 32-bit size field.
constexpr int64_t SizeFieldMaximum = 0xFFFFFFFFLL;
// Room kept for the header chunks written beside the sample data (format,
// fact, peak and marker chunks of any channel count stay well below it).
constexpr int64_t HeaderAllowance = 64 * 1024;

// Bytes of one sample of a subtype, in sixteenths (ADPCM takes a fraction);
// 0 when not known ahead.
int64_t sixteenthsPerSample(int32_t subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 16;
    case SF_FORMAT_PCM_16:
        return 32;
    case SF_FORMAT_PCM_24:
        return 48;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 64;
    case SF_FORMAT_DOUBLE:
        return 128;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
        return 9; // 4 bits a sample and the block headers
    default:
        return 0;
    }
}

} // namespace

QMsContainerLimit QMsContainerLimitOf(int32_t format)
{
    const int64_t limit = SizeFieldMaximum - HeaderAllowance;
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
        return {"a WAV", limit};
    case SF_FORMAT_AIFF:
        return {"an AIFF", limit};
    case SF_FORMAT_SVX:
        return {"an IFF/8SVX", limit};
    default:
        return {};
    }
}

int64_t QMsSampleDataBytes(const SF_INFO& info, int64_t frames)
{
    const int64_t sixteenths = sixteenthsPerSample(info.format & SF_FORMAT_SUBMASK);
    if (sixteenths == 0 || frames < 0 || info.channels < 1)
        return -1;
    // Frames of a render stay far below this bound (a design has fewer than
    // 2^31 steps of at most 2^16 frames); a larger count is taken as too long.
    const int64_t samples = frames * int64_t(info.channels);
    if (frames > std::numeric_limits<int64_t>::max() / 1024 / info.channels)
        return std::numeric_limits<int64_t>::max();
    return (samples * sixteenths + 15) / 16;
}

bool QMsOutputFits(const SF_INFO& info, int64_t frames, string_ext<char>* why)
{
    const QMsContainerLimit limit = QMsContainerLimitOf(info.format);
    const int64_t bytes = QMsSampleDataBytes(info, frames);
    if (!limit.container || bytes < 0 || bytes <= limit.dataBytes)
        return true;
    if (why)
        why->sprintf("The render would take %.2f GB, more than the 4 GiB %s file can hold", double(bytes) / 1e9,
                     limit.container);
    return false;
}
