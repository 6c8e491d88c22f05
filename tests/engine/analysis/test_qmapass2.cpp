// The second analysis pass: time steps ranked per spectrum and value from
// the loudest down, the order of equal values, the block's layout, random
// access by rank, and the refusals of unusable pass files and blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmafixtures.h"

using qmafixture::Analysis;
using qmafixture::AudioFixture;
using qmafixture::Ref;
using qmafixture::Signal;

namespace {

constexpr int Bands = 133;
// A ranked record holds one value-and-time entry for each band plus the peak and RMS values, 135
// entries in all.
constexpr int Values = Bands + 2;

class TimeStepBySpectrumTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(work_.ok());
        // A mono framework with one spectrum is built anew for each test.
        mono_ = qmafixture::frameworkFor(1, 44100);
    }
    std::string temp(const std::string& name) const { return work_.path(name); }

    // Sorts a hand-made pass file into a new analysis file; answers whether
    // the pass began and fills calls and status texts.
    bool sortPassFile(const std::string& passPath, const std::string& qma,
                      Ref<QMaTimeStepBySpectrum>& reader, std::vector<std::string>* texts = nullptr)
    {
        // The file is opened without a check, so that a missing pass file reaches beginAnalysis
        // and is refused there.
        OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
        passFile.open(passPath.c_str(), false);
        OsiStructuredFile out("QMaAnalysisFile", 2);
        if (!out.open(qma.c_str(), true))
            return false;
        Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(mono_.get(), nullptr));
        // The loop, endAnalysis and the read-back all run whether or not the pass began; only the
        // answer records which it was.
        const bool began = pass->beginAnalysis(out, passFile);
        QMaAnalysisFileStatus status;
        while (pass->moreAnalysis(out, passFile, status)) {
            // Each status text is recorded once, when it differs from the one before.
            if (texts && (texts->empty() || texts->back() != status.text))
                texts->push_back(status.text);
        }
        pass->endAnalysis(out, passFile);
        positionAfter_ = out.stream().tell();
        out.close(true);
        OsiStructuredFile in("QMaAnalysisFile", 2);
        reader.reset(new QMaTimeStepBySpectrum(mono_.get(), nullptr));
        if (in.open(qma.c_str(), false))
            reader->read(in);
        return began;
    }

    qmtest::TempFolder work_{"qmpass2"};
    Ref<QMaAnalysisFramework> mono_;
    int64_t positionAfter_ = 0;
};

// Band levels 3, 7, 7 and 1 dB at time steps 0 to 3 are written loudest
// first, and of two equal levels the later time step first.
TEST_F(TimeStepBySpectrumTest, RanksLoudestFirstAndLaterStepFirstAmongEquals)
{
    const double band0[] = {3.0, 7.0, 7.0, 1.0};
    const std::string passPath = temp("ties.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        passPath, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, mono_.get(), 4, 0.0,
        [&](int t, int, double* levels, int bands) {
            for (int b = 0; b < bands + 2; ++b)
                levels[b] = -50.0 - t;  // falling everywhere else
            levels[0] = band0[t];
        }));
    Ref<QMaTimeStepBySpectrum> pass;
    std::vector<std::string> texts;
    ASSERT_TRUE(sortPassFile(passPath, temp("ties.qma"), pass, &texts));
    // The mono framework's one spectrum is named mid; sorting and writing report separate texts.
    EXPECT_EQ(texts, (std::vector<std::string>{"Sorting spectrum mid", "Writing sorted spectrum mid"}));
    ASSERT_EQ(pass->numberOfTimeSteps(), 4);

    QMaTimeStepBySpectrumAccessor accessor(pass.get(), nullptr);
    // Band 0 ranked: 7 at time steps 2 and 1 (the later one first), then 3 at time step 0 and 1 at
    // time step 3.
    const QMaValueAndTime expected[] = {{7.0, 2, 0}, {7.0, 1, 0}, {3.0, 0, 0}, {1.0, 3, 0}};
    for (int r = 0; r < 4; ++r) {
        ASSERT_TRUE(accessor.record(r));
        EXPECT_EQ(accessor.entries()[0].value, expected[r].value) << r;
        EXPECT_EQ(accessor.entries()[0].timeStep, expected[r].timeStep) << r;
        // Elsewhere the earliest step is the loudest.
        EXPECT_EQ(accessor.entries()[Values - 1].timeStep, r);
        // The padding of each entry is written as 0.
        EXPECT_EQ(accessor.entries()[Values - 1].padding, 0);
    }
}

// A whole analysis: the block's size, the number of calls, and every rank
// holding the value that the first pass stored for its time step.
TEST_F(TimeStepBySpectrumTest, RanksAgreeWithTheFirstPassRecords)
{
    qmafixture::AudioFolder audio;
    AudioFixture fixture;
    fixture.signal = Signal::Rising;
    const std::string& file = audio.file("rising.wav", fixture);
    ASSERT_FALSE(file.empty());
    Analysis a;
    ASSERT_TRUE(qmafixture::analyse(file, temp("rising.qma"), a));
    const int steps = a.first->numberOfTimeSteps();
    ASSERT_EQ(a.second->numberOfTimeSteps(), steps);
    // The 3 s rising signal gives 64 time steps, so the expected count is 4 x 129 - 1 = 515. That
    // is 2T + 1 per spectrum, one fewer overall.
    EXPECT_EQ(a.secondCalls, 4 * (2 * steps + 1) - 1);
    // After the long T: 4 spectra x T ranks x 135 entries of 16 bytes, the
    // last thing in the file.
    EXPECT_EQ(qmtest::readBytes(a.file).size(),
              std::size_t(a.second->dataPosition() + int64_t(4) * steps * Values * 16));

    QMaSpectrumByTimeStepAccessor byStep(a.first.get(), nullptr);
    QMaTimeStepBySpectrumAccessor byRank(a.second.get(), nullptr);
    for (int s = 0; s < 4; ++s) {
        ASSERT_TRUE(byRank.selectSpectrum(s));
        // The start value lies above any level, so the first rank always passes; after that, ranks
        // must never rise.
        std::vector<double> previous(Values, 1e300);
        for (int r = 0; r < steps; ++r) {
            ASSERT_TRUE(byRank.record(r));
            // Two bands are checked, along with the peak and RMS entries.
            for (int v : {0, 60, Bands, Bands + 1}) {
                const QMaValueAndTime& entry = byRank.entries()[v];
                ASSERT_LE(entry.value, previous[v]);
                previous[v] = entry.value;
                // Each entry's time step, looked up in the first pass, must give exactly the
                // entry's value.
                ASSERT_TRUE(byStep.timeStep(entry.timeStep));
                ASSERT_EQ(entry.value, byStep.spectrum(s)->levels()[v]) << s << " " << r << " " << v;
            }
        }
    }
    // The rising signal is loudest at its end.
    ASSERT_TRUE(byRank.selectSpectrum(0));
    ASSERT_TRUE(byRank.record(steps - 1));
    // The quietest rank of the RMS entry is time step 0, where the rising signal starts.
    EXPECT_EQ(byRank.entries()[Bands + 1].timeStep, 0);
}

TEST_F(TimeStepBySpectrumTest, AccessorReadsRanksWithinTheBlockOnly)
{
    const std::string passPath = temp("ranks.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        passPath, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, mono_.get(), 8, 0.0,
        [](int t, int, double* levels, int bands) { std::fill_n(levels, bands + 2, double(t)); }));
    Ref<QMaTimeStepBySpectrum> pass;
    ASSERT_TRUE(sortPassFile(passPath, temp("ranks.qma"), pass));

    QMaTimeStepBySpectrumAccessor accessor(pass.get(), nullptr);
    ASSERT_TRUE(accessor.hasHandle());
    // Unlike the first-pass accessor, this one refuses ranks outside 0 to 7 instead of clamping
    // them, and leaves recordSize at 0.
    EXPECT_FALSE(accessor.record(8));
    EXPECT_FALSE(accessor.record(-1));
    EXPECT_EQ(accessor.recordSize(), 0);
    ASSERT_TRUE(accessor.record(5));
    EXPECT_EQ(accessor.currentRank(), 5);
    // That is 135 entries of 16 bytes, 2160 bytes.
    EXPECT_EQ(accessor.recordSize(), Values * 16);
    EXPECT_EQ(accessor.entries()[0].timeStep, 2);
    EXPECT_EQ(accessor.entries()[0].value, 2.0);

    // The mono layout has one spectrum: another index is refused.
    EXPECT_FALSE(accessor.selectSpectrum(1));
    EXPECT_FALSE(accessor.selectSpectrum(-1));
    // A refused selection keeps spectrum 0.
    EXPECT_EQ(accessor.spectrumIndex(), 0);
    EXPECT_TRUE(accessor.selectSpectrum(0));

    QMaTimeStepBySpectrumAccessor copy(accessor);
    ASSERT_TRUE(copy.record(7));
    // Rank 7, the last, is time step 0.
    EXPECT_EQ(copy.entries()[Bands].timeStep, 0);
    QMaTimeStepBySpectrumAccessor empty;
    EXPECT_FALSE(empty.record(0));
    EXPECT_FALSE(empty.selectSpectrum(0));
}

// Selecting another spectrum reads the current rank again for it; selecting
// the same one reads nothing.
TEST_F(TimeStepBySpectrumTest, SelectingAnotherSpectrumRereadsTheCurrentRank)
{
    auto stereo = qmafixture::frameworkFor(2, 44100);
    const std::string passPath = temp("stereo.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        passPath, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, stereo.get(), 6, 0.0,
        [](int t, int s, double* levels, int bands) {
            // Spectrum 1 is loudest early, the others late.
            std::fill_n(levels, bands + 2, s == 1 ? -double(t) : double(t));
        }));
    OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
    ASSERT_TRUE(passFile.open(passPath.c_str(), false));
    const std::string qma = temp("stereo.qma");
    {
        OsiStructuredFile out("QMaAnalysisFile", 2);
        ASSERT_TRUE(out.open(qma.c_str(), true));
        Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(stereo.get(), nullptr));
        ASSERT_TRUE(pass->beginAnalysis(out, passFile));
        QMaAnalysisFileStatus status;
        int calls = 1;
        while (pass->moreAnalysis(out, passFile, status))
            ++calls;
        // calls starts at 1 and counts each true answer: 4 spectra x (2 x 6 + 1) = 52.
        EXPECT_EQ(calls, 4 * (2 * 6 + 1));
        EXPECT_EQ(pass->phase(), QMaTimeStepBySpectrum::Done);
        pass->endAnalysis(out, passFile);
        ASSERT_TRUE(out.close(true));
    }
    OsiStructuredFile handle("QMaAnalysisFile", 2);
    ASSERT_TRUE(handle.open(qma.c_str(), false));
    Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(stereo.get(), nullptr));
    ASSERT_TRUE(pass->read(handle));

    QMaTimeStepBySpectrumAccessor accessor(pass.get(), &handle);
    ASSERT_TRUE(accessor.record(1));
    // In spectrum 0, rank 1 is time step 4, the second loudest of time steps 0 to 5.
    EXPECT_EQ(accessor.entries()[0].timeStep, 4);
    ASSERT_TRUE(accessor.selectSpectrum(1));
    // The rank stays 1 and is read again for spectrum 1, where rank 1 is time step 1.
    EXPECT_EQ(accessor.currentRank(), 1);
    EXPECT_EQ(accessor.entries()[0].timeStep, 1);
    const int64_t position = handle.stream().tell();
    ASSERT_TRUE(accessor.selectSpectrum(1));
    // Selecting the current spectrum again reads nothing, so the stream does not move.
    EXPECT_EQ(handle.stream().tell(), position);
    ASSERT_TRUE(accessor.selectSpectrum(3));
    EXPECT_EQ(accessor.entries()[0].timeStep, 4);
}

// Nothing to sort: no pass file, a pass file whose block is cut short, or
// one without time steps. The analysis file gets no block.
TEST_F(TimeStepBySpectrumTest, RefusesPassFilesItCannotSort)
{
    const auto fill = [](int t, int, double* levels, int bands) {
        std::fill_n(levels, bands + 2, double(t));
    };
    const std::string cut = temp("cut.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        cut, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, mono_.get(), 8, 0.0, fill));
    qmtest::Bytes bytes = qmtest::readBytes(cut);
    // Dropping the last 500 bytes cuts the block of 8 time steps short.
    bytes.resize(bytes.size() - 500);
    qmtest::writeBytes(cut, bytes);
    const std::string none = temp("none.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        none, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, mono_.get(), 0, 0.0, fill));

    for (const std::string& passPath : {temp("missing.tmp"), cut, none}) {
        SCOPED_TRACE(passPath);
        OsiStructuredFile passFile(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0);
        // Opened without a check, the missing path leaves the pass file closed.
        passFile.open(passPath.c_str(), false);
        OsiStructuredFile out("QMaAnalysisFile", 2);
        ASSERT_TRUE(out.open(temp("refused.qma").c_str(), true));
        const int64_t before = out.stream().tell();
        Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(mono_.get(), nullptr));
        EXPECT_FALSE(pass->beginAnalysis(out, passFile));
        QMaAnalysisFileStatus status;
        EXPECT_FALSE(pass->moreAnalysis(out, passFile, status));
        pass->endAnalysis(out, passFile);
        // No block is begun, so the write position is unchanged and no sort maps remain.
        EXPECT_EQ(out.stream().tell(), before);
        EXPECT_EQ(pass->numberOfSortMaps(), 0);
    }
}

TEST_F(TimeStepBySpectrumTest, ReadRefusesCountsTheBlockCannotHold)
{
    const std::string passPath = temp("count.qma.tmp");
    ASSERT_TRUE(qmafixture::writeFirstPassBlock(
        passPath, QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName, 0, mono_.get(), 3, 0.0,
        [](int t, int, double* levels, int bands) { std::fill_n(levels, bands + 2, double(t)); }));
    Ref<QMaTimeStepBySpectrum> pass;
    const std::string qma = temp("count.qma");
    ASSERT_TRUE(sortPassFile(passPath, qma, pass));
    ASSERT_EQ(pass->numberOfTimeSteps(), 3);
    // The second pass's count is the 4 bytes just before its ranked records.
    const int64_t countOffset = pass->dataPosition() - 4;
    // 4 is one more than the 3 stored, 1 << 28 is far beyond the file, and -3 is negative.
    for (int32_t absurd : {4, 1 << 28, -3}) {
        SCOPED_TRACE(absurd);
        qmtest::Bytes bytes = qmtest::readBytes(qma);
        std::memcpy(bytes.data() + countOffset, &absurd, 4);
        qmtest::writeBytes(qma, bytes);
        OsiStructuredFile in("QMaAnalysisFile", 2);
        ASSERT_TRUE(in.open(qma.c_str(), false));
        Ref<QMaTimeStepBySpectrum> reader(new QMaTimeStepBySpectrum(mono_.get(), nullptr));
        EXPECT_FALSE(reader->read(in));
        EXPECT_EQ(reader->numberOfTimeSteps(), 0);
        QMaTimeStepBySpectrumAccessor accessor(reader.get(), nullptr);
        EXPECT_FALSE(accessor.hasHandle());
        EXPECT_FALSE(accessor.record(0));
    }
}

TEST_F(TimeStepBySpectrumTest, SortMapsNeedAtLeastOne)
{
    Ref<QMaTimeStepBySpectrum> pass(new QMaTimeStepBySpectrum(mono_.get(), nullptr));
    // A new pass starts in phase Done.
    EXPECT_EQ(pass->phase(), QMaTimeStepBySpectrum::Done);
    EXPECT_TRUE(pass->createSortMaps(135));
    EXPECT_EQ(pass->numberOfSortMaps(), 135);
    // A count of 0 is refused, and it also leaves none of the 135 sort maps made before.
    EXPECT_FALSE(pass->createSortMaps(0));
    EXPECT_EQ(pass->numberOfSortMaps(), 0);
}

} // namespace
