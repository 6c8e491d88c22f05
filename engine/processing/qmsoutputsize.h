// Whether a render of a known length fits the sound-file container it is
// written in. WAV (and WAVEX), AIFF and IFF/8SVX describe their chunks in
// unsigned 32-bit size fields: past 4 GiB a writer wraps them, and readers
// then see only the remainder of the audio. A render that such a container
// cannot hold is refused before its first byte, since both its length and
// its format are known at the start. RF64, W64, CAF, AU (which marks a long
// file's size as unknown), FLAC, Ogg, NIST, PAF and raw files carry no
// limit a render reaches.
#pragma once

#include <cstdint>
#include <sndfile.h>

#include "costring.h"

struct QMsContainerLimit {
    // "a WAV", "an AIFF", "an IFF/8SVX" (as a message names it); null for a
    // container without such a limit.
    const char* container = nullptr;
    // The most sample data (bytes) the container describes, its header
    // chunks allowed for.
    int64_t dataBytes = 0;
};

// The limit of the major type of a libsndfile format code.
QMsContainerLimit QMsContainerLimitOf(int32_t format);

// Bytes of sample data that frames take in the description's format (the
// channels and subtype of info); ADPCM is counted at 4.5 bits a sample,
// more than its blocks take. -1 when the subtype's size is not known
// before it is written (other codecs).
int64_t QMsSampleDataBytes(const SF_INFO& info, int64_t frames);

// True when frames in the description fit its container; otherwise false,
// and why (when not null) receives a message that names the limit and what
// the render would need.
bool QMsOutputFits(const SF_INFO& info, int64_t frames, string_ext<char>* why);
