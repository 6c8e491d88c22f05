// The first analysis pass over real sound files read through the staged
// module: band levels, peak and RMS levels of known signals, the time-step
// count, cyclic reading of short sources, the pass file, random access by
// time step, and the refusals of bad sources and damaged blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qmafixtures.h"

using qmafixture::Analysis;
using qmafixture::AudioFixture;
using qmafixture::Ref;
using qmafixture::Signal;

namespace {

// Each spectrum's record holds these band levels followed by two more values, which the tests
// compare with the peak level (index Bands) and the RMS level (index Bands + 1).
constexpr int Bands = 133;  // 44.1 kHz, frame order 13, 10 Hz, 12 per octave

// Levels (dB) of one record of an accessor.
std::vector<double> levelsOf(const QMaSpectrumByTimeStepAccessor& accessor, int spectrum)
{
    // The accessor must already stand at a time step, because the record pointer is used without a
    // check.
    const QMaSpectrumRecord* record = accessor.spectrum(spectrum);
    return std::vector<double>(record->levels(), record->levels() + record->numberOfLevels());
}

// The band of the framework whose edges hold the frequency (Hz).
int bandOf(const QMaAnalysisFramework& framework, double frequency)
{
    // Band edges are half-open, with the lower edge included and the upper excluded; the result is
    // -1 when no band holds the frequency.
    for (int b = 0; b < framework.numberOfBands(); ++b) {
        const QMaAnalysisBandMap& map = framework.bandMaps()[b];
        if (frequency >= map.lowerFrequency && frequency < map.upperFrequency)
            return b;
    }
    return -1;
}

class SpectrumByTimeStepTest : public ::testing::Test {
protected:
    // One audio folder serves the whole suite through the static pointer and is deleted after the
    // suite's last test.
    static void SetUpTestSuite() { audio_ = new qmafixture::AudioFolder(); }
    static void TearDownTestSuite()
    {
        delete audio_;
        audio_ = nullptr;
    }
    void SetUp() override
    {
        // This is asserted before every test because one test frees the module and loads it again.
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(audio_->ok());
    }

    static const std::string& audio(const std::string& name, const AudioFixture& fixture)
    {
        return audio_->file(name, fixture);
    }
    std::string temp(const std::string& name) const { return work_.path(name); }

    // Analyses the audio into a fresh analysis file; fails the test on error.
    Analysis analysed(const std::string& audioFile, const std::string& name)
    {
        Analysis result;
        EXPECT_TRUE(qmafixture::analyse(audioFile, temp(name), result));
        return result;
    }

    static qmafixture::AudioFolder* audio_;
    qmtest::TempFolder work_{"qmpass1"};
};

qmafixture::AudioFolder* SpectrumByTimeStepTest::audio_ = nullptr;

// A sine of peak A has the mean power A^2 / 2; the one-sided band spectrum
// holds half of it, once the window's power loss is made good.
TEST_F(SpectrumByTimeStepTest, StereoSineGivesItsLevelsInEverySpectrum)
{
    AudioFixture fixture;  // 3 s, 44.1 kHz, stereo, 1 kHz at -6 dBFS, L = R
    const std::string& file = audio("sine.wav", fixture);
    ASSERT_FALSE(file.empty());
    Analysis a = analysed(file, "sine.wav.qma");
    ASSERT_TRUE(a.first);
    const QMaAnalysisFramework& framework = *a.framework;
    ASSERT_EQ(framework.numberOfBands(), Bands);

    // 3 s at 44.1 kHz is 132300 frames, which makes 64 whole time steps of 2048 frames; the
    // first-pass call count is one fewer, 63.
    EXPECT_EQ(a.first->numberOfTimeSteps(), 3 * 44100 / 2048);
    EXPECT_EQ(a.firstCalls, a.first->numberOfTimeSteps() - 1);
    // The -6 dBFS peak gives an RMS level of about -9.01 dB, and the 1 kHz band is expected 3.01
    // dB lower, at about -12.02 dB.
    const double rms = fixture.level - 10.0 * std::log10(2.0);
    EXPECT_NEAR(a.first->maximumLevel(), rms, 0.02);

    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    ASSERT_TRUE(accessor.timeStep(30));
    const int band = bandOf(framework, 1000.0);
    ASSERT_GE(band, 0);
    for (const char* name : {"left", "right", "mid"}) {
        SCOPED_TRACE(name);
        const std::vector<double> levels = levelsOf(accessor, framework.spectrumIndex(name, false));
        EXPECT_NEAR(levels[band], rms - 10.0 * std::log10(2.0), 0.1);
        // The 100 Hz band lies far from the sine and must stay near the floor.
        EXPECT_LT(levels[bandOf(framework, 100.0)], -90.0);
        // Index Bands holds the peak level and index Bands + 1 the RMS level.
        EXPECT_NEAR(levels[Bands], fixture.level, 0.01);
        EXPECT_NEAR(levels[Bands + 1], rms, 0.02);
        // Identical signals, identical loudness, computed as each record is
        // filled.
        EXPECT_NEAR(accessor.spectrum(framework.spectrumIndex(name, false))->ZwickerLoudness,
                    accessor.spectrum(0)->ZwickerLoudness, 1e-9);
        EXPECT_NE(accessor.spectrum(framework.spectrumIndex(name, false))->ZwickerLoudness, 0.0);
    }
    // L = R leaves nothing in the side signal.
    for (double level : levelsOf(accessor, framework.spectrumIndex("side", false)))
        EXPECT_EQ(level, -200.0);
}

TEST_F(SpectrumByTimeStepTest, AntiPhaseSineMovesIntoTheSideSpectrum)
{
    AudioFixture fixture;
    // The right channel is the negated left, so mid is expected to be empty and side to carry the
    // sine.
    fixture.signal = Signal::AntiPhase;
    Analysis a = analysed(audio("antiphase.wav", fixture), "antiphase.wav.qma");
    ASSERT_TRUE(a.first);
    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    ASSERT_TRUE(accessor.timeStep(20));
    const int band = bandOf(*a.framework, 1000.0);
    const std::vector<double> side = levelsOf(accessor, a.framework->spectrumIndex("side", false));
    const std::vector<double> mid = levelsOf(accessor, a.framework->spectrumIndex("mid", false));
    // The side band is expected at level - 6.02 dB, which is -12.02 dB for the default fixture,
    // the same value the in-phase mid band gets.
    EXPECT_NEAR(side[band], fixture.level - 20.0 * std::log10(2.0), 0.1);
    EXPECT_EQ(mid[band], -200.0);
    EXPECT_EQ(mid[Bands + 1], -200.0);
}

struct LayoutCase {
    const char* name;
    int channels;
    int rate;
    // This is the number of spectra the framework gives the layout: 1 for mono, 4 for stereo and
    // 10 for six channels.
    int spectra;
    int step;  // frames per time step
};

class SpectrumByTimeStepLayouts : public SpectrumByTimeStepTest,
                                  public ::testing::WithParamInterface<LayoutCase> {};

// Every channel layout and rate the document analyses: the time step follows
// the rate, and the sine's band lies at the same level in every channel.
TEST_P(SpectrumByTimeStepLayouts, AnalysesEveryChannelOfTheLayout)
{
    const LayoutCase& c = GetParam();
    AudioFixture fixture;
    fixture.channels = c.channels;
    fixture.rate = c.rate;
    // Setting frames to the rate makes every layout one second long.
    fixture.frames = c.rate;  // 1 s
    Analysis a = analysed(audio(c.name, fixture), std::string(c.name) + ".qma");
    ASSERT_TRUE(a.first);
    EXPECT_EQ(a.framework->samplesPerTimeStep(), c.step);
    // One second gives rate / step whole time steps: 21 for 22050 / 1024, and 23 for both 96000 /
    // 4096 and 48000 / 2048.
    EXPECT_EQ(a.first->numberOfTimeSteps(), c.rate / c.step);
    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    ASSERT_TRUE(accessor.timeStep(a.first->numberOfTimeSteps() / 2));
    ASSERT_EQ(accessor.spectra().count(), c.spectra);
    const int band = bandOf(*a.framework, 1000.0);
    for (int s = 0; s < c.spectra; ++s) {
        // Spectra with a non-negative sideIndex are skipped; only the others are expected to carry
        // the sine's band level.
        if (a.framework->sideIndex(s) >= 0)
            continue;
        SCOPED_TRACE(s);
        EXPECT_NEAR(accessor.spectrum(s)->levels()[band], fixture.level - 20.0 * std::log10(2.0), 0.15);
    }
}

// The name generator keeps the first six characters, giving mono22, stereo and six48k. This drops
// ".wav" and its dot, which gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(, SpectrumByTimeStepLayouts,
                         ::testing::Values(LayoutCase{"mono22k.wav", 1, 22050, 1, 1024},
                                           LayoutCase{"stereo96k.wav", 2, 96000, 4, 4096},
                                           LayoutCase{"six48k.wav", 6, 48000, 10, 2048}),
                         [](const auto& info) { return std::string(info.param.name).substr(0, 6); });

TEST_F(SpectrumByTimeStepTest, SilenceGivesTheFloorEverywhere)
{
    AudioFixture fixture;
    fixture.signal = Signal::Silence;
    fixture.frames = 44100;
    Analysis a = analysed(audio("silence.wav", fixture), "silence.wav.qma");
    ASSERT_TRUE(a.first);
    // Silence leaves even the maximum level at the -200 dB floor.
    EXPECT_EQ(a.first->maximumLevel(), -200.0);
    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    for (int t : {0, 10, 20}) {
        ASSERT_TRUE(accessor.timeStep(t));
        for (int s = 0; s < 4; ++s)
            for (double level : levelsOf(accessor, s))
                ASSERT_EQ(level, -200.0);
    }
}

// The first pass by hand: its status, its pass file beside the analysis
// file, and the pass file's block holding the analysis file's records.
TEST_F(SpectrumByTimeStepTest, PassFileHoldsTheSameRecordsAndNoMaximumLevel)
{
    AudioFixture fixture;
    fixture.signal = Signal::Rising;
    // 20580 frames make 10 whole time steps, and the last 100 frames do not start an eleventh.
    fixture.frames = 10 * 2048 + 100;
    auto stream = qmafixture::openAudio(audio("ten.wav", fixture));
    ASSERT_TRUE(stream);
    auto framework = qmafixture::frameworkFor(2, 44100);
    const std::string qma = temp("ten.wav.qma");
    OsiStructuredFile out("QMaAnalysisFile", 2);
    ASSERT_TRUE(out.open(qma.c_str(), true));
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    QMaAnalysisFileStatus status;
    // The field is set nonzero before beginAnalysis so that its reset to 0 can be seen.
    status.reserved = 7;
    ASSERT_TRUE(pass->beginAnalysis(out, stream.get(), status));
    EXPECT_STREQ(status.text, "Analysing spectrums");
    EXPECT_EQ(status.done, 0);
    EXPECT_EQ(status.reserved, 0);
    EXPECT_EQ(pass->numberOfTimeSteps(), 10);
    EXPECT_TRUE(pass->shortSource());
    int calls = 0;
    bool more = true;
    // Every call, including the last one that answers false, adds 2048 frames to status.done, so
    // 10 calls reach 20480 of the 20580 total.
    while (more) {
        more = pass->moreAnalysis(out, stream.get(), status);
        ++calls;
        EXPECT_EQ(status.done, int64_t(calls) * 2048);
        EXPECT_EQ(status.total, fixture.frames);
    }
    EXPECT_EQ(calls, 10);
    // A finished pass answers false again.
    EXPECT_FALSE(pass->moreAnalysis(out, stream.get(), status));
    // endAnalysis opens this file, which lies beside the analysis file with ".tmp" appended to its
    // path.
    OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
    pass->endAnalysis(out, passFile, stream.get());
    // The analysis file must be closed before it is opened again for reading below.
    ASSERT_TRUE(out.close(true));
    ASSERT_TRUE(passFile.isOpen());
    EXPECT_EQ(std::string(passFile.path()), qma + ".tmp");

    Ref<QMaSpectrumByTimeStep> fromPass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    ASSERT_TRUE(fromPass->read(passFile));
    EXPECT_EQ(fromPass->numberOfTimeSteps(), 10);
    // The pass file's block keeps 0 as its maximum level; only the analysis file's block holds the
    // measured one.
    EXPECT_EQ(fromPass->maximumLevel(), 0.0);

    OsiStructuredFile in("QMaAnalysisFile", 2);
    ASSERT_TRUE(in.open(qma.c_str(), false));
    Ref<QMaSpectrumByTimeStep> fromAnalysis(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    ASSERT_TRUE(fromAnalysis->read(in));
    EXPECT_EQ(fromAnalysis->maximumLevel(), pass->maximumLevel());
    EXPECT_GT(fromAnalysis->maximumLevel(), -20.0);

    QMaSpectrumByTimeStepAccessor a(fromPass.get(), &passFile);
    QMaSpectrumByTimeStepAccessor b(fromAnalysis.get(), &in);
    // Walking backwards tests random access by time step rather than sequential reading.
    for (int t = 9; t >= 0; --t) {
        ASSERT_TRUE(a.timeStep(t));
        ASSERT_TRUE(b.timeStep(t));
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(levelsOf(a, s), levelsOf(b, s));
            EXPECT_EQ(a.spectrum(s)->ZwickerLoudness, b.spectrum(s)->ZwickerLoudness);
        }
    }
    // Loudness, then numberOfBands + 2 levels, for each of the 4 spectra.
    EXPECT_EQ(a.recordSize(), 4 * (Bands + 3) * 8);
}

TEST_F(SpectrumByTimeStepTest, AccessorClampsAndMeasuresOnItsFirstRead)
{
    AudioFixture fixture;
    fixture.signal = Signal::Rising;
    Analysis a = analysed(audio("rising.wav", fixture), "rising.wav.qma");
    ASSERT_TRUE(a.first);
    const int count = a.first->numberOfTimeSteps();

    // Sequential reads of spectrum 2 serve as the reference for the random reads below.
    QMaSpectrumByTimeStepAccessor sequential(a.first.get(), nullptr);
    std::vector<std::vector<double>> rms;
    for (int t = 0; t < count; ++t) {
        ASSERT_TRUE(sequential.timeStep(t));
        rms.push_back(levelsOf(sequential, 2));
    }

    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    // An accessor knows its record size only after its first successful read.
    EXPECT_EQ(accessor.recordSize(), 0);
    ASSERT_TRUE(accessor.timeStep(7));
    EXPECT_EQ(accessor.currentTimeStep(), 7);
    EXPECT_EQ(accessor.recordSize(), 4 * (Bands + 3) * 8);
    EXPECT_EQ(levelsOf(accessor, 2), rms[7]);
    // Out-of-range time steps are clamped: -5 reads time step 0 and count + 3 reads the last one.
    ASSERT_TRUE(accessor.timeStep(-5));
    EXPECT_EQ(levelsOf(accessor, 2), rms[0]);
    ASSERT_TRUE(accessor.timeStep(count + 3));
    EXPECT_EQ(levelsOf(accessor, 2), rms[count - 1]);

    // A copy reads through a handle of its own.
    QMaSpectrumByTimeStepAccessor copy(accessor);
    ASSERT_TRUE(copy.hasHandle());
    ASSERT_TRUE(copy.timeStep(12));
    // The copy and the original read at different time steps in turn, and neither may move the
    // other's position.
    ASSERT_TRUE(accessor.timeStep(40));
    EXPECT_EQ(levelsOf(copy, 2), rms[12]);
    EXPECT_EQ(levelsOf(accessor, 2), rms[40]);

    // A pass that has read no block gives no handle.
    Ref<QMaSpectrumByTimeStep> unread(new QMaSpectrumByTimeStep(a.framework.get(), nullptr));
    // A pass that has not read its block has no file to open, so the accessor gets no handle and
    // every read fails.
    QMaSpectrumByTimeStepAccessor none(unread.get(), nullptr);
    EXPECT_FALSE(none.hasHandle());
    EXPECT_FALSE(none.timeStep(0));
    QMaSpectrumByTimeStepAccessor empty;
    EXPECT_FALSE(empty.timeStep(0));
}

struct LengthCase {
    const char* name;
    int64_t frames;
    int steps;
    bool shortSource;
};

class SpectrumByTimeStepLengths : public SpectrumByTimeStepTest,
                                  public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SpectrumByTimeStepLengths, CountsTimeStepsAndJudgesShortSources)
{
    const LengthCase& c = GetParam();
    AudioFixture fixture;
    fixture.frames = c.frames;
    auto stream = qmafixture::openAudio(audio(std::string(c.name) + ".wav", fixture));
    ASSERT_TRUE(stream);
    auto framework = qmafixture::frameworkFor(2, 44100);
    OsiStructuredFile out("QMaAnalysisFile", 2);
    ASSERT_TRUE(out.open(temp("length.qma").c_str(), true));
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    QMaAnalysisFileStatus status;
    ASSERT_TRUE(pass->beginAnalysis(out, stream.get(), status));
    EXPECT_EQ(pass->numberOfTimeSteps(), c.steps);
    EXPECT_EQ(pass->shortSource(), c.shortSource);
}

INSTANTIATE_TEST_SUITE_P(
    , SpectrumByTimeStepLengths,
    ::testing::Values(LengthCase{"tenSteps", 10 * 2048 + 100, 10, true},
                      LengthCase{"exactly5s", 5 * 44100, 5 * 44100 / 2048, true},
                      LengthCase{"above5s", 220544, 220544 / 2048, false},
                      // Shorter than one time step: one time step, read cyclically.
                      LengthCase{"underStep", 1000, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the source runs out: a long source repeats its last full window, a
// short one goes on from its beginning, also when its length is a whole
// number of time steps (the source ends exactly where a time step's read
// begins).
TEST_F(SpectrumByTimeStepTest, SourceEndRepeatsTheLastWindowOrWrapsAround)
{
    struct Case {
        const char* name;
        int64_t frames;
        bool wraps;
    };
    // The test relies on the rising signal making every window differ, so equal records mean a
    // repeated window. long6s is 264600 frames (129 time steps), short3s is 64 time steps plus a
    // tail, and shortWhole is exactly 64 time steps with no tail.
    for (const Case c : {Case{"long6s", 6 * 44100, false}, Case{"short3s", 3 * 44100, true},
                         Case{"shortWhole", 64 * 2048, true}}) {
        SCOPED_TRACE(c.name);
        AudioFixture fixture;
        fixture.signal = Signal::Rising;
        fixture.frames = c.frames;
        Analysis a = analysed(audio(std::string(c.name) + ".wav", fixture),
                              std::string(c.name) + ".qma");
        ASSERT_TRUE(a.first);
        const int count = a.first->numberOfTimeSteps();
        QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
        std::vector<std::vector<double>> last;
        // These are the last four time steps, count - 4 to count - 1.
        for (int t = count - 4; t < count; ++t) {
            ASSERT_TRUE(accessor.timeStep(t));
            last.push_back(levelsOf(accessor, 0));
        }
        if (c.wraps) {
            // A wrapping source keeps reading fresh frames, so neighbouring records differ.
            EXPECT_NE(last[1], last[2]);
            EXPECT_NE(last[2], last[3]);
        } else {
            // 8192 / 2048 - 1 = 3 time steps after the last full window.
            EXPECT_NE(last[0], last[1]);
            EXPECT_EQ(last[1], last[2]);
            EXPECT_EQ(last[2], last[3]);
        }
    }
}

// A source shorter than one time step makes a block of one record, which
// readers find; its peak shows that the source itself was read.
TEST_F(SpectrumByTimeStepTest, SourceShorterThanATimeStepIsOneReadableTimeStep)
{
    AudioFixture fixture;
    fixture.frames = 1000;
    Analysis a = analysed(audio("underStep.wav", fixture), "under.qma");
    ASSERT_TRUE(a.first);
    EXPECT_EQ(a.first->numberOfTimeSteps(), 1);
    QMaSpectrumByTimeStepAccessor accessor(a.first.get(), nullptr);
    ASSERT_TRUE(accessor.timeStep(0));
    // The peak index matches the fixture's level, which shows the 1000 frames themselves were
    // analysed.
    EXPECT_NEAR(accessor.spectrum(0)->levels()[Bands], fixture.level, 0.01);
    // Time step 5 is clamped to the only one there is, 0.
    ASSERT_TRUE(accessor.timeStep(5));
    EXPECT_EQ(accessor.currentTimeStep(), 0);
    // The second pass also holds this single time step.
    EXPECT_EQ(a.second->numberOfTimeSteps(), 1);
}

// Every refusal leaves the pass idle and the analysis file untouched.
TEST_F(SpectrumByTimeStepTest, RefusesSourcesItCannotAnalyse)
{
    AudioFixture four;
    four.channels = 4;
    four.frames = 44100;
    AudioFixture empty;
    empty.frames = 0;
    AudioFixture fast;  // 384 kHz: a time step of 16384 frames, more than half a window
    fast.rate = 384000;
    fast.frames = 384000 / 2;
    const std::string garbage = temp("noise.wav");
    // This is a file of 5000 identical bytes with no audio header.
    qmtest::writeBytes(garbage, qmtest::Bytes(5000, 0x5a));

    struct Case {
        const char* name;
        std::string file;
        int frameworkChannels;
        int rate;
    };
    const Case cases[] = {
        {"fourChannels", audio("four.wav", four), 2, 44100},
        {"empty", audio("empty.wav", empty), 2, 44100},
        {"fastRate", audio("fast.wav", fast), 2, 384000},
        {"notAudio", garbage, 2, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
        ASSERT_TRUE(stream);
        // The result of the open is left unchecked, because a failed open is one of the cases
        // beginAnalysis must refuse.
        stream->openForReading(c.file.c_str());
        auto framework = qmafixture::frameworkFor(c.frameworkChannels, c.rate);
        const std::string qma = temp(std::string(c.name) + ".qma");
        OsiStructuredFile out("QMaAnalysisFile", 2);
        ASSERT_TRUE(out.open(qma.c_str(), true));
        // This is the write position before the pass; each refusal must leave it unchanged.
        const int64_t before = out.stream().tell();
        Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
        QMaAnalysisFileStatus status;
        EXPECT_FALSE(pass->beginAnalysis(out, stream.get(), status));
        EXPECT_FALSE(pass->analysing());
        EXPECT_FALSE(pass->moreAnalysis(out, stream.get(), status));
        OsiStructuredFile reader(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
        // Even after a refusal, endAnalysis opens no pass file.
        pass->endAnalysis(out, reader, stream.get());
        EXPECT_FALSE(reader.isOpen());
        EXPECT_EQ(out.stream().tell(), before);
    }

    // No stream at all, and no module to create the analyser with.
    auto framework = qmafixture::frameworkFor(2, 44100);
    OsiStructuredFile out("QMaAnalysisFile", 2);
    ASSERT_TRUE(out.open(temp("nostream.qma").c_str(), true));
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    QMaAnalysisFileStatus status;
    EXPECT_FALSE(pass->beginAnalysis(out, nullptr, status));
    AudioFixture fixture;
    auto stream = qmafixture::openAudio(audio("sine.wav", fixture));
    ASSERT_TRUE(stream);
    // Freeing the module leaves the pass nothing to create its analyser with. The module is loaded
    // again before the test ends.
    ASSERT_TRUE(Module->free());
    EXPECT_FALSE(pass->beginAnalysis(out, stream.get(), status));
    ASSERT_TRUE(Module->load(dsptest::stagedModulePath().c_str()));
}

// Patches the stored time-step count of the block that begins right after
// the analysis file's preamble.
void patchCount(const std::string& file, int64_t countOffset, int32_t value)
{
    // The function copies the value's 4 bytes, in the machine's byte order, over the file's bytes
    // at countOffset. The assertion stops it before anything is written when the file is too
    // short.
    qmtest::Bytes bytes = qmtest::readBytes(file);
    ASSERT_LE(countOffset + 4, int64_t(bytes.size()));
    std::memcpy(bytes.data() + countOffset, &value, 4);
    qmtest::writeBytes(file, bytes);
}

TEST_F(SpectrumByTimeStepTest, ReadRefusesCountsTheBlockCannotHold)
{
    auto framework = qmafixture::frameworkFor(1, 44100);
    const std::string file = temp("block.qma");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        file, "QMaAnalysisFile", 2, framework.get(), 5, -10.0,
        [](int t, int, double* levels, int bands) {
            for (int b = 0; b < bands + 2; ++b)
                levels[b] = -t;
        }));
    int64_t countOffset = 0;
    {
        OsiStructuredFile in("QMaAnalysisFile", 2);
        ASSERT_TRUE(in.open(file.c_str(), false));
        Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
        ASSERT_TRUE(pass->read(in));
        EXPECT_EQ(pass->numberOfTimeSteps(), 5);
        EXPECT_EQ(pass->maximumLevel(), -10.0);
        // The count (long) and the level (double) precede the records.
        countOffset = pass->dataPosition() - 12;
    }
    // 6 is one record more than the 5 stored, 1 << 30 is far beyond the file, and -1 is negative.
    // Each is refused, the count returns to 0, and no read handle can be made.
    for (int32_t absurd : {6, 1 << 30, -1}) {
        SCOPED_TRACE(absurd);
        patchCount(file, countOffset, absurd);
        OsiStructuredFile in("QMaAnalysisFile", 2);
        ASSERT_TRUE(in.open(file.c_str(), false));
        Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
        EXPECT_FALSE(pass->read(in));
        EXPECT_EQ(pass->numberOfTimeSteps(), 0);
        EXPECT_FALSE(pass->createReadHandle());
    }

    // Another record is not this block.
    OsiStructuredFile other("QMaAnalysisFile", 2);
    const std::string foreign = temp("foreign.qma");
    int64_t position = 0;
    ASSERT_TRUE(other.open(foreign.c_str(), true));
    // This writes a block of the second pass's class where the first pass's block is expected.
    ASSERT_TRUE(other.beginClass("QMaTimeStepBySpectrum", 1, position));
    ASSERT_TRUE(other.endBlock(position));
    ASSERT_TRUE(other.close(true));
    OsiStructuredFile in("QMaAnalysisFile", 2);
    ASSERT_TRUE(in.open(foreign.c_str(), false));
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    EXPECT_FALSE(pass->read(in));
}

// A record cut short in the file: the accessor fails, and when that was its
// first read it has measured nothing.
TEST_F(SpectrumByTimeStepTest, AccessorMeasuresOnlyFromAWholeRecord)
{
    auto framework = qmafixture::frameworkFor(1, 44100);
    const std::string file = temp("cut.qma");
    // This is mono with 3 time steps, so a record is one spectrum of 136 doubles, 1088 bytes.
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(file, "QMaAnalysisFile", 2, framework.get(), 3,
                                                -10.0, [](int, int, double* levels, int bands) {
                                                    std::fill_n(levels, bands + 2, -20.0);
                                                }));
    OsiStructuredFile in("QMaAnalysisFile", 2);
    ASSERT_TRUE(in.open(file.c_str(), false));
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    ASSERT_TRUE(pass->read(in));
    // The file is closed before it is rewritten; the accessor opens a handle of its own from the
    // pass.
    in.close();
    // Cut the file inside the first record.
    qmtest::Bytes bytes = qmtest::readBytes(file);
    // Only the first 100 bytes of the first 1088-byte record are kept.
    bytes.resize(std::size_t(pass->dataPosition() + 100));
    qmtest::writeBytes(file, bytes);

    QMaSpectrumByTimeStepAccessor accessor(pass.get(), nullptr);
    ASSERT_TRUE(accessor.hasHandle());
    // Time step 2 lies beyond the cut, and a failed first read leaves recordSize at 0; time step 0
    // then fails the same way.
    EXPECT_FALSE(accessor.timeStep(2));
    EXPECT_EQ(accessor.recordSize(), 0);
    EXPECT_FALSE(accessor.timeStep(0));
    EXPECT_EQ(accessor.recordSize(), 0);
}

TEST_F(SpectrumByTimeStepTest, ZeroFillClearsChannelsAndWraps)
{
    auto buffer = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->initialise(3, 10));  // stride 4: one slot beyond the channels
    double* storage = buffer->writeBuffer(0);
    // All 10 frames x 4 slots are set to 1, including the spare slot.
    std::fill_n(storage, 10 * buffer->alignment(), 1.0);
    auto framework = qmafixture::frameworkFor(1, 44100);
    Ref<QMaSpectrumByTimeStep> pass(new QMaSpectrumByTimeStep(framework.get(), nullptr));
    int32_t position = 8;
    // This clears 4 frames starting at frame 8 of a 10-frame buffer: frames 8 and 9, then 0 and 1
    // after wrapping. The position ends at (8 + 4) mod 10 = 2.
    pass->zeroFillBuffer(buffer.get(), position, 4);
    EXPECT_EQ(position, 2);
    for (int f = 0; f < 10; ++f) {
        const bool cleared = f >= 8 || f < 2;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(storage[f * 4 + c], cleared ? 0.0 : 1.0) << f << " " << c;
        // The slot beyond the 3 channels is never touched.
        EXPECT_EQ(storage[f * 4 + 3], 1.0);
    }
    // A null buffer changes nothing, not even the position.
    pass->zeroFillBuffer(nullptr, position, 4);
    EXPECT_EQ(position, 2);
}

} // namespace
