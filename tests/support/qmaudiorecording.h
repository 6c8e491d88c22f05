// The null audio device as the tests steer and read it: the recording file
// or a failure after some cycles, named through the environment for the life
// of a scope, and the recorded float WAV read whole.
#pragma once

#include <sndfile.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audiodevice.h"
#include "qmtestfiles.h"

namespace qmtest {

// Names a file in a temporary folder as the null device's recording while
// the object lives.
class NullRecording {
public:
    NullRecording() : folder_("qmaudio") { ::setenv(OsxAudioNullRecordingVariable, path().c_str(), 1); }
    ~NullRecording() { ::unsetenv(OsxAudioNullRecordingVariable); }
    NullRecording(const NullRecording&) = delete;
    NullRecording& operator=(const NullRecording&) = delete;

    std::string path() const { return folder_.path("recording.wav"); }

private:
    TempFolder folder_;
};

// Makes the null device fail after that many cycles of each start while the
// object lives, as a device unplugged while playing.
class NullDeviceFailure {
public:
    explicit NullDeviceFailure(int cycles)
    {
        ::setenv(OsxAudioNullFailVariable, std::to_string(cycles).c_str(), 1);
    }
    ~NullDeviceFailure() { ::unsetenv(OsxAudioNullFailVariable); }
    NullDeviceFailure(const NullDeviceFailure&) = delete;
    NullDeviceFailure& operator=(const NullDeviceFailure&) = delete;
};

struct RecordedSound {
    bool ok = false;
    int rate = 0;
    int channels = 0;
    int format = 0;
    // Interleaved frames.
    std::vector<float> samples;

    std::size_t frames() const { return channels > 0 ? samples.size() / std::size_t(channels) : 0; }
};

inline RecordedSound readRecording(const std::string& path)
{
    RecordedSound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    sound.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    sound.ok = sf_readf_float(file, sound.samples.data(), info.frames) == info.frames;
    sf_close(file);
    return sound;
}

} // namespace qmtest
