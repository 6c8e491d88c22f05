// The processor: its settings, the solo selection and DC blocking, the
// latency of the chain, and whole blocks through real designs (flat curves,
// so that the output is the input delayed by the limiter) in mono, stereo
// and surround layouts.

#include "qmsprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qmscrosscoupledfilter.h"
#include "qmslimiter.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"

namespace {

using qmsprocessor::Ref;
using qmsresponse::at;

// Frames in every block that the tests hand to initialise and process; run records this many
// frames per channel per block.
constexpr int Block = 2048;
// Each design covers this many time steps, and the whole-block tests run that many blocks, one
// step each.
constexpr int Steps = 24;
constexpr int LimiterDelay = 2244;   // 2L - 2 at 44.1 kHz

// Designs shared by the tests: made once, read by each test.
class ProcessorTest : public testing::Test {
protected:
    // Runs once before the suite's tests, which only read these designs. A failed ASSERT returns
    // from this function at once, so the designs after it are not made.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qmafixture::loadModule());
        folder_ = std::make_unique<qmtest::TempFolder>("qmsprocessor");
        // The stereo and linear designs differ only in the last argument; the latency test finds
        // the linear one delayed by 4096 frames more.
        ASSERT_TRUE(qmsprocessor::makeDesign(path("stereo"), qmsprocessor::flat(2, Steps), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("linear"), qmsprocessor::flat(2, Steps), false));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("mono"), qmsprocessor::flat(1, Steps), true));
        // Air makes every filter cross-coupled, the unpaired channels too.
        ASSERT_TRUE(qmsprocessor::makeDesign(path("surround"), qmsprocessor::flat(6, Steps, 0.3), true));
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // Every design name gets the extension added here, so tests name designs without it.
    static std::string path(const std::string& name) { return folder_->path(name + ".qmir"); }

    static Ref<QMsProcessDesign> design(const std::string& name)
    {
        // Each call builds a new design object over the file, so each processor works on its own
        // design.
        return Ref<QMsProcessDesign>(new QMsProcessDesign(path(name).c_str()));
    }

    // Runs `blocks` blocks of the test sines (the same sine in every channel
    // when same) and records every output channel.
    static std::vector<std::vector<double>> run(QMsProcessor& processor, int inputs, int outputs, int blocks,
                                                bool same = false)
    {
        auto in = qmsresponse::buffer(inputs, Block);
        auto out = qmsresponse::buffer(outputs, Block);
        // One vector per output channel, growing by Block samples per processed block.
        std::vector<std::vector<double>> recorded{std::size_t(outputs)};
        for (int b = 0; b < blocks; ++b) {
            // The start frame b * Block keeps each sine continuous from one block to the next.
            qmsprocessor::fillSines(in.get(), int64_t(b) * Block);
            // Copying channel 0 into the others makes their difference, and so the side signal,
            // zero.
            if (same)
                for (int c = 1; c < inputs; ++c)
                    for (int i = 0; i < Block; ++i)
                        at(in.get(), c, i) = at(in.get(), 0, i);
            // Steps are numbered from 1 here, block b being step b + 1; both buffers are used from
            // frame 0.
            EXPECT_TRUE(processor.process(b + 1, out.get(), 0, in.get(), 0)) << "block " << b;
            for (int c = 0; c < outputs; ++c)
                for (int i = 0; i < Block; ++i)
                    recorded[std::size_t(c)].push_back(at(out.get(), c, i));
        }
        return recorded;
    }


    // Shared by every test of the suite; reset in TearDownTestSuite.
    static std::unique_ptr<qmtest::TempFolder> folder_;
};

std::unique_ptr<qmtest::TempFolder> ProcessorTest::folder_;

TEST_F(ProcessorTest, VolumeAndGainAreClampedAndReportChanges)
{
    struct Case {
        double dB;
        double volume;
        double gain;
    };
    // Each case is {requested dB, expected volume, expected gain}. Volume is kept between -100 and
    // 0 dB and gain between -20 and 20 dB, so 25 gives volume 0 and gain 20, and -6 passes both
    // unchanged.
    const Case cases[] = {{5.0, 0.0, 5.0}, {-200.0, -100.0, -20.0}, {25.0, 0.0, 20.0}, {-6.0, -6.0, -6.0}};
    for (const Case& c : cases) {
        QMsProcessor processor;
        processor.volume(c.dB);
        processor.gain(c.dB);
        EXPECT_DOUBLE_EQ(processor.volumeDb(), c.volume) << c.dB;
        EXPECT_DOUBLE_EQ(processor.gainDb(), c.gain) << c.dB;
        // Asking again for the same value answers false even when it was clamped: 25 again still
        // gives 20, which is no change.
        EXPECT_FALSE(processor.volume(c.dB)) << "the same value twice";
        EXPECT_FALSE(processor.gain(c.dB));
    }
    QMsProcessor processor;
    // NaN is refused and the volume keeps its default of 0 dB.
    EXPECT_FALSE(processor.volume(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_DOUBLE_EQ(processor.volumeDb(), 0.0);

    // Only switches that select other responses ask for a new read.
    processor.changed = false;
    // This call changes something, so it answers true, yet it leaves changed false.
    EXPECT_TRUE(processor.switches(true, true, false, true));
    EXPECT_FALSE(processor.changed);
    // Only the second switch differs from the call before, and that is what sets changed.
    EXPECT_TRUE(processor.switches(true, false, false, true));
    EXPECT_TRUE(processor.changed);
    EXPECT_FALSE(processor.switches(true, false, false, true));
}

TEST_F(ProcessorTest, UninitialisedOrMismatchedBuffersAreRefusedUntouched)
{
    auto in = qmsresponse::buffer(2, Block);
    auto out = qmsresponse::buffer(2, Block);
    auto narrow = qmsresponse::buffer(1, Block);
    // Markers at frame 5 show afterwards that a refused call wrote nothing.
    at(out.get(), 0, 5) = 0.5;
    at(narrow.get(), 0, 5) = 0.5;
    qmsprocessor::fillSines(in.get(), 0);

    QMsProcessor processor;
    // An uninitialised processor refuses every block and reports no delay.
    EXPECT_FALSE(processor.process(1, out.get(), 0, in.get(), 0));
    EXPECT_EQ(processor.delayLength(), 0);
    EXPECT_FALSE(processor.initialise(nullptr, Block, 0));

    // A surround design against stereo buffers, a stereo one against a
    // one-channel output, a block past the buffer's end.
    Ref<QMsProcessDesign> surround = design("surround");
    ASSERT_TRUE(processor.initialise(surround.get(), Block, 0));
    EXPECT_FALSE(processor.process(1, out.get(), 0, in.get(), 0));
    Ref<QMsProcessDesign> stereo = design("stereo");
    ASSERT_TRUE(processor.initialise(stereo.get(), Block, 0));
    EXPECT_FALSE(processor.process(1, narrow.get(), 0, in.get(), 0));
    // An offset of 1 with a Block-frame buffer would write one frame past its end.
    EXPECT_FALSE(processor.process(1, out.get(), 1, in.get(), 0));
    EXPECT_EQ(at(out.get(), 0, 5), 0.5);
    EXPECT_EQ(at(narrow.get(), 0, 5), 0.5);
    EXPECT_EQ(at(in.get(), 0, 5), qmsprocessor::sine(0, 5)) << "the input is not pre-processed either";
}

TEST_F(ProcessorTest, LatencyIsTheLimiterPlusHalfALinearPhaseResponse)
{
    const std::pair<const char*, int> cases[] = {{"stereo", LimiterDelay}, {"linear", LimiterDelay + 4096}};
    for (const auto& [name, frames] : cases) {
        Ref<QMsProcessDesign> d = design(name);
        QMsProcessor processor;
        ASSERT_TRUE(processor.initialise(d.get(), Block, 16));
        EXPECT_EQ(processor.delayLength(), frames) << name;
        // Release drops the chain, and the delay it reports goes back to 0.
        processor.release();
        EXPECT_EQ(processor.delayLength(), 0);
    }
}

TEST_F(ProcessorTest, SoloModesSelectAndBlockDcInPlace)
{
    struct Case {
        QMsProcessorSolo solo;
        const char* name;
    };
    const Case cases[] = {{QMsSoloStereo, "stereo"}, {QMsSoloLeft, "left"}, {QMsSoloRight, "right"},
                          {QMsSoloMid, "mid"},       {QMsSoloSide, "side"}, {7, "unknown acts as stereo"}};
    Ref<QMsProcessDesign> stereo = design("stereo");
    for (const Case& c : cases) {
        QMsProcessor processor;
        ASSERT_TRUE(processor.initialise(stereo.get(), Block, 0));
        processor.solo = c.solo;
        auto buffer = qmsresponse::buffer(2, Block);
        qmsprocessor::fillSines(buffer.get(), 0);
        processor.preProcess(buffer.get(), 0, 1, 0);
        // The expected inputs after DC blocking, per channel, with the same start state as the
        // processor's blockers.
        const std::vector<double> left = qmsprocessor::blockedSine(0, Block);
        const std::vector<double> right = qmsprocessor::blockedSine(1, Block);
        // Right solo runs the right channel through blocker A, which starts
        // from the same state.
        for (int i = 0; i < Block; ++i) {
            const double l = left[std::size_t(i)], r = right[std::size_t(i)];
            double a = l, b = r;
            switch (c.solo) {
            case QMsSoloLeft: a = b = l; break;
            case QMsSoloRight: a = b = r; break;
            case QMsSoloMid: a = b = (l + r) / 2; break;
            // Side solo puts the side with opposite signs in the two channels: for l = 0.25 and r
            // = 0.125, channel 0 expects -0.0625 and channel 1 expects 0.0625.
            case QMsSoloSide: a = (r - l) / 2; b = (l - r) / 2; break;
            default: break;
            }
            ASSERT_NEAR(at(buffer.get(), 0, i), a, 1e-12) << c.name << " frame " << i;
            ASSERT_NEAR(at(buffer.get(), 1, i), b, 1e-12) << c.name << " frame " << i;
        }
    }
}

TEST_F(ProcessorTest, FlatMinimumPhaseDesignReturnsTheInputDelayed)
{
    Ref<QMsProcessDesign> stereo = design("stereo");
    QMsProcessor processor;
    // Without air a flat design changes nothing but the timing, so the output is the input late by
    // LimiterDelay.
    processor.air = false;
    ASSERT_TRUE(processor.initialise(stereo.get(), Block, 0));
    const auto out = run(processor, 2, 2, Steps);
    ASSERT_TRUE(processor.stage(0)->ready()) << "the design loaded its responses";
    for (int c = 0; c < 2; ++c) {
        const std::vector<double> x = qmsprocessor::blockedSine(c, Steps * Block);
        // The bound is 0.1% of the input's rms over the compared stretch.
        EXPECT_LT(qmsprocessor::largestDifference(x, out[std::size_t(c)], LimiterDelay, Block, (Steps - 2) * Block),
                  1e-3 * qmsprocessor::rms(x, 0, x.size()))
            << "channel " << c;
    }
    EXPECT_DOUBLE_EQ(processor.level, 1.0) << "nothing was limited";
    // The peak squares match sine peaks of 0.25 and 0.125: 0.0625 and about 0.0156.
    EXPECT_NEAR(processor.outputPeakSquare[0], 0.25 * 0.25, 0.01);
    EXPECT_NEAR(processor.outputPeakSquare[1], 0.125 * 0.125, 0.01);
}

TEST_F(ProcessorTest, SideSoloOfIdenticalChannelsIsSilent)
{
    Ref<QMsProcessDesign> stereo = design("stereo");
    QMsProcessor processor;
    ASSERT_TRUE(processor.initialise(stereo.get(), Block, 0));
    processor.solo = QMsSoloSide;
    // With the same sine in both inputs, side solo leaves nothing to pass, so every sample of all
    // four blocks stays below 1e-9.
    const auto out = run(processor, 2, 2, 4, true);
    for (const auto& channel : out)
        for (double x : channel)
            ASSERT_LT(std::fabs(x), 1e-9);
}

TEST_F(ProcessorTest, GainDrivesTheLimiterOnlyWithTheCompressor)
{
    Ref<QMsProcessDesign> stereo = design("stereo");
    for (bool compressor : {false, true}) {
        QMsProcessor processor;
        ASSERT_TRUE(processor.initialise(stereo.get(), Block, 0));
        // At +20 dB a 0.25 peak would reach 2.5, so with the compressor the limiter has to pull it
        // under its threshold.
        processor.gain(20.0);
        processor.compressor = compressor;
        const auto out = run(processor, 2, 2, 8);
        // The first four blocks are skipped, leaving the limiter time to settle.
        const double peak = *std::max_element(out[0].begin() + 4 * Block, out[0].end());
        if (compressor) {
            EXPECT_GT(peak, 0.85) << "raised by 20 dB and limited";
            EXPECT_LE(peak, QMsLimiter::Threshold3 + 1e-9);
            EXPECT_LT(processor.level, 0.5);
        } else {
            // Without the compressor the gain is not applied, and the peak stays at the input's
            // 0.25.
            EXPECT_NEAR(peak, 0.25, 0.01);
            EXPECT_DOUBLE_EQ(processor.level, 1.0);
        }
    }
}

TEST_F(ProcessorTest, MonoDesignWritesBothOutputs)
{
    Ref<QMsProcessDesign> mono = design("mono");
    const std::vector<double> x = qmsprocessor::blockedSine(0, Steps * Block);
    const double tolerance = 1e-3 * qmsprocessor::rms(x, 0, x.size());
    // Two output channels, or one that both sides fall back to.
    for (int outputs : {2, 1}) {
        QMsProcessor processor;
        processor.air = false;
        ASSERT_TRUE(processor.initialise(mono.get(), Block, 0));
        // One input channel, as in the mono design; in the one-output case both sides fall back
        // onto channel 0.
        const auto out = run(processor, 1, outputs, Steps);
        for (int c = 0; c < outputs; ++c)
            EXPECT_LT(qmsprocessor::largestDifference(x, out[std::size_t(c)], LimiterDelay, Block,
                                                      (Steps - 2) * Block),
                      tolerance)
                << outputs << " outputs, channel " << c;
    }
}

TEST_F(ProcessorTest, SurroundChannelsFollowTheirOwnInputOnce)
{
    Ref<QMsProcessDesign> surround = design("surround");
    // Two mid/side pairs plus the centre and sub filters give four filters.
    ASSERT_EQ(surround->filterCount(), 4);
    QMsProcessor processor;
    ASSERT_TRUE(processor.initialise(surround.get(), Block, 0));
    const auto out = run(processor, 6, 6, Steps);
    for (int c = 0; c < 6; ++c) {
        const std::vector<double> x = qmsprocessor::blockedSine(c, Steps * Block);
        // Output-to-input rms ratio of each channel, taken from block 4 to block Steps - 1 to
        // leave out the settling.
        const double ratio = qmsprocessor::rms(out[std::size_t(c)], 4 * Block, (Steps - 1) * Block) /
                             qmsprocessor::rms(x, 4 * Block, (Steps - 1) * Block);
        // The air's gains wander around 0 dB; a channel summed from both
        // sides would come out 6 dB up, a neighbour's signal far off.
        EXPECT_NEAR(20.0 * std::log10(ratio), 0.0, 2.0) << "channel " << c;
    }
    // Every one of the six output meters saw signal, the unpaired channels too.
    for (int c = 0; c < 6; ++c)
        EXPECT_GT(processor.outputMeanSquare[c], 0.0) << "channel " << c;
}

} // namespace
