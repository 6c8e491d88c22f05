#include "qmslimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "qmafixtures.h"
#include "qmscompression.h"

namespace {

using qmafixture::Ref;
using Signal = std::function<double(long frame, int channel)>;

constexpr double Pi = 3.14159265358979323846;
constexpr double Th1 = QMsLimiter::Threshold1;
constexpr double Th3 = QMsLimiter::Threshold3;
constexpr int Block = 512;

enum class Kind { Plain, Extreme };

Ref<QMsLimiter> make(Kind kind)
{
    if (kind == Kind::Extreme)
        return Ref<QMsLimiter>(new QMsExtremeLimiter);
    return Ref<QMsLimiter>(new QMsLimiter);
}

const char* name(Kind kind)
{
    return kind == Kind::Plain ? "plain" : "extreme";
}

// What came out of a run: both output channels and the level of each block.
struct Output {
    std::vector<double> a, b;
    std::vector<double> levels;
    double peak(long from = 0) const
    {
        double p = 0.0;
        for (size_t i = size_t(from); i < a.size(); ++i)
            p = std::max({p, std::fabs(a[i]), std::fabs(b[i])});
        return p;
    }
};

// Drives a limiter block by block. The input sits in channels 1 and 2 of a
// three-channel buffer (stride 4) and the output in channels 1 and 0 of a
// two-channel buffer, so the channel and stride arithmetic is exercised too.
class Driver {
public:
    explicit Driver(int block = Block)
        : block_(block),
          in_(qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1)),
          out_(qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1))
    {
        ok_ = in_ && out_ && in_->initialise(3, block) && out_->initialise(2, block);
    }
    bool ok() const { return ok_; }

    Output run(QMsLimiter& limiter, long blocks, const Signal& signal, double inDb = 0.0, double outDb = 0.0,
               const QMsCompressionContext* envelopeA = nullptr, const QMsCompressionContext* envelopeB = nullptr)
    {
        Output o;
        for (long k = 0; k < blocks; ++k) {
            const int si = in_->alignment();
            const int so = out_->alignment();
            for (int f = 0; f < block_; ++f) {
                in_->writeBuffer(1)[f * si] = signal(k * block_ + f, 0);
                in_->writeBuffer(2)[f * si] = signal(k * block_ + f, 1);
            }
            EXPECT_TRUE(limiter.process(inDb, outDb, out_.get(), 1, 0, 0, in_.get(), 1, 2, 0, envelopeA, envelopeB));
            for (int f = 0; f < block_; ++f) {
                o.a.push_back(out_->readBuffer(1)[f * so]);
                o.b.push_back(out_->readBuffer(0)[f * so]);
            }
            double level, x;
            limiter.status(level, x, x, x, x, x, x, x, x);
            o.levels.push_back(level);
        }
        return o;
    }

    MdlInterleavedBuffer* in() { return in_.get(); }
    MdlInterleavedBuffer* out() { return out_.get(); }

private:
    int block_;
    dsptest::Held<MdlInterleavedBuffer> in_;
    dsptest::Held<MdlInterleavedBuffer> out_;
    bool ok_ = false;
};

class Limiter : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qmafixture::loadModule()); }
};

Signal sine(double amplitude, double frequency, double rate, double phase = 0.0)
{
    return [=](long n, int channel) {
        return amplitude * std::sin(2.0 * Pi * frequency * double(n) / rate + phase + channel * 0.3);
    };
}

Signal impulse(double a, double b)
{
    return [=](long n, int channel) { return n == 0 ? (channel == 0 ? a : b) : 0.0; };
}

Signal silence()
{
    return [](long, int) { return 0.0; };
}

int ringLength(double rate)
{
    return int(std::lrint(4.0 * rate / (2.0 * Pi * 25.0)));
}

} // namespace

// First, while the module is not loaded yet (each test runs in a process of
// its own; in one run of the whole program this test comes first).
TEST(ExtremeLimiterWithoutModule, FailsAndTouchesNothing)
{
    if (Module->isValid())
        GTEST_SKIP() << "the module is already loaded in this process";
    QMsExtremeLimiter limiter;
    EXPECT_FALSE(limiter.initialise(44100.0, Block, false, true, 16));
    double level = 0.0, x;
    limiter.status(level, x, x, x, x, x, x, x, x);
    EXPECT_EQ(level, 1.0);
    // No buffers can be made either; a refused block needs none.
    EXPECT_FALSE(limiter.process(0.0, 0.0, nullptr, 0, 1, 0, nullptr, 0, 1, 0, nullptr, nullptr));
}

TEST(QMsFourTimesOversampler, BranchesDelayByQuarterSamples)
{
    // A low tone comes out of branch k delayed by its lag with unit gain:
    // the taps are in place and in the right order.
    const double rate = 44100.0, frequency = 1000.0;
    const double lags[4] = {9.5, 9.25, 9.0, 8.75};
    QMsFourTimesOversampler o;
    double worst[4] = {};
    for (long n = 0; n < 2000; ++n) {
        const double x = std::sin(2.0 * Pi * frequency * double(n) / rate);
        double a[4], b[4];
        o.oversample(x, -x, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
        if (n < 40)
            continue;
        for (int k = 0; k < 4; ++k) {
            const double expected = std::sin(2.0 * Pi * frequency * (double(n) - lags[k]) / rate);
            worst[k] = std::max({worst[k], std::fabs(a[k] - expected), std::fabs(b[k] + expected)});
        }
    }
    for (int k = 0; k < 4; ++k)
        EXPECT_LT(worst[k], 2e-3) << "branch " << k;
}

TEST(QMsFourTimesOversampler, DetectsPeaksBetweenSamplesAndResets)
{
    // A tone at a quarter of the rate, sampled 45 degrees off its peaks:
    // every sample is 0.707 while the waveform reaches 1.
    QMsFourTimesOversampler o;
    double peakA = 0.0, peakB = 0.0, raw = 0.0;
    for (long n = 0; n < 400; ++n) {
        const double x = std::sin(Pi / 2.0 * double(n) + Pi / 4.0);
        raw = std::max(raw, std::fabs(x));
        double pa, pb;
        o.oversampleAndDetect(x, 0.5 * x, pa, pb);
        if (n > 40) {
            peakA = std::max(peakA, pa);
            peakB = std::max(peakB, pb);
        }
    }
    EXPECT_NEAR(raw, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(peakA, 1.0, 0.03);
    EXPECT_NEAR(peakB, 0.5, 0.015);

    o.reset();
    double pa, pb;
    o.oversampleAndDetect(0.0, 0.0, pa, pb);
    EXPECT_EQ(pa, 0.0);
    EXPECT_EQ(pb, 0.0);
}

TEST_F(Limiter, InitialiseRefusesUnusableSettingsAndKeepsTheLimiter)
{
    struct Case {
        double rate;
        int block;
    };
    // Below about 420 Hz the oversampled detection tap would lie outside
    // the delay ring.
    const Case refused[] = {{0.0, Block},       {-44100.0, Block}, {400.0, Block},
                            {std::nan(""), Block}, {INFINITY, Block}, {1e12, Block},
                            {44100.0, 0},       {44100.0, -5}};
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (Kind kind : {Kind::Plain, Kind::Extreme}) {
        Ref<QMsLimiter> never = make(kind);
        EXPECT_FALSE(never->process(0.0, 0.0, driver.out(), 0, 1, 0, driver.in(), 1, 2, 0, nullptr, nullptr))
            << name(kind) << " before initialise";
        EXPECT_TRUE(make(kind)->initialise(450.0, Block, false, true, 16)) << name(kind) << " at a low rate";
        for (const Case& c : refused) {
            Ref<QMsLimiter> l = make(kind);
            EXPECT_FALSE(l->initialise(c.rate, c.block, false, false, 0))
                << name(kind) << " " << c.rate << " Hz, block " << c.block;
        }
    }
    // A refused re-initialise leaves a plain limiter as it was.
    QMsLimiter l;
    ASSERT_TRUE(l.initialise(44100.0, Block, false, false, 0));
    EXPECT_FALSE(l.initialise(100.0, Block, false, false, 0));
    EXPECT_EQ(l.delayLength(), ringLength(44100.0) - 1);
    const Output o = driver.run(l, 4, impulse(0.5, 0.5));
    EXPECT_NEAR(o.a[size_t(l.delayLength())], 0.5, 1e-12);
}

TEST_F(Limiter, LowRatesWhereTheTapsFitLimitLikeHighOnes)
{
    // A loud tone at a tenth of the rate through both limiters with
    // oversampled detection and dither, down to rates where the crossover
    // frequency lies above the band (the two-band limiter then passes the
    // whole signal through its low band): the output is the tone, limited.
    for (double rate : {450.0, 600.0, 800.0, 1000.0, 6000.0}) {
        for (Kind kind : {Kind::Plain, Kind::Extreme}) {
            SCOPED_TRACE(testing::Message() << name(kind) << " at " << rate << " Hz");
            Ref<QMsLimiter> l = make(kind);
            ASSERT_TRUE(l->initialise(rate, Block, true, true, 16));
            Driver driver;
            ASSERT_TRUE(driver.ok());
            const Output o = driver.run(*l, 20, sine(2.0, rate / 10.0, rate));
            const long settled = 10 * Block;
            EXPECT_TRUE(std::all_of(o.a.begin(), o.a.end(), [](double x) { return std::isfinite(x); }));
            EXPECT_LE(o.peak(settled), Th3 * (1.0 + 1e-12));
            EXPECT_GT(o.peak(settled), 0.5 * Th1);
        }
    }
}

TEST_F(Limiter, ProcessRefusesBuffersThatDoNotHoldTheBlock)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    struct Case {
        const char* what;
        int outA, outB, outOffset, inA, inB, inOffset;
        bool nullOut, nullIn;
    };
    const Case cases[] = {
        {"no output", 0, 1, 0, 1, 2, 0, true, false},   {"no input", 0, 1, 0, 1, 2, 0, false, true},
        {"output channel", 0, 2, 0, 1, 2, 0, false, false}, {"input channel", 0, 1, 0, 1, 3, 0, false, false},
        {"negative channel", -1, 1, 0, 1, 2, 0, false, false}, {"output offset", 0, 1, 1, 1, 2, 0, false, false},
        {"input offset", 0, 1, 0, 1, 2, 1, false, false}, {"negative offset", 0, 1, 0, 1, 2, -1, false, false},
    };
    for (Kind kind : {Kind::Plain, Kind::Extreme}) {
        Ref<QMsLimiter> l = make(kind);
        ASSERT_TRUE(l->initialise(44100.0, Block, false, true, 16));
        for (const Case& c : cases) {
            std::fill_n(driver.out()->writeBuffer(0), 2 * Block, 0.0);
            for (int f = 0; f < Block; ++f)
                driver.in()->writeBuffer(1)[f * 4] = driver.in()->writeBuffer(2)[f * 4] = 2.0;
            driver.out()->writeBuffer(0)[0] = 7.0;
            EXPECT_FALSE(l->process(0.0, 0.0, c.nullOut ? nullptr : driver.out(), c.outA, c.outB, c.outOffset,
                                    c.nullIn ? nullptr : driver.in(), c.inA, c.inB, c.inOffset, nullptr, nullptr))
                << name(kind) << ": " << c.what;
            EXPECT_EQ(driver.out()->readBuffer(0)[0], 7.0) << name(kind) << ": " << c.what;
            EXPECT_EQ(driver.out()->readBuffer(1)[2], 0.0) << name(kind) << ": " << c.what;
        }
    }
}

TEST_F(Limiter, OutputIsDelayedByTheDelayLength)
{
    struct Case {
        Kind kind;
        double rate;
        int delay;
    };
    const Case cases[] = {
        {Kind::Plain, 44100.0, 1122},
        {Kind::Extreme, 44100.0, 2244},
        {Kind::Plain, 48000.0, ringLength(48000.0) - 1},
        {Kind::Extreme, 96000.0, 2 * ringLength(96000.0) - 2},
    };
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (const Case& c : cases) {
        for (bool oversampled : {false, true}) {
            SCOPED_TRACE(testing::Message() << name(c.kind) << " " << c.rate << " oversampled " << oversampled);
            Ref<QMsLimiter> l = make(c.kind);
            ASSERT_TRUE(l->initialise(c.rate, Block, false, oversampled, 0));
            EXPECT_EQ(l->delayLength(), c.delay);
            const Output o = driver.run(*l, c.delay / Block + 2, impulse(0.5, -0.25));
            for (size_t i = 0; i < o.a.size(); ++i) {
                const bool at = i == size_t(c.delay);
                ASSERT_NEAR(o.a[i], at ? 0.5 : 0.0, 1e-12) << "frame " << i;
                ASSERT_NEAR(o.b[i], at ? -0.25 : 0.0, 1e-12) << "frame " << i;
            }
        }
    }
}

TEST_F(Limiter, HalfScaleSinePassesUntouched)
{
    const double rate = 44100.0;
    const Signal in = sine(0.5, 997.0, rate);
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (Kind kind : {Kind::Plain, Kind::Extreme}) {
        for (bool oversampled : {false, true}) {
            SCOPED_TRACE(testing::Message() << name(kind) << " oversampled " << oversampled);
            Ref<QMsLimiter> l = make(kind);
            ASSERT_TRUE(l->initialise(rate, Block, false, oversampled, 0));
            const Output o = driver.run(*l, 20, in);
            const long delay = l->delayLength();
            double worst = 0.0;
            for (long n = delay; n < long(o.a.size()); ++n)
                worst = std::max({worst, std::fabs(o.a[n] - in(n - delay, 0)), std::fabs(o.b[n] - in(n - delay, 1))});
            EXPECT_LT(worst, 1e-12);
            for (double level : o.levels)
                EXPECT_EQ(level, 1.0);
            // Meters of the last block: squares of the half-scale sine.
            double level, inPeakA, inPeakB, inMeanA, inMeanB, outPeakA, outPeakB, outMeanA, outMeanB;
            l->status(level, inPeakA, inPeakB, inMeanA, inMeanB, outPeakA, outPeakB, outMeanA, outMeanB);
            for (double peak : {inPeakA, inPeakB, outPeakA, outPeakB})
                EXPECT_NEAR(peak, 0.25, 3e-3);
            for (double mean : {inMeanA, inMeanB, outMeanA, outMeanB})
                EXPECT_NEAR(mean, 0.125, 0.01);
        }
    }
}

TEST_F(Limiter, NoOutputSampleExceedsTheFinalThreshold)
{
    struct Input {
        const char* what;
        Signal (*make)(double rate);
    };
    const Input inputs[] = {
        {"uniform noise at full scale",
         [](double) -> Signal {
             auto noise = std::make_shared<std::vector<double>>();
             std::mt19937 generator(7);
             std::uniform_real_distribution<double> u(-1.0, 1.0);
             for (int i = 0; i < 2 * 80 * Block; ++i)
                 noise->push_back(u(generator));
             return [noise](long n, int c) { return (*noise)[size_t(2 * n + c) % noise->size()]; };
         }},
        {"full-scale sine", [](double rate) { return sine(1.0, 440.0, rate); }},
        {"sine at +12 dB", [](double rate) { return sine(4.0, 3000.0, rate); }},
        {"square at +10 dB",
         [](double) -> Signal { return [](long n, int c) { return ((n / 37 + c) % 2 ? 3.16 : -3.16); }; }},
        {"tone bursts past full scale",
         [](double rate) -> Signal {
             return [rate](long n, int) { return (n / 4000) % 2 ? 8.0 * std::sin(2.0 * Pi * 60.0 * n / rate) : 0.01; };
         }},
    };
    const double outDb = -1.0;
    const double limit = Th3 * std::exp(outDb * 0.11512925464970228) * (1.0 + 1e-12);
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (Kind kind : {Kind::Plain, Kind::Extreme}) {
            for (const Input& input : inputs) {
                SCOPED_TRACE(testing::Message() << name(kind) << " at " << rate << ": " << input.what);
                Ref<QMsLimiter> l = make(kind);
                ASSERT_TRUE(l->initialise(rate, Block, true, true, 16));
                const Output o = driver.run(*l, 80, input.make(rate), 2.0, outDb);
                EXPECT_LE(o.peak(), limit);
                EXPECT_LT(*std::min_element(o.levels.begin(), o.levels.end()), 1.0);
            }
        }
    }
}

TEST_F(Limiter, SteadyLoudToneSettlesNearTheFirstThreshold)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    QMsLimiter l;
    ASSERT_TRUE(l.initialise(44100.0, Block, false, false, 0));
    const Output o = driver.run(l, 400, sine(8.0, 200.0, 44100.0));
    // The last second: the slow stage holds the peak at threshold 1.
    const double settled = o.peak(long(o.a.size()) - 44100);
    EXPECT_GT(settled, Th1 - 0.01);
    EXPECT_LE(settled, Th3);
    EXPECT_NEAR(o.levels.back(), Th1 / 8.0, 0.02);
}

TEST_F(Limiter, OversampledDetectionCatchesPeaksBetweenSamples)
{
    // Samples of 0.88 under every threshold, a waveform peaking at 1.25.
    const Signal in = [](long n, int) { return 1.25 * std::sin(Pi / 2.0 * double(n) + Pi / 4.0); };
    Driver driver;
    ASSERT_TRUE(driver.ok());
    QMsLimiter plain, oversampled;
    ASSERT_TRUE(plain.initialise(44100.0, Block, false, false, 0));
    ASSERT_TRUE(oversampled.initialise(44100.0, Block, false, true, 0));
    const Output p = driver.run(plain, 20, in);
    const Output o = driver.run(oversampled, 20, in);
    EXPECT_EQ(p.levels.back(), 1.0);
    EXPECT_LT(o.levels.back(), 0.85);
    // Between the samples the waveform now stays below full scale.
    EXPECT_LT(o.peak(10 * Block) / std::sqrt(0.5), 1.0);
    EXPECT_NEAR(p.peak(10 * Block) / std::sqrt(0.5), 1.25, 1e-6);
}

TEST_F(Limiter, DitherIsOneTriangularStepOfTheWordLength)
{
    struct Case {
        int bits;
        double amplitude;
    };
    const Case cases[] = {{16, Th1 / 32768.0}, {24, Th1 / 8388608.0}, {8, Th1 / 128.0}, {7, 0.0}, {-1, 0.0}};
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits");
        QMsLimiter l;
        ASSERT_TRUE(l.initialise(44100.0, Block, false, false, c.bits));
        EXPECT_EQ(l.ditherAmplitude(), c.amplitude);
        const Output o = driver.run(l, 100, silence());
        double sum = 0.0, square = 0.0, peak = 0.0;
        long n = 0;
        for (size_t i = size_t(l.delayLength()); i < o.a.size(); ++i, n += 2) {
            sum += o.a[i] + o.b[i];
            square += o.a[i] * o.a[i] + o.b[i] * o.b[i];
            peak = std::max({peak, std::fabs(o.a[i]), std::fabs(o.b[i])});
        }
        if (c.amplitude == 0.0) {
            EXPECT_EQ(peak, 0.0);
            continue;
        }
        // Triangular on -D .. D: mean 0, variance D^2 / 6.
        EXPECT_LE(peak, c.amplitude);
        EXPECT_NEAR(sum / n, 0.0, 0.02 * c.amplitude);
        EXPECT_NEAR(square / n / (c.amplitude * c.amplitude), 1.0 / 6.0, 0.01);
    }
}

TEST_F(Limiter, EnvelopesDriveTheChannelsTheyAreGivenTo)
{
    QMsCompressionContext minus6, minus12;
    const double db6 = -6.0, db12 = -12.0;
    ASSERT_TRUE(minus6.initialise(1, 1000, &db6, 8));
    ASSERT_TRUE(minus12.initialise(1, 1000, &db12, 8));
    const double g6 = std::exp(db6 * 0.11512925464970228);
    const double g12 = std::exp(db12 * 0.11512925464970228);
    struct Case {
        const char* what;
        const QMsCompressionContext* a;
        const QMsCompressionContext* b;
        double gainA, gainB;
    };
    const Case cases[] = {
        {"none", nullptr, nullptr, 1.0, 1.0},
        {"A only", &minus6, nullptr, g6, g6},
        {"the same for both", &minus6, &minus6, g6, g6},
        {"one each", &minus6, &minus12, g6, g12},
        {"B only is not used", nullptr, &minus12, 1.0, 1.0},
    };
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (Kind kind : {Kind::Plain, Kind::Extreme}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name(kind) << ": " << c.what);
            minus6.position(0.0);
            minus12.position(0.0);
            Ref<QMsLimiter> l = make(kind);
            ASSERT_TRUE(l->initialise(44100.0, Block, false, false, 0));
            const Output o = driver.run(*l, 8, [](long, int) { return 0.5; }, 0.0, 0.0, c.a, c.b);
            const size_t at = o.a.size() - 1;
            EXPECT_NEAR(o.a[at], 0.5 * c.gainA, 1e-9);
            EXPECT_NEAR(o.b[at], 0.5 * c.gainB, 1e-9);
        }
    }
}

TEST_F(Limiter, ExtremeStatusCombinesTheBandsWithTheFinalStage)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    QMsExtremeLimiter l;
    ASSERT_TRUE(l.initialise(44100.0, Block, false, true, 0));
    // A loud low tone: the low band limits it before the final stage.
    const Signal in = sine(3.0, 100.0, 44100.0);
    const long blocks = 40;
    driver.run(l, blocks, in);
    double level, inPeakA, inPeakB, inMeanA, inMeanB, oPA, oPB, oMA, oMB;
    l.status(level, inPeakA, inPeakB, inMeanA, inMeanB, oPA, oPB, oMA, oMB);
    double finalLevel, x, finalOutPeakA;
    l.QMsLimiter::status(finalLevel, x, x, x, x, finalOutPeakA, x, x, x);
    EXPECT_LT(level, 0.95 * finalLevel);
    EXPECT_GT(level, 0.0);
    EXPECT_EQ(oPA, finalOutPeakA);
    // The input meters are the raw input's, before any band limiting.
    double peak = 0.0, mean = 0.0;
    for (long n = (blocks - 1) * Block; n < blocks * Block; ++n) {
        peak = std::max(peak, in(n, 0) * in(n, 0));
        mean += in(n, 0) * in(n, 0) / Block;
    }
    EXPECT_NEAR(inPeakA, peak, 1e-12);
    EXPECT_NEAR(inMeanA, mean, 1e-12);
}

TEST_F(Limiter, ExtremeWithoutBandsReportsTheFinalStageAlone)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    QMsExtremeLimiter l;
    ASSERT_TRUE(l.initialise(44100.0, Block, false, false, 0));
    // A refused re-initialise drops the bands and the scratch buffer but
    // keeps the final stage; the two-band block is then refused untouched.
    EXPECT_FALSE(l.initialise(300.0, Block, false, false, 0));
    driver.out()->writeBuffer(0)[0] = 7.0;
    EXPECT_FALSE(l.process(0.0, 0.0, driver.out(), 1, 0, 0, driver.in(), 1, 2, 0, nullptr, nullptr));
    EXPECT_EQ(driver.out()->readBuffer(0)[0], 7.0);

    for (int f = 0; f < Block; ++f)
        driver.in()->writeBuffer(1)[f * 4] = driver.in()->writeBuffer(2)[f * 4] = 4.0;
    for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(l.QMsLimiter::process(0.0, 0.0, driver.out(), 1, 0, 0, driver.in(), 1, 2, 0, nullptr, nullptr));
    double finalLevel, level, x;
    l.QMsLimiter::status(finalLevel, x, x, x, x, x, x, x, x);
    l.status(level, x, x, x, x, x, x, x, x);
    EXPECT_LT(finalLevel, 1.0);
    EXPECT_EQ(level, finalLevel);
}

TEST_F(Limiter, ResetStartsFromTheInitialEnvelopes)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    // The two-band limiter's crossover keeps its state over a reset, so it
    // gets a silent block first to let the crossover settle; the limiters'
    // rings still hold the loud tone then.
    struct Case {
        Kind kind;
        long silentBlocks;
    };
    for (const Case c : {Case{Kind::Plain, 0}, Case{Kind::Extreme, 1}}) {
        SCOPED_TRACE(name(c.kind));
        Ref<QMsLimiter> l = make(c.kind);
        ASSERT_TRUE(l->initialise(44100.0, Block, true, true, 0));
        driver.run(*l, 20, sine(6.0, 100.0, 44100.0));
        driver.run(*l, c.silentBlocks, silence());
        l->reset();
        double level, x;
        l->status(level, x, x, x, x, x, x, x, x);
        EXPECT_EQ(level, 1.0);
        // Nothing of the loud tone comes out, and the gain is 1 again.
        const size_t delay = size_t(l->delayLength());
        const Output o = driver.run(*l, long(delay) / Block + 2, impulse(0.5, 0.5));
        double before = 0.0;
        for (size_t i = 0; i < delay; ++i)
            before = std::max({before, std::fabs(o.a[i]), std::fabs(o.b[i])});
        EXPECT_LT(before, 1e-6);
        EXPECT_NEAR(o.a[delay], 0.5, 1e-9);
        for (double blockLevel : o.levels)
            EXPECT_EQ(blockLevel, 1.0);
    }
}

TEST_F(Limiter, CopyContinuesLikeTheOriginal)
{
    Driver driver;
    ASSERT_TRUE(driver.ok());
    const Signal in = sine(2.5, 150.0, 44100.0);
    const Signal later = [&](long n, int c) { return in(n + 10 * Block, c); };
    // Oversampled detection off: the copy's oversampler starts empty.
    QMsLimiter plain;
    ASSERT_TRUE(plain.initialise(44100.0, Block, true, false, 16));
    QMsExtremeLimiter extreme;
    ASSERT_TRUE(extreme.initialise(44100.0, Block, true, false, 16));
    for (QMsLimiter* original : {&plain, static_cast<QMsLimiter*>(&extreme)}) {
        driver.run(*original, 10, in);
        Ref<QMsLimiter> copy(original == &plain ? new QMsLimiter(plain) : new QMsExtremeLimiter(extreme));
        const Output a = driver.run(*original, 6, later);
        const Output b = driver.run(*copy, 6, later);
        EXPECT_EQ(a.a, b.a);
        EXPECT_EQ(a.b, b.b);
        EXPECT_EQ(a.levels, b.levels);
    }
}

TEST_F(Limiter, InPlaceBlocksMatchSeparateBuffers)
{
    // The processor hands its output buffer in as the input too.
    const Signal in = sine(3.0, 230.0, 44100.0);
    for (Kind kind : {Kind::Plain, Kind::Extreme}) {
        SCOPED_TRACE(name(kind));
        Ref<QMsLimiter> separate = make(kind);
        Ref<QMsLimiter> inPlace = make(kind);
        ASSERT_TRUE(separate->initialise(44100.0, Block, true, true, 16));
        ASSERT_TRUE(inPlace->initialise(44100.0, Block, true, true, 16));
        Driver driver;
        ASSERT_TRUE(driver.ok());
        const Output expected = driver.run(*separate, 8, in);
        MdlInterleavedBuffer* buffer = driver.out();
        for (long k = 0; k < 8; ++k) {
            for (int f = 0; f < Block; ++f) {
                buffer->writeBuffer(0)[2 * f] = in(k * Block + f, 0);
                buffer->writeBuffer(1)[2 * f] = in(k * Block + f, 1);
            }
            ASSERT_TRUE(inPlace->process(0.0, 0.0, buffer, 0, 1, 0, buffer, 0, 1, 0, nullptr, nullptr));
            for (int f = 0; f < Block; ++f) {
                ASSERT_EQ(buffer->readBuffer(0)[2 * f], expected.a[size_t(k * Block + f)]) << "frame " << f;
                ASSERT_EQ(buffer->readBuffer(1)[2 * f], expected.b[size_t(k * Block + f)]) << "frame " << f;
            }
        }
    }
}

namespace {

// The largest magnitude of a signal and of its values at the three quarter
// points between each pair of samples, by a Kaiser-windowed sinc of 128 taps
// per phase: flat to well within 0.01 dB up to 0.45 of the sampling rate,
// and independent of the limiter's own short interpolator.
double interpolatedPeak(const std::vector<double>& x)
{
    constexpr int Half = 64;
    constexpr double Beta = 10.0;
    const auto bessel0 = [](double v) {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 40; ++k) {
            term *= (v / (2.0 * k)) * (v / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    double kernel[3][2 * Half];
    for (int p = 1; p <= 3; ++p) {
        for (int t = 0; t < 2 * Half; ++t) {
            // Tap t weighs sample n + t - Half + 1 for the point n + p / 4.
            const double d = double(t - Half + 1) - p / 4.0;
            const double r = d / Half;
            const double window = std::fabs(r) < 1.0 ? bessel0(Beta * std::sqrt(1.0 - r * r)) / bessel0(Beta) : 0.0;
            kernel[p - 1][t] = std::sin(Pi * d) / (Pi * d) * window;
        }
    }
    double peak = 0.0;
    const long n = long(x.size());
    for (long i = 0; i < n; ++i) {
        peak = std::max(peak, std::fabs(x[size_t(i)]));
        if (i - Half + 1 < 0 || i + Half >= n)
            continue;
        for (int p = 0; p < 3; ++p) {
            double y = 0.0;
            for (int t = 0; t < 2 * Half; ++t)
                y += kernel[p][t] * x[size_t(i + t - Half + 1)];
            peak = std::max(peak, std::fabs(y));
        }
    }
    return peak;
}

// Stereo pink noise (Kellet's filter on Gaussian noise), normalised to the
// given sample peak.
Signal pinkNoise(long frames, double peak, unsigned seed)
{
    auto samples = std::make_shared<std::vector<double>>(size_t(2 * frames));
    std::mt19937 generator(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    for (int c = 0; c < 2; ++c) {
        double b[7] = {};
        for (long n = 0; n < frames; ++n) {
            const double w = white(generator);
            b[0] = 0.99886 * b[0] + w * 0.0555179;
            b[1] = 0.99332 * b[1] + w * 0.0750759;
            b[2] = 0.96900 * b[2] + w * 0.1538520;
            b[3] = 0.86650 * b[3] + w * 0.3104856;
            b[4] = 0.55000 * b[4] + w * 0.5329522;
            b[5] = -0.7616 * b[5] - w * 0.0168980;
            (*samples)[size_t(2 * n + c)] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
            b[6] = w * 0.115926;
        }
    }
    double largest = 0.0;
    for (double s : *samples)
        largest = std::max(largest, std::fabs(s));
    for (double& s : *samples)
        s *= peak / largest;
    return [samples, frames](long n, int c) { return (*samples)[size_t(2 * (n % frames) + c)]; };
}

} // namespace

TEST_F(Limiter, OversampledDetectionBoundsInterSamplePeaks)
{
    // Loud material whose waveform peaks between samples: pink noise peaking
    // at -6 dBFS driven by +12 dB, and bursts of tones at a quarter and at
    // about a tenth of the rate sampled off their crests, driven far past
    // full scale. The two-band limiter with oversampled detection and 16-bit
    // dither, as the processor runs it.
    //
    // No output sample exceeds the ceiling (threshold 3 times the output
    // scale). Between the samples the waveform may: the fast stage's
    // envelope jumps to a detected peak but then relaxes at its release
    // rate while the peak travels through the look-ahead, so its smoothed
    // gain reaches only about 80% of the reduction the peak needs when it
    // arrives; the final catch sees samples only; and the 4x interpolator
    // reads content above 0.35 of the rate low (-1.5 dB at 0.4, -8 dB at
    // 0.45). Measured with the independent interpolator, the overshoot is
    // at most 0.67 dB (0.65 dB on the noise); with plain detection it is
    // 0.8 dB on the noise and 3 dB on the quarter-rate bursts. The bound
    // 0.75 dB holds the first and refuses the second.
    struct Input {
        const char* what;
        double inDb;
        Signal (*make)();
    };
    const Input inputs[] = {
        {"pink noise", 12.0, [] { return pinkNoise(40 * Block, 0.5, 11); }},
        {"quarter-rate bursts", 6.0,
         []() -> Signal {
             return [](long n, int c) {
                 return (n / 3000) % 2 ? 2.0 * std::sin(Pi / 2.0 * double(n) + Pi / 4.0 + c * Pi / 2.0) : 0.0;
             };
         }},
        {"bursts at a tenth of the rate", 9.0,
         []() -> Signal {
             return [](long n, int c) {
                 const double envelope = (n / 1500) % 3 == 1 ? 1.0 : 0.02;
                 return envelope * std::sin(2.0 * Pi * 0.1037 * double(n) + 0.5 + c);
             };
         }},
    };
    const double outDb = -1.0;
    const double ceiling = Th3 * std::exp(outDb * 0.11512925464970228);
    const double allowance = std::pow(10.0, 0.75 / 20.0);
    Driver driver;
    ASSERT_TRUE(driver.ok());
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (const Input& input : inputs) {
            SCOPED_TRACE(testing::Message() << rate << " Hz: " << input.what);
            QMsExtremeLimiter l;
            ASSERT_TRUE(l.initialise(rate, Block, false, true, 16));
            const Output o = driver.run(l, 120, input.make(), input.inDb, outDb);
            const double peak = std::max(interpolatedPeak(o.a), interpolatedPeak(o.b));
            EXPECT_LE(o.peak(), ceiling * (1.0 + 1e-12));
            EXPECT_LE(peak, ceiling * allowance);
        }
    }
}

TEST_F(Limiter, FrameStepsMatchBlocks)
{
    // The frame step through a context the caller builds per block gives
    // the block call's output; 300 frames a block is no whole number of the
    // runs the block call works in.
    constexpr int Frames = 300;
    const Signal in = pinkNoise(8 * Frames, 0.9, 3);
    Driver driver(Frames);
    ASSERT_TRUE(driver.ok());
    QMsLimiter blocks, frames;
    ASSERT_TRUE(blocks.initialise(48000.0, Frames, true, true, 16));
    ASSERT_TRUE(frames.initialise(48000.0, Frames, true, true, 16));
    const Output expected = driver.run(blocks, 8, in, 6.0, -2.0);
    MdlInterleavedBuffer* input = driver.in();
    MdlInterleavedBuffer* output = driver.out();
    const double inputScale = std::exp(6.0 * 0.11512925464970228);
    const double outputScale = std::exp(-2.0 * 0.11512925464970228);
    for (long k = 0; k < 8; ++k) {
        for (int f = 0; f < Frames; ++f) {
            input->writeBuffer(1)[f * input->alignment()] = in(k * Frames + f, 0);
            input->writeBuffer(2)[f * input->alignment()] = in(k * Frames + f, 1);
        }
        QmsLimiterProcessContext context(frames, output, 1, 0, 0, input, 1, 2, 0, inputScale, outputScale, false);
        for (int f = 0; f < Frames; ++f)
            frames.process(context, 1.0, 1.0);
        for (int f = 0; f < Frames; ++f) {
            ASSERT_EQ(output->readBuffer(1)[f * output->alignment()], expected.a[size_t(k * Frames + f)]);
            ASSERT_EQ(output->readBuffer(0)[f * output->alignment()], expected.b[size_t(k * Frames + f)]);
        }
    }
}

TEST_F(Limiter, BlocksOfAnyLengthMatchOneLongBlock)
{
    // Whatever the block length, every output frame is the one a single
    // block of all the frames gives. The bands of the two-band limiter go
    // through a block 256 frames at a time with their stages a few frames
    // apart: 257, 271 and 513 frames end a block with a short last stretch,
    // 300 with a longer one, 7 is one short stretch. Loud noise with
    // oversampled detection and dither, so every stage works.
    constexpr int Frames = 8192;
    const Signal in = pinkNoise(Frames, 1.3, 17);
    for (Kind kind : {Kind::Extreme, Kind::Plain}) {
        Ref<QMsLimiter> whole = make(kind);
        ASSERT_TRUE(whole->initialise(44100.0, Frames, true, true, 16));
        Driver oneBlock(Frames);
        ASSERT_TRUE(oneBlock.ok());
        const Output expected = oneBlock.run(*whole, 1, in, 6.0, -1.0);
        for (int block : {257, 271, 513, 300, 7}) {
            SCOPED_TRACE(testing::Message() << name(kind) << ", block " << block);
            Ref<QMsLimiter> l = make(kind);
            ASSERT_TRUE(l->initialise(44100.0, block, true, true, 16));
            Driver driver(block);
            ASSERT_TRUE(driver.ok());
            const Output o = driver.run(*l, (Frames + block - 1) / block, in, 6.0, -1.0);
            for (size_t f = 0; f < size_t(Frames); ++f) {
                ASSERT_EQ(o.a[f], expected.a[f]) << "block " << f / size_t(block) << ", frame " << f % size_t(block);
                ASSERT_EQ(o.b[f], expected.b[f]) << "block " << f / size_t(block) << ", frame " << f % size_t(block);
            }
        }
    }
}

namespace {

// FNV-1a over the bytes of the values: any change to any bit shows.
struct Fnv {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(double v)
    {
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char byte : bytes)
            value = (value ^ byte) * 0x100000001b3ull;
    }
};

// Envelopes that move: -12 .. 0 dB over 80 steps of 500 frames, a
// different one for each channel.
struct Wobble {
    Wobble()
    {
        std::vector<double> a(80), b(80);
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = -6.0 + 6.0 * std::sin(0.37 * double(i));
            b[i] = -6.0 + 6.0 * std::cos(0.21 * double(i));
        }
        ok = envelopeA.initialise(int(a.size()), 500, a.data(), 8)
             && envelopeB.initialise(int(b.size()), 500, b.data(), 8);
    }
    // Both envelopes at frame `frame`, as the processor places them before
    // each block.
    void position(long frame)
    {
        envelopeA.position(double(frame));
        envelopeB.position(double(frame));
    }
    // The envelopes a block gets: none (0), A for both channels (1) or one
    // each (2).
    const QMsCompressionContext* a(int envelopes) const { return envelopes > 0 ? &envelopeA : nullptr; }
    const QMsCompressionContext* b(int envelopes) const { return envelopes > 1 ? &envelopeB : nullptr; }

    QMsCompressionContext envelopeA, envelopeB;
    bool ok = false;
};

} // namespace

TEST_F(Limiter, OverlappingPlacesInOneBufferMatchSeparateBuffers)
{
    // Input and output in one buffer at different offsets: whether the
    // output lies behind the input, ahead of it within reach of frames not
    // yet read, or on the other channels, every block comes out as with
    // separate buffers; with envelopes too (each band takes the same gains
    // from them), and for a block whose last stretch is short.
    struct Case {
        int inOffset, outOffset;   // in blocks and frames: block * blocks + frames
        int outA, outB;
    };
    const Case cases[] = {{5, 0, 0, 1}, {0, 1, 0, 1}, {0, 5, 0, 1}, {0, 1, 2, 3}, {0, 0, 1, 0}};
    const auto place = [](int offset, int block) { return offset == 1 ? block : offset; };
    const Signal in = pinkNoise(8 * Block, 1.3, 5);
    Wobble wobble;
    ASSERT_TRUE(wobble.ok);
    for (int block : {Block, 271}) {
        auto buffer = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
        ASSERT_TRUE(buffer && buffer->initialise(4, 2 * block + 5));
        const int stride = buffer->alignment();
        Driver driver(block);
        ASSERT_TRUE(driver.ok());
        for (int envelopes : {0, 1, 2}) {
            Ref<QMsLimiter> separate = make(Kind::Extreme);
            ASSERT_TRUE(separate->initialise(44100.0, block, true, true, 16));
            Output expected;
            for (long k = 0; k < 8; ++k) {
                wobble.position(k * block);
                const Output o = driver.run(*separate, 1, [&](long n, int ch) { return in(k * block + n, ch); },
                                            0.0, 0.0, wobble.a(envelopes), wobble.b(envelopes));
                expected.a.insert(expected.a.end(), o.a.begin(), o.a.end());
                expected.b.insert(expected.b.end(), o.b.begin(), o.b.end());
            }
            for (const Case& c : cases) {
                const int inOffset = place(c.inOffset, block), outOffset = place(c.outOffset, block);
                SCOPED_TRACE(testing::Message() << "block " << block << ", envelopes " << envelopes << ", input at "
                                                << inOffset << ", output at " << outOffset << " on " << c.outA
                                                << "/" << c.outB);
                Ref<QMsLimiter> overlapping = make(Kind::Extreme);
                ASSERT_TRUE(overlapping->initialise(44100.0, block, true, true, 16));
                for (long k = 0; k < 8; ++k) {
                    for (int f = 0; f < block; ++f) {
                        buffer->writeBuffer(1)[(inOffset + f) * stride] = in(k * block + f, 0);
                        buffer->writeBuffer(0)[(inOffset + f) * stride] = in(k * block + f, 1);
                    }
                    wobble.position(k * block);
                    ASSERT_TRUE(overlapping->process(0.0, 0.0, buffer.get(), c.outA, c.outB, outOffset,
                                                     buffer.get(), 1, 0, inOffset, wobble.a(envelopes),
                                                     wobble.b(envelopes)));
                    for (int f = 0; f < block; ++f) {
                        ASSERT_EQ(buffer->readBuffer(c.outA)[(outOffset + f) * stride],
                                  expected.a[size_t(k * block + f)])
                            << "block " << k << ", frame " << f;
                        ASSERT_EQ(buffer->readBuffer(c.outB)[(outOffset + f) * stride],
                                  expected.b[size_t(k * block + f)])
                            << "block " << k << ", frame " << f;
                    }
                }
            }
        }
    }
}

TEST_F(Limiter, OutputIsBitIdenticalOverTheSettings)
{
    // Every switch of both limiters, at rates, block lengths, gains and
    // envelopes that reach every path of the frame loop; the hashes cover
    // both output channels and every meter of every block. They were taken
    // from the limiter before its frame loop was restructured (those with
    // envelopes since their gains are worked out several frames at once):
    // any change of a single bit fails here.
    struct Case {
        Kind kind;
        double rate;
        int block;
        bool dcBlocking, oversampled;
        int bits;
        double inDb, outDb;
        int envelopes;   // 0 none, 1 A for both, 2 one each
        uint64_t hash;
    };
    // clang-format off
    const Case cases[] = {
        {Kind::Plain,   44100.0, 512,  false, false, 0,  0.0,  0.0, 0, 0x6f5e3ba2137c6833ull},
        {Kind::Plain,   44100.0, 512,  true,  false, 0,  6.0, -1.0, 0, 0x5adcca96c9d98ffbull},
        {Kind::Plain,   44100.0, 300,  false, true,  0,  6.0,  0.0, 1, 0xef2ad128d3c396f1ull},
        {Kind::Plain,   48000.0, 300,  true,  true,  0,  9.0, -3.0, 2, 0x0645f855082a14eeull},
        {Kind::Plain,   44100.0, 2205, false, false, 16, 6.0,  0.0, 0, 0xbc90235f7b0c846full},
        {Kind::Plain,   96000.0, 1,    true,  false, 16, 6.0,  0.0, 2, 0xd737bb94ea2ef8e3ull},
        {Kind::Plain,   44100.0, 2,    false, true,  24, 12.0, 0.0, 0, 0xa76dd8c64f2af06aull},
        {Kind::Plain,   22050.0, 2205, true,  true,  16, 6.0, -0.5, 1, 0x875738f7a344c1b8ull},
        {Kind::Extreme, 44100.0, 512,  false, false, 0,  6.0,  0.0, 0, 0xd778f677830022c2ull},
        {Kind::Extreme, 44100.0, 300,  true,  false, 0,  9.0, -2.0, 2, 0x83a404985471d2f1ull},
        {Kind::Extreme, 48000.0, 129,  false, true,  0,  6.0,  0.0, 1, 0xd0ef8f6d75051919ull},
        {Kind::Extreme, 44100.0, 2205, true,  true,  0,  3.0,  0.0, 0, 0xf36f2cc7f80483e9ull},
        {Kind::Extreme, 44100.0, 2205, false, false, 16, 6.0,  0.0, 0, 0xa1401ef07ef36d2bull},
        {Kind::Extreme, 8000.0,  3,    true,  false, 16, 6.0,  1.0, 1, 0x870f16a61e8169feull},
        {Kind::Extreme, 44100.0, 2205, false, true,  16, 6.0,  0.0, 0, 0xf5f42280712730d9ull},
        {Kind::Extreme, 44100.0, 1000, true,  true,  16, 12.0, -1.0, 2, 0x37005a3796d5c8bfull},
    };
    // clang-format on
    Wobble wobble;
    ASSERT_TRUE(wobble.ok);
    constexpr long Frames = 12000;
    const Signal in = pinkNoise(Frames, 0.9, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << name(c.kind) << " " << c.rate << " Hz, block " << c.block << ", dc "
                                        << c.dcBlocking << ", oversampled " << c.oversampled << ", bits " << c.bits
                                        << ", envelopes " << c.envelopes);
        Ref<QMsLimiter> l = make(c.kind);
        ASSERT_TRUE(l->initialise(c.rate, c.block, c.dcBlocking, c.oversampled, c.bits));
        Driver driver(c.block);
        ASSERT_TRUE(driver.ok());
        const QMsCompressionContext* a = wobble.a(c.envelopes);
        const QMsCompressionContext* b = wobble.b(c.envelopes);
        Fnv hash;
        const long blocks = (Frames + c.block - 1) / c.block;
        for (long k = 0; k < blocks; ++k) {
            wobble.position(k * c.block);
            const Output o = driver.run(*l, 1, [&](long n, int ch) { return in(k * c.block + n, ch); }, c.inDb,
                                        c.outDb, a, b);
            for (size_t i = 0; i < o.a.size(); ++i) {
                hash.add(o.a[i]);
                hash.add(o.b[i]);
            }
            double meters[9];
            l->status(meters[0], meters[1], meters[2], meters[3], meters[4], meters[5], meters[6], meters[7],
                      meters[8]);
            for (double m : meters)
                hash.add(m);
        }
        EXPECT_EQ(hash.value, c.hash) << std::hex << "0x" << hash.value;
    }
}
