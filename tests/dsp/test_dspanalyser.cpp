// The analysis spectrum analyser as the first analysis pass uses it: created
// from the staged module, fed frames of a ring of interleaved samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dsptesthost.h"
#include "mdldsp.h"
#include "mdlsnd.h"

using dsptest::Held;

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr int32_t Order = 10;
constexpr int32_t N = 1 << Order;
constexpr int32_t Bins = N / 2 + 1;
constexpr int32_t Measure = 256;

// Samples of one channel by ring frame.
using Signal = std::function<double(int32_t frame)>;

Signal sine(double amplitude, double bin, double phase = 0.0)
{
    return [=](int32_t f) { return amplitude * std::sin(2.0 * Pi * bin * f / N + phase); };
}

Signal noise(uint32_t seed, int32_t frames)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    auto values = std::make_shared<std::vector<double>>(frames);
    for (double& v : *values)
        v = uniform(generator);
    return [values](int32_t f) { return (*values)[f % values->size()]; };
}

Signal negated(Signal s)
{
    return [s](int32_t f) { return -s(f); };
}

Signal silence()
{
    return [](int32_t) { return 0.0; };
}

// Sum over bins of a one-sided spectrum: the mean square of the frame it
// came from (Parseval), since bins 1 .. N/2 - 1 stand for two bins each.
double totalPower(const double* spectrum)
{
    double total = spectrum[0] + spectrum[N / 2];
    for (int32_t k = 1; k < N / 2; ++k)
        total += 2.0 * spectrum[k];
    return total;
}

class AnalyserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        analyser_ = dsptest::create<MdlQuimerSpectrumAnalyser>(MdlQuimerSpectrumAnalyserClassId, 1);
        ring_ = dsptest::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
        ASSERT_NE(analyser_, nullptr);
        ASSERT_NE(ring_, nullptr);
    }

    // A ring of `frames` frames, one signal per channel.
    void fill(const std::vector<Signal>& signals, int32_t frames)
    {
        ASSERT_TRUE(ring_->initialise(static_cast<int32_t>(signals.size()), frames));
        for (size_t c = 0; c < signals.size(); ++c)
            for (int32_t f = 0; f < frames; ++f)
                ring_->writeBuffer(static_cast<int32_t>(c))[f * ring_->alignment()] = signals[c](f);
    }

    // Analyses the frame at `start` with the identity channel map; answers
    // the frame process() leaves.
    int32_t analyse(int32_t start)
    {
        std::vector<int32_t> map(ring_->channels());
        for (size_t c = 0; c < map.size(); ++c)
            map[c] = static_cast<int32_t>(c);
        int32_t frame = start;
        EXPECT_FALSE(analyser_->process(ring_.get(), map.data(), frame));
        return frame;
    }

    static void expectSameSpectrum(const double* actual, const double* expected, double tolerance)
    {
        ASSERT_NE(actual, nullptr);
        ASSERT_NE(expected, nullptr);
        for (int32_t k = 0; k < Bins; ++k)
            ASSERT_NEAR(actual[k], expected[k], tolerance) << "bin " << k;
    }

    static void expectZeroSpectrum(const double* actual, double tolerance)
    {
        ASSERT_NE(actual, nullptr);
        for (int32_t k = 0; k < Bins; ++k)
            ASSERT_NEAR(actual[k], 0.0, tolerance) << "bin " << k;
    }

    Held<MdlQuimerSpectrumAnalyser> analyser_;
    Held<MdlInterleavedBuffer> ring_;
};

const int32_t StereoMap[] = {0, 1};

TEST_F(AnalyserTest, InitialiseSizesTheAnalyserAndKeepsOnlyMapsThatFit)
{
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    EXPECT_EQ(analyser_->sizeLarge(), N);
    EXPECT_EQ(analyser_->sizeSmall(), N / 2);
    EXPECT_EQ(analyser_->order(), Order);
    EXPECT_EQ(analyser_->numberOfChannels(), 2);
    ASSERT_EQ(analyser_->numberOfMidSideMaps(), 1);
    EXPECT_NE(analyser_->midSideMaps(), StereoMap);
    EXPECT_EQ(analyser_->midSideMaps()[1], 1);
    EXPECT_EQ(analyser_->windowMultiplier(), 1.0);

    // Two maps cannot fit two channels: none is kept.
    const int32_t twoMaps[] = {0, 1, 1, 0};
    ASSERT_TRUE(analyser_->initialise(Order, 2, twoMaps, 2, Measure));
    EXPECT_EQ(analyser_->numberOfMidSideMaps(), 0);
    EXPECT_EQ(analyser_->midSideMaps(), nullptr);
    EXPECT_EQ(analyser_->midSpectrum(0), nullptr);

    // Indices out of range give nothing and leave peak and mean alone.
    EXPECT_EQ(analyser_->channelSpectrum(2), nullptr);
    EXPECT_EQ(analyser_->channelSpectrum(-1), nullptr);
    double peak = 7.0;
    double mean = 8.0;
    analyser_->channelPeakAndMeanPower(2, peak, mean);
    analyser_->sidePeakAndMeanPower(0, peak, mean);
    EXPECT_EQ(peak, 7.0);
    EXPECT_EQ(mean, 8.0);

    // Orders the transform cannot do are refused, and nothing is analysed.
    EXPECT_FALSE(analyser_->initialise(0, 2, StereoMap, 1, Measure));
    EXPECT_FALSE(analyser_->initialise(18, 2, StereoMap, 1, Measure));
    EXPECT_EQ(analyser_->channelSpectrum(0), nullptr);
    fill({silence(), silence()}, N);
    EXPECT_EQ(analyse(3), 3);
}

TEST_F(AnalyserTest, SilenceHasZeroSpectraAndTheFloorPower)
{
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    fill({silence(), silence()}, 2 * N);
    EXPECT_EQ(analyse(N + 100), 100);
    for (const double* spectrum : {analyser_->channelSpectrum(0), analyser_->channelSpectrum(1),
                                   analyser_->midSpectrum(0), analyser_->sideSpectrum(0)})
        expectZeroSpectrum(spectrum, 0.0);
    double peak = 0.0;
    double mean = 0.0;
    for (auto reader : {&MdlQuimerSpectrumAnalyser::channelPeakAndMeanPower,
                        &MdlQuimerSpectrumAnalyser::midPeakAndMeanPower,
                        &MdlQuimerSpectrumAnalyser::sidePeakAndMeanPower}) {
        (analyser_.get()->*reader)(0, peak, mean);
        EXPECT_EQ(peak, 1e-18);
        EXPECT_DOUBLE_EQ(mean, 1e-18 / Measure);
    }
}

// A sine on the bin grid puts a quarter of its squared amplitude in its bin;
// every spectrum holds the frame's mean square (Parseval); peak and mean
// power come from the raw samples of the centre.
TEST_F(AnalyserTest, SpectraCarryTheSignalPowerOfEachChannel)
{
    const double amplitude = 0.5;
    const Signal a = sine(amplitude, 64);
    const Signal b = noise(7, 4 * N);
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    fill({a, b}, 4 * N);
    const int32_t start = 1000;
    EXPECT_EQ(analyse(start), start + N);

    double energyB = 0.0;
    for (int32_t n = 0; n < N; ++n)
        energyB += b(start + n) * b(start + n);

    const double* spectrumA = analyser_->channelSpectrum(0);
    ASSERT_NE(spectrumA, nullptr);
    EXPECT_NEAR(spectrumA[64], amplitude * amplitude / 4, 1e-12);
    EXPECT_NEAR(totalPower(spectrumA), amplitude * amplitude / 2, 1e-12);
    EXPECT_NEAR(totalPower(analyser_->channelSpectrum(1)), energyB / N, 1e-12);
    // The sine's power stays in its bin: the noise did not leak across.
    EXPECT_LT(spectrumA[63] + spectrumA[65] + spectrumA[0], 1e-20);

    double peak = 0.0;
    double mean = 0.0;
    analyser_->channelPeakAndMeanPower(0, peak, mean);
    EXPECT_NEAR(peak, amplitude * amplitude, 1e-12);
    // 256 centre frames are sixteen whole periods of the sine.
    EXPECT_NEAR(mean, amplitude * amplitude / 2, 1e-12);
    analyser_->channelPeakAndMeanPower(1, peak, mean);
    double centre = 0.0;
    for (int32_t n = N / 2 - Measure / 2; n < N / 2 + Measure / 2; ++n)
        centre += b(start + n) * b(start + n);
    EXPECT_NEAR(mean, centre / Measure, 1e-12);
}

struct MidSideCase {
    const char* what;
    bool opposite;
};

// Identical channels have no side signal; opposite ones no mid signal; the
// other one then equals each channel.
TEST_F(AnalyserTest, MidAndSideOfIdenticalAndOppositeChannels)
{
    for (const MidSideCase& c : {MidSideCase{"L = R", false}, MidSideCase{"L = -R", true}}) {
        SCOPED_TRACE(c.what);
        const Signal left = noise(11, 3 * N);
        ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
        fill({left, c.opposite ? negated(left) : left}, 3 * N);
        analyse(500);

        const double* present = c.opposite ? analyser_->sideSpectrum(0) : analyser_->midSpectrum(0);
        const double* absent = c.opposite ? analyser_->midSpectrum(0) : analyser_->sideSpectrum(0);
        expectZeroSpectrum(absent, 1e-24);
        expectSameSpectrum(present, analyser_->channelSpectrum(0), 1e-15);
        expectSameSpectrum(analyser_->channelSpectrum(1), analyser_->channelSpectrum(0), 1e-15);

        double peak = 0.0;
        double mean = 0.0;
        double channelPeak = 0.0;
        double channelMean = 0.0;
        analyser_->channelPeakAndMeanPower(0, channelPeak, channelMean);
        using Reader = void (MdlQuimerSpectrumAnalyser::*)(int32_t, double&, double&) const;
        const Reader readAbsent = c.opposite ? &MdlQuimerSpectrumAnalyser::midPeakAndMeanPower
                                             : &MdlQuimerSpectrumAnalyser::sidePeakAndMeanPower;
        const Reader readPresent = c.opposite ? &MdlQuimerSpectrumAnalyser::sidePeakAndMeanPower
                                              : &MdlQuimerSpectrumAnalyser::midPeakAndMeanPower;
        (analyser_.get()->*readAbsent)(0, peak, mean);
        EXPECT_EQ(peak, 1e-18);
        (analyser_.get()->*readPresent)(0, peak, mean);
        EXPECT_NEAR(peak, channelPeak, 1e-15);
        EXPECT_NEAR(mean, channelMean, 1e-15);
    }
}

// Channels outside the maps go two by two, a last one with itself; every
// pair, mapped or not, looks at the same frames of the ring.
TEST_F(AnalyserTest, EveryPairAnalysesTheSameFrames)
{
    const Signal shared = noise(3, 2 * N);
    const int32_t map[] = {0, 1};
    ASSERT_TRUE(analyser_->initialise(Order, 5, map, 1, Measure));
    fill({shared, shared, shared, shared, sine(0.25, 100)}, 2 * N);
    const int32_t start = 2 * N - 40;
    EXPECT_EQ(analyse(start), (start + N) % (2 * N));

    for (int32_t c = 1; c < 4; ++c)
        expectSameSpectrum(analyser_->channelSpectrum(c), analyser_->channelSpectrum(0), 1e-15);
    // The fifth channel, paired with itself, is its own power spectrum.
    const double* fifth = analyser_->channelSpectrum(4);
    ASSERT_NE(fifth, nullptr);
    EXPECT_NEAR(fifth[100], 0.25 * 0.25 / 4, 1e-12);
    EXPECT_NEAR(totalPower(fifth), 0.25 * 0.25 / 2, 1e-12);
}

// A frame that runs past the ring's end continues at frame 0: the same
// samples laid out without the wrap give the same spectra.
TEST_F(AnalyserTest, FrameNearTheRingEndWrapsToFrameZero)
{
    const int32_t ringFrames = N + N / 2;
    const int32_t start = ringFrames - 10;
    const Signal left = noise(5, ringFrames);
    const Signal right = noise(6, ringFrames);
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    fill({left, right}, ringFrames);
    EXPECT_EQ(analyse(start), N - 10);
    std::vector<std::vector<double>> wrapped;
    for (const double* s : {analyser_->channelSpectrum(0), analyser_->channelSpectrum(1), analyser_->midSpectrum(0),
                            analyser_->sideSpectrum(0)})
        wrapped.emplace_back(s, s + Bins);

    auto unwrap = [&](const Signal& s) { return [=](int32_t f) { return s((start + f) % ringFrames); }; };
    fill({unwrap(left), unwrap(right)}, N);
    analyse(0);
    expectSameSpectrum(analyser_->channelSpectrum(0), wrapped[0].data(), 1e-15);
    expectSameSpectrum(analyser_->channelSpectrum(1), wrapped[1].data(), 1e-15);
    expectSameSpectrum(analyser_->midSpectrum(0), wrapped[2].data(), 1e-15);
    expectSameSpectrum(analyser_->sideSpectrum(0), wrapped[3].data(), 1e-15);
}

// A map naming a channel the analyser does not have is left out: its
// results stay zero and its channels that exist are paired as usual.
TEST_F(AnalyserTest, MapWithAMissingChannelIsLeftOut)
{
    const int32_t maps[] = {0, 1, 2, 9};
    ASSERT_TRUE(analyser_->initialise(Order, 4, maps, 2, Measure));
    const Signal level = sine(0.5, 32);
    fill({level, level, level, level}, N);
    analyse(0);
    expectZeroSpectrum(analyser_->midSpectrum(1), 0.0);
    double peak = -1.0;
    double mean = -1.0;
    analyser_->midPeakAndMeanPower(1, peak, mean);
    EXPECT_EQ(peak, 0.0);
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_NEAR(analyser_->channelSpectrum(c)[32], 0.0625, 1e-12) << c;
}

// A channel map that names a channel the buffer lacks (the analyser has it)
// analyses nothing: no storage beyond the buffer is read, the frame stays
// and the previous results stand.
TEST_F(AnalyserTest, ChannelMapBeyondTheBufferIsRefused)
{
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    fill({sine(0.5, 32), sine(0.5, 32)}, N);
    analyse(0);
    const std::vector<double> before(analyser_->channelSpectrum(1), analyser_->channelSpectrum(1) + Bins);
    fill({silence(), silence()}, N);
    const int32_t badMaps[][2] = {{0, 7}, {-1, 1}, {0, 2}};
    for (const auto& map : badMaps) {
        int32_t frame = 5;
        EXPECT_FALSE(analyser_->process(ring_.get(), map, frame)) << map[0] << "," << map[1];
        EXPECT_EQ(frame, 5) << map[0] << "," << map[1];
        expectSameSpectrum(analyser_->channelSpectrum(1), before.data(), 0.0);
    }
}

// The window weights the frame and its multiplier restores the power; a
// window whose mean square is out of range is dropped.
TEST_F(AnalyserTest, WindowIsUsedOnlyWithAPlausibleMeanSquare)
{
    ASSERT_TRUE(analyser_->initialise(Order, 2, StereoMap, 1, Measure));
    auto hanning = dsptest::create<MdlWindowFunction>(MdlHanningWindowClassId, 1);
    ASSERT_NE(hanning, nullptr);
    analyser_->windowFunction(hanning.get());
    EXPECT_EQ(analyser_->windowFunction(), hanning.get());
    EXPECT_NEAR(analyser_->windowMultiplier(), 1.0 / 0.375, 1e-9);

    // The analyser holds its own reference: the host's release leaves the
    // window alive.
    MdlWindowFunction* window = hanning.release();
    EXPECT_FALSE(window->unlock());

    fill({sine(0.5, 64.5), sine(0.5, 64.5)}, N);
    analyse(0);
    const double* spectrum = analyser_->channelSpectrum(0);
    EXPECT_NEAR(totalPower(spectrum) * analyser_->windowMultiplier(), 0.125, 0.125 * 0.02);
    // The window concentrates the off-grid sine near its bins.
    const double windowedPeak = spectrum[64];
    EXPECT_LT(spectrum[20], windowedPeak * 1e-6);

    auto faint = dsptest::create<MdlCustomWindow>(MdlCustomWindowClassId, 1);
    ASSERT_NE(faint, nullptr);
    const std::vector<double> values(N, std::sqrt(0.005));
    ASSERT_TRUE(faint->initialise(values.data(), Order, "faint"));
    analyser_->windowFunction(faint.get());
    EXPECT_EQ(analyser_->windowFunction(), nullptr);
    EXPECT_EQ(analyser_->windowMultiplier(), 1.0);
    // Dropped at once: the host's reference is the last one again.
    MdlCustomWindow* custom = faint.release();
    EXPECT_TRUE(custom->unlock());
    custom->destroy();

    // Rectangular again: the off-grid sine leaks far from its bins.
    analyse(0);
    EXPECT_GT(analyser_->channelSpectrum(0)[20], windowedPeak * 1e-6);
}

} // namespace
