// Command-line helper of bench/peers.sh: makes the test material and renders
// a file through the whole chain, so that the script can time the render
// beside other tools on the same file.
//   render_tool noise <out.wav> <seconds> <peak dBFS>
//       stereo pink noise at 44.1 kHz (float WAV), normalised to the peak.
//   render_tool design <out.qmir> <frames>
//       a stereo design over that many frames (flat curves, minimum phase)
//       and its four 8192-tap responses A, B, AB and BA as the channels of
//       <out.qmir>.ir.wav; prints whether the design is cross-coupled.
//   render_tool render <in.wav> <design.qmir> <out.wav> <gain dB>
//       the render service's chain: equaliser on, air off, the gain driving
//       the limiter (compressor on); float WAV out of the input's length.
//   render_tool floor <design.qmir> <frames> <gain dB>
//       the chain's arithmetic alone over that many frames of noise held in
//       memory: the design's cross-coupled convolution, in runs of the
//       render's length as the render filters them, and the two-band
//       limiter with oversampled detection and dither, without files,
//       envelopes or the stream around them; prints the CPU seconds of the
//       processing alone.
//   render_tool peak <file>
//       the largest sample and the largest 4x-interpolated (true) peak of
//       the file in dBFS, by a windowed-sinc interpolator of its own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <ctime>
#include <vector>

#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmarealisation.h"
#include "qmsdesign_fixture.h"
#include "qmscrosscoupledfilter.h"
#include "qmsimpulseresponses.h"
#include "qmslimiter.h"
#include "qmsloadmodule.h"
#include "qmsmoduleobject.h"
#include "qmsprocessdesign.h"
#include "qmswavestream.h"

namespace {

constexpr int Rate = 44100;
constexpr int Block = 2048;

using Buffer = QMsModuleObject<MdlInterleavedBuffer>;
using Stream = QMsModuleObject<MdlSndStream>;

Buffer makeBuffer(int channels, int frames)
{
    Buffer b = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    if (b && !b->initialise(channels, frames))
        b.reset();
    return b;
}

bool writeWav(const std::string& path, const std::vector<std::vector<double>>& channels)
{
    const int n = int(channels.size());
    const int64_t frames = int64_t(channels.front().size());
    Stream stream = QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, QMsWaveStreamProcessor::SndStreamVersion);
    Buffer buffer = makeBuffer(n, 8192);
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    info.channels = n;
    info.samplerate = Rate;
    if (!stream || !buffer || !stream->openForWriting(path.c_str(), info))
        return false;
    for (int64_t done = 0; done < frames;) {
        const int32_t count = int32_t(std::min<int64_t>(buffer->size(), frames - done));
        for (int c = 0; c < n; ++c)
            for (int i = 0; i < count; ++i)
                buffer->writeBuffer(c)[int64_t(i) * buffer->alignment()] = channels[std::size_t(c)][std::size_t(done + i)];
        int32_t frame = 0;
        if (stream->write(buffer.get(), frame, count) != count)
            return false;
        done += count;
    }
    return stream->close();
}

// Pink noise by Paul Kellet's economy filter over white noise.
int noise(const std::string& path, double seconds, double peakDb)
{
    const std::size_t frames = std::size_t(seconds * Rate);
    std::vector<std::vector<double>> x(2, std::vector<double>(frames));
    std::mt19937 generator(12345);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double peak = 0.0;
    for (auto& channel : x) {
        double b0 = 0.0, b1 = 0.0, b2 = 0.0;
        for (double& sample : channel) {
            const double w = white(generator);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            sample = b0 + b1 + b2 + w * 0.1848;
            peak = std::max(peak, std::fabs(sample));
        }
    }
    const double scale = std::pow(10.0, peakDb / 20.0) / peak;
    for (auto& channel : x)
        for (double& sample : channel)
            sample *= scale;
    return writeWav(path, x) ? 0 : 1;
}

// The design file's first response set (equaliser on, air off), read
// into `read`; null when the design cannot be read.
const QMsCrosscoupledImpulseResponses* readResponses(const std::string& path, qmsdesign::Ref<QMsProcessDesign>& read)
{
    read = qmsdesign::Ref<QMsProcessDesign>(new QMsProcessDesign(path.c_str()));
    bool force = true;
    if (!read->readContainingRecord(0, force, true))
        return nullptr;
    const QMsCrosscoupledImpulseResponses* set = read->impulseResponses(0, QMsProcessDesign::variant(true, false));
    return set && set->responseBuffer() ? set : nullptr;
}

int design(const std::string& path, int64_t frames)
{
    qmsdesign::Realisation r;
    r.channels = 2;
    r.rate = Rate;
    r.step = Block;
    r.timeSteps = int32_t(frames / Block + 2);
    r.segments = {qmsdesign::Segment{0, r.timeSteps, 0, 1, 0.0, 0.0, 0.0}};
    const std::string qmfr = path + ".qmfr";
    if (!qmsdesign::writeRealisation(qmfr, r))
        return 1;
    qmsdesign::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(qmfr.c_str()));
    qmsdesign::Ref<QMsProcessDesign> made(new QMsProcessDesign(path.c_str()));
    made->synchronise(file.get(), nullptr, 0, true);
    qmsdesign::Ref<QMsProcessDesign> read;
    const QMsCrosscoupledImpulseResponses* set = readResponses(path, read);
    if (!set)
        return 1;
    // Channels A, B, AB and BA: left out = left * A + right * BA, right out
    // = left * AB + right * B (the cross responses are zero when the set is
    // not cross-coupled).
    using Set = QMsCrosscoupledImpulseResponses;
    const Set::Response kinds[4] = {Set::ResponseAToA, Set::ResponseBToB, Set::ResponseAToB, Set::ResponseBToA};
    std::vector<std::vector<double>> ir(4);
    const MdlInterleavedBuffer* b = set->responseBuffer();
    for (int c = 0; c < 4; ++c) {
        const bool present = c < 2 || set->crossCoupled;
        for (int i = 0; i < set->length; ++i)
            ir[std::size_t(c)].push_back(
                present ? b->readBuffer(0)[int64_t(set->offset(kinds[c], false) + i) * b->alignment()] : 0.0);
    }
    std::printf("%s\n", set->crossCoupled ? "cross-coupled" : "through");
    return writeWav(path + ".ir.wav", ir) ? 0 : 1;
}

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

int floorRun(const std::string& designPath, int64_t frames, double gainDb)
{
    qmsdesign::Ref<QMsProcessDesign> read;
    const QMsCrosscoupledImpulseResponses* set = readResponses(designPath, read);
    QMsCrosscoupledFilter stage(Block);
    QMsExtremeLimiter limiter;
    // Noise for one second, used over and over: the work does not depend on
    // the samples.
    constexpr int Frames = 32 * Block;
    constexpr int Run = QMsWaveStreamProcessor::RunFrames;
    static_assert(Frames % Run == 0 && Run % Block == 0, "runs tile the noise, blocks the runs");
    Buffer noise = makeBuffer(2, Frames);
    Buffer filtered = makeBuffer(2, Run);
    if (!set || !set->initialiseFilter(&stage, Block, false) || !stage.enableRuns(Run) || !noise || !filtered
        || !limiter.initialise(Rate, Block, false, true, 24))
        return 1;
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> white(-0.5, 0.5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < Frames; ++i)
            noise->writeBuffer(c)[int64_t(i) * noise->alignment()] = white(generator);
    const double start = cpuSeconds();
    bool ok = true;
    for (int64_t done = 0; done < frames && ok; done += Run) {
        const int at = int(done % Frames);
        ok = stage.processRun(filtered.get(), 0, 1, 0, noise.get(), 0, 1, at);
        for (int block = 0; block < Run && ok; block += Block)
            ok = limiter.process(gainDb, 0.0, filtered.get(), 0, 1, block, filtered.get(), 0, 1, block, nullptr,
                                 nullptr);
    }
    std::printf("%.3f\n", cpuSeconds() - start);
    return ok ? 0 : 1;
}

int render(const std::string& in, const std::string& designPath, const std::string& out, double gainDb)
{
    QMsWaveStreamProcessor stream;
    if (!stream.open(in.c_str(), designPath.c_str(), out.c_str(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24))
        return 1;
    QMsProcessor* processor = stream.processor();
    processor->switches(true, false, false, true);
    processor->gain(gainDb);
    bool more = true;
    bool ok = true;
    while (more && ok)
        ok = stream.fillBuffer(nullptr, more, nullptr);
    return stream.close() && ok ? 0 : 1;
}

// 4x interpolation by a Hann-windowed sinc of 64 taps per phase.
int peak(const std::string& path)
{
    Stream stream = QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, QMsWaveStreamProcessor::SndStreamVersion);
    if (!stream || !stream->openForReading(path.c_str()))
        return 1;
    constexpr int Taps = 64;
    constexpr int Phases = 4;
    double kernel[Phases][Taps];
    for (int p = 0; p < Phases; ++p)
        for (int t = 0; t < Taps; ++t) {
            const double x = (t - Taps / 2 + 1) - double(p) / Phases;
            const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double window = 0.5 + 0.5 * std::cos(M_PI * x / (Taps / 2));
            kernel[p][t] = sinc * window;
        }
    const int channels = stream->channels();
    Buffer buffer = makeBuffer(channels, 65536);
    if (!buffer)
        return 1;
    std::vector<std::vector<double>> history(std::size_t(channels), std::vector<double>(Taps, 0.0));
    double samplePeak = 0.0, truePeak = 0.0;
    int64_t position = 0;
    for (;;) {
        int32_t frame = 0;
        const int32_t n = stream->read(buffer.get(), frame, buffer->size());
        for (int i = 0; i < n; ++i, ++position)
            for (int c = 0; c < channels; ++c) {
                std::vector<double>& h = history[std::size_t(c)];
                const double x = buffer->readBuffer(c)[int64_t(i) * buffer->alignment()];
                h[std::size_t(position % Taps)] = x;
                samplePeak = std::max(samplePeak, std::fabs(x));
                for (int p = 0; p < Phases; ++p) {
                    double y = 0.0;
                    for (int t = 0; t < Taps; ++t)
                        y += kernel[p][t] * h[std::size_t((position - t + Taps) % Taps)];
                    truePeak = std::max(truePeak, std::fabs(y));
                }
            }
        if (n < buffer->size())
            break;
    }
    std::printf("%.2f %.2f\n", 20.0 * std::log10(std::max(samplePeak, 1e-12)),
                20.0 * std::log10(std::max(truePeak, 1e-12)));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!QmsLoadModule(QM_STAGE_DIR "/lib/")) {
        std::fprintf(stderr, "the DSP module could not be loaded\n");
        return 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "noise" && argc == 5)
        return noise(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    if (command == "design" && argc == 4)
        return design(argv[2], std::atoll(argv[3]));
    if (command == "render" && argc == 6)
        return render(argv[2], argv[3], argv[4], std::atof(argv[5]));
    if (command == "floor" && argc == 5)
        return floorRun(argv[2], std::atoll(argv[3]), std::atof(argv[4]));
    if (command == "peak" && argc == 3)
        return peak(argv[2]);
    std::fprintf(stderr,
                 "usage: render_tool noise <out.wav> <seconds> <peak dBFS>\n"
                 "       render_tool design <out.qmir> <frames>\n"
                 "       render_tool render <in.wav> <design.qmir> <out.wav> <gain dB>\n"
                 "       render_tool floor <design.qmir> <frames> <gain dB>\n"
                 "       render_tool peak <file>\n");
    return 2;
}
