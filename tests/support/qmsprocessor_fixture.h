// Fixtures of the processor and wave-stream tests and benchmarks: process
// design files (".qmir") synchronised from a realisation file written
// directly, multichannel blocks of known sines, and the delay and level of
// one channel against another.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mdldsp.h"
#include "qmarealisation.h"
#include "qmsfilters.h"
#include "qmsdesign_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsresponse_fixture.h"

namespace qmsprocessor {

using qmsdesign::Realisation;
using qmsdesign::Ref;
using qmsdesign::Segment;

// Writes the realisation beside path (".qmfr") and synchronises the design
// file at path from it; false when either file is not made.
inline bool makeDesign(const std::string& path, const Realisation& realisation, bool minimumPhase)
{
    const std::string qmfr = path + ".qmfr";
    if (!qmsdesign::writeRealisation(qmfr, realisation))
        return false;
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
    Ref<QMsProcessDesign> design(new QMsProcessDesign(path.c_str()));
    design->synchronise(file.get(), nullptr, 0, minimumPhase);
    Ref<QMsProcessDesign> check(new QMsProcessDesign(path.c_str()));
    return check->NumberOfSegments == int32_t(realisation.segments.size());
}

// One segment over the whole file: a flat curve at `curve` dB, the given
// gain and air.
inline Realisation flat(int channels, int timeSteps, double air = 0.0, double curve = 0.0, double gain = 0.0)
{
    Realisation r;
    r.channels = channels;
    r.timeSteps = timeSteps;
    r.segments = {Segment{0, timeSteps, 0, 1, gain, air, curve}};
    return r;
}

// Sample of the test sine of channel c at frame: 300 Hz + 200 Hz per
// channel, amplitude 0.25 / (1 + c), so that every channel is told apart.
inline double sine(int channel, int64_t frame, double rate = 44100.0)
{
    const double f = 300.0 + 200.0 * channel;
    return 0.25 / (1 + channel) * std::sin(2.0 * std::numbers::pi * f * double(frame) / rate);
}

// Fills frames 0 .. size - 1 of every channel with the test sines from
// frame `start` of the stream.
inline void fillSines(MdlInterleavedBuffer* buffer, int64_t start)
{
    for (int c = 0; c < buffer->channels(); ++c)
        for (int i = 0; i < buffer->size(); ++i)
            qmsresponse::at(buffer, c, i) = sine(c, start + i);
}

// The test sine of a channel through a 5 Hz DC blocker, as the chain's
// input side treats it.
inline std::vector<double> blockedSine(int channel, int64_t frames)
{
    QMsAC_Coupling blocker(44100.0, 5.0);
    std::vector<double> x;
    for (int64_t i = 0; i < frames; ++i)
        x.push_back(blocker.step(sine(channel, i)));
    return x;
}

// Root mean square of samples [from, to) of a recorded channel.
inline double rms(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i)
        sum += x[i] * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Largest difference between y[i + delay] and x[i] over [from, to).
inline double largestDifference(const std::vector<double>& x, const std::vector<double>& y, std::size_t delay,
                                std::size_t from, std::size_t to)
{
    double largest = 0.0;
    for (std::size_t i = from; i < to && i + delay < y.size(); ++i)
        largest = std::max(largest, std::fabs(y[i + delay] - x[i]));
    return largest;
}

// A sound file read whole through the module's stream.
struct Sound {
    bool ok = false;
    int rate = 0;
    int format = 0;
    std::vector<std::vector<double>> channels;   // samples per channel

    std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

inline Sound readSound(const std::string& path)
{
    Sound sound;
    auto stream = qmafixture::openAudio(path);
    auto buffer = qmsresponse::buffer(stream ? stream->channels() : 1, 4096);
    if (!stream || !buffer)
        return sound;
    sound.rate = stream->samplingRate();
    sound.format = stream->format();
    sound.channels.resize(std::size_t(stream->channels()));
    for (;;) {
        int32_t frame = 0;
        const int32_t n = stream->read(buffer.get(), frame, buffer->size());
        for (int c = 0; c < stream->channels(); ++c)
            for (int i = 0; i < n; ++i)
                sound.channels[std::size_t(c)].push_back(qmsresponse::at(buffer.get(), c, i));
        if (n < buffer->size())
            break;
    }
    sound.ok = int64_t(sound.frames()) == stream->samples();
    return sound;
}

// Writes the test sines of `channels` channels, `frames` long.
inline bool writeSines(const std::string& path, int channels, int64_t frames, int rate = 44100,
                       int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    if (!qmafixture::loadModule())
        return false;
    auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = qmsresponse::buffer(channels, 4096);
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    if (!stream || !buffer || !stream->openForWriting(path.c_str(), info))
        return false;
    for (int64_t done = 0; done < frames;) {
        const int32_t n = int32_t(std::min<int64_t>(buffer->size(), frames - done));
        fillSines(buffer.get(), done);
        int32_t frame = 0;
        if (stream->write(buffer.get(), frame, n) != n)
            return false;
        done += n;
    }
    return stream->close();
}

} // namespace qmsprocessor
