// MP3 import speed as a multiple of real time: seconds of audio converted
// into the ".aif" per second of wall time ("realtime" counter). Where the
// lame or mpg123 commands are installed, their MP3 decoders writing a WAV
// file of the same input run beside it for comparison.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sndfile.h>
#include <string>
#include <vector>

#include "qmsconvertmp3.h"
#include "qmtestfiles.h"

namespace {

constexpr int32_t Rate = 44100;
constexpr int32_t Seconds = 60;

// A stereo MP3 of two tones with some noise, made once per run.
const std::string& mp3File(const qmtest::TempFolder& folder)
{
    static const std::string path = [&folder] {
        const std::string file = folder.path("bench.mp3");
        SF_INFO info{};
        info.samplerate = Rate;
        info.channels = 2;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
        if (!out)
            return std::string();
        // Floats: libsndfile's MPEG encoder mangles interleaved 16-bit stereo.
        std::vector<float> block(2 * 4096);
        uint32_t noise = 1;
        for (int64_t done = 0; done < int64_t(Seconds) * Rate; done += 4096) {
            for (int f = 0; f < 4096; ++f) {
                noise = noise * 1664525u + 1013904223u;
                const double t = double(done + f) / Rate;
                const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.05;
                block[2 * f] = float(0.3 * std::sin(2 * M_PI * 440 * t) + n);
                block[2 * f + 1] = float(0.3 * std::sin(2 * M_PI * 1250 * t) - n);
            }
            sf_writef_float(out, block.data(), 4096);
        }
        sf_close(out);
        return file;
    }();
    return path;
}

qmtest::TempFolder& benchFolder()
{
    static qmtest::TempFolder folder("qmsmp3bench");
    return folder;
}

void BM_ConvertMp3ToAiff(benchmark::State& state)
{
    const std::string& mp3 = mp3File(benchFolder());
    const std::string aif = benchFolder().path("bench.aif");
    if (mp3.empty()) {
        state.SkipWithError("no MP3 encoder in libsndfile");
        return;
    }
    for (auto _ : state) {
        QMsConvertMp3 converter(mp3.c_str(), nullptr, nullptr);
        if (converter.resultPath() != aif) {
            state.SkipWithError("conversion failed");
            return;
        }
        state.PauseTiming();
        std::filesystem::remove(aif);
        state.ResumeTiming();
    }
    state.counters["realtime"] =
        benchmark::Counter(double(Seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMp3ToAiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// A command-line decoder writing a WAV file of the same input; skipped where
// the program is not installed.
void decodeByCommand(benchmark::State& state, const std::string& program, const std::string& arguments)
{
    const std::string& mp3 = mp3File(benchFolder());
    const std::string wav = benchFolder().path("bench.wav");
    if (mp3.empty() || std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
        state.SkipWithError((program + " is not installed").c_str());
        return;
    }
    std::string command = program + " " + arguments;
    for (size_t at; (at = command.find("IN")) != std::string::npos;)
        command.replace(at, 2, "'" + mp3 + "'");
    for (size_t at; (at = command.find("OUT")) != std::string::npos;)
        command.replace(at, 3, "'" + wav + "'");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError((program + " failed").c_str());
            return;
        }
    }
    std::filesystem::remove(wav);
    state.counters["realtime"] =
        benchmark::Counter(double(Seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LameDecodeToWav(benchmark::State& state)
{
    decodeByCommand(state, "lame", "--quiet --decode IN OUT");
}
BENCHMARK(BM_LameDecodeToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mpg123DecodeToWav(benchmark::State& state)
{
    decodeByCommand(state, "mpg123", "--quiet -w OUT IN");
}
BENCHMARK(BM_Mpg123DecodeToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the file flushed to the disk, as the converter does before
// it gives the ".aif" its name.
void BM_Mpg123DecodeToWavAndSync(benchmark::State& state)
{
    decodeByCommand(state, "mpg123", "--quiet -w OUT IN && sync OUT");
}
BENCHMARK(BM_Mpg123DecodeToWavAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
