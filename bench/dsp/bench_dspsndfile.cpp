// Reading a sound file through the module's stream, as the analysis pass and
// the wave-stream processor do: a 16-bit stereo WAV file of ten seconds at
// 44.1 kHz read block by block into a ring buffer. Items are frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "coheld.h"
#include "mdldsp.h"
#include "mdlsnd.h"
#include "module.h"

namespace {

constexpr int32_t FileFrames = 441000;
constexpr int32_t RingFrames = 16384;

OsiModule& module()
{
    static OsiModule staged((std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0").c_str());
    return staged;
}

MdlInterleavedBuffer* newRing()
{
    auto* ring = static_cast<MdlInterleavedBuffer*>(module().create(MdlInterleavedBufferClassId, 1));
    if (ring && ring->initialise(2, RingFrames))
        ring->reset();
    return ring;
}

// Writes the benchmark file through the module's own writer; answers its
// path, or an empty text when it could not be written.
std::string writeTestFile()
{
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("qm_bench_snd_" + std::to_string(getpid()) + ".wav"))
                                 .string();
    auto* stream = static_cast<MdlSndStream*>(module().create(MdlSndStreamClassId, 2));
    MdlInterleavedBuffer* ring = newRing();
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    info.channels = 2;
    info.samplerate = 44100;
    bool written = stream && ring && stream->openForWriting(file.c_str(), info);
    for (int32_t f = 0; written && f < RingFrames; ++f) {
        ring->writeBuffer(0)[f * ring->alignment()] = (f % 200 - 100) / 128.0;
        ring->writeBuffer(1)[f * ring->alignment()] = (f % 300 - 150) / 256.0;
    }
    int32_t frame = 0;
    for (int32_t done = 0; written && done < FileFrames; done += RingFrames) {
        const int32_t n = std::min(RingFrames, FileFrames - done);
        written = stream->write(ring, frame, n) == n;
    }
    written = written && stream->close();
    OsiReleaseCounted(stream);
    OsiReleaseCounted(ring);
    return written ? file : std::string();
}

// Reads the whole file in blocks of range(0) frames.
void BM_SndStreamReadWav16Stereo(benchmark::State& state)
{
    const std::string file = writeTestFile();
    auto* stream = static_cast<MdlSndStream*>(module().create(MdlSndStreamClassId, 2));
    MdlInterleavedBuffer* ring = newRing();
    if (file.empty() || !stream || !ring || !stream->openForReading(file.c_str())) {
        state.SkipWithError("no sound stream or test file");
        OsiReleaseCounted(stream);
        OsiReleaseCounted(ring);
        std::remove(file.c_str());
        return;
    }
    const int32_t block = static_cast<int32_t>(state.range(0));
    int64_t frames = 0;
    for (auto _ : state) {
        stream->seekStart();
        int32_t frame = 0;
        int32_t got = 0;
        while ((got = stream->read(ring, frame, block)) > 0)
            frames += got;
        benchmark::DoNotOptimize(ring->readBuffer(0)[0]);
    }
    state.SetItemsProcessed(frames);
    OsiReleaseCounted(stream);
    OsiReleaseCounted(ring);
    std::remove(file.c_str());
}
BENCHMARK(BM_SndStreamReadWav16Stereo)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

} // namespace
