/*
 * Checks the analysis framework, which turns a spectrum layout string and sampling parameters into
 * spectrum index maps, a semitone-spaced band layout over the frequency bins, and a table of
 * third-octave Zwicker bands mapped onto those analysis bands. Most tests build a framework
 * through makeFramework, hold it in Held so its reference is released, and then query its maps and
 * tables directly. The FrameworkFile fixture writes a structured document into a temporary file,
 * either through the framework's own write or field by field through writeRecord, and reads it
 * back with read. The persistence tests expect read either to take every field and rebuild the
 * tables, or to refuse and leave the framework as it was.
 */
#include "qmaframework.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cofile.h"
#include "coheld.h"
#include "costructuredfile.h"

namespace {

// Each comma-separated entry is a spectrum name, then '#' and a kind: c for a channel, m for a mid
// and s for a side built from the two spectra named after it.
const char* const MonoLayout = "mid#c";
// Four spectra: two channels, their mid at index 2 (the default that makeFramework passes) and
// their side at index 3.
const char* const StereoLayout = "left#c,right#c,mid#m#left#right,side#s#left#right";
// Ten spectra with six channels and two mid/side pairs; the second pair is built from the rear
// channels.
const char* const SurroundLayout =
    "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,rear right#c,"
    "rear mid#m#rear left#rear right,rear side#s#rear left#rear right,centre#c,sub#c";

// A framework as the analysis document makes it: frame order 13, base 10 Hz,
// 12 bands per octave.
QMaAnalysisFramework* makeFramework(int channels, double samplingFrequency = 44100.0)
{
    // Only 1 and 2 choose their own layouts; every other count, including the 6 used below, gets
    // the surround layout.
    switch (channels) {
    case 1:
        // With a single spectrum the default index must be 0, the only valid one.
        return new QMaAnalysisFramework(1, 0, MonoLayout, samplingFrequency, 13, 1024, 10.0, 12);
    case 2:
        return new QMaAnalysisFramework(4, 2, StereoLayout, samplingFrequency, 13, 1024, 10.0, 12);
    default:
        return new QMaAnalysisFramework(10, 2, SurroundLayout, samplingFrequency, 13, 1024, 10.0,
                                        12);
    }
}

// Releases the creator's reference at the end of a test.
using Held = OsiHeld<QMaAnalysisFramework>;

// Fixture for the persistence tests: each test gets a file path of its own, deleted after the test
// whether or not it passed.
class FrameworkFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }

    // Writes a document holding what `body` writes.
    template <class Body>
    void writeDocument(Body body)
    {
        // The document name and version here must match those in readInto, or a read would fail
        // for a reason other than the one a test checks.
        OsiStructuredFile file("QMaFrameworkTest", 1);
        ASSERT_TRUE(file.open(path.c_str(), true));
        body(file);
        ASSERT_TRUE(file.close(true));
    }

    // Writes a framework record with the given fields, as a corrupt or
    // foreign writer would.
    void writeRecord(int32_t spectra, int32_t defaultIndex, const char* layout, double ratio,
                     int32_t bandsPerOctave, int32_t order, int32_t step, double samplingFrequency)
    {
        // The fields go out in the order read takes them, so each case in CorruptFieldsAreRefused
        // can spoil exactly one field.
        writeDocument([&](OsiStructuredFile& file) {
            int64_t position = 0;
            // Version 1 is the record version that read accepts;
            // AnotherRecordLeavesTheFrameworkUnchanged writes version 2 to be refused.
            ASSERT_TRUE(file.beginClass("QMaAnalysisFramework", 1, position));
            OsiFileStream& s = file.stream();
            s.write(&spectra, OsiFileStream::Long);
            s.write(&defaultIndex, OsiFileStream::Long);
            s.write(layout, true);
            s.write(&ratio, OsiFileStream::Double);
            s.write(&bandsPerOctave, OsiFileStream::Long);
            s.write(&order, OsiFileStream::Long);
            s.write(&step, OsiFileStream::Long);
            s.write(&samplingFrequency, OsiFileStream::Double);
            ASSERT_TRUE(file.endBlock(position));
        });
    }

    // Opens the same path for reading and returns false both when the file cannot be opened and
    // when read refuses the record.
    bool readInto(QMaAnalysisFramework& framework)
    {
        OsiStructuredFile file("QMaFrameworkTest", 1);
        if (!file.open(path.c_str(), false))
            return false;
        return framework.read(file);
    }

    // The process id keeps concurrent test runs in the same temporary directory from sharing a
    // file.
    std::string path = ::testing::TempDir() + "qmaframework_" + std::to_string(::getpid()) + ".tst";
};

// Compares exactly, not within a tolerance: a copied or re-read framework must rebuild its tables
// bit for bit from the same stored fields.
void expectSameMaps(const QMaAnalysisBandMap* a, const QMaAnalysisBandMap* b, int n)
{
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(a[i].firstIndex, b[i].firstIndex) << i;
        EXPECT_EQ(a[i].lastIndex, b[i].lastIndex) << i;
        EXPECT_EQ(a[i].firstWeight, b[i].firstWeight) << i;
        EXPECT_EQ(a[i].lastWeight, b[i].lastWeight) << i;
        EXPECT_EQ(a[i].lowerFrequency, b[i].lowerFrequency) << i;
        EXPECT_EQ(a[i].upperFrequency, b[i].upperFrequency) << i;
        EXPECT_EQ(a[i].logCentreFrequency, b[i].logCentreFrequency) << i;
    }
}

// Compares the stored fields first, then every derived table; the band count is asserted so the
// loops never index past the shorter table.
void expectSameFramework(const QMaAnalysisFramework& a, const QMaAnalysisFramework& b)
{
    EXPECT_EQ(a.numberOfSpectrums(), b.numberOfSpectrums());
    EXPECT_EQ(a.defaultSpectrumIndex(), b.defaultSpectrumIndex());
    EXPECT_EQ(a.initialisationString(), b.initialisationString());
    EXPECT_EQ(a.baseFrequencyRatio(), b.baseFrequencyRatio());
    EXPECT_EQ(a.bandsPerOctave(), b.bandsPerOctave());
    EXPECT_EQ(a.samplesPerFrameOrder(), b.samplesPerFrameOrder());
    EXPECT_EQ(a.samplesPerTimeStep(), b.samplesPerTimeStep());
    EXPECT_EQ(a.samplingFrequency(), b.samplingFrequency());
    EXPECT_EQ(a.numberOfChannelSpectra(), b.numberOfChannelSpectra());
    EXPECT_EQ(a.numberOfMidSpectra(), b.numberOfMidSpectra());
    EXPECT_EQ(a.nameMap(), b.nameMap());
    ASSERT_EQ(a.numberOfBands(), b.numberOfBands());
    for (int i = 0; i < a.numberOfBands(); ++i)
        EXPECT_EQ(a.bandCentres()[i], b.bandCentres()[i]);
    expectSameMaps(a.bandMaps(), b.bandMaps(), a.numberOfBands());
    // The Zwicker table has ZwickerBands entries whatever the analysis band count.
    expectSameMaps(a.zwickerBandMaps(), b.zwickerBandMaps(), QMaAnalysisFramework::ZwickerBands);
}

} // namespace

// ---- Band layout ----

TEST(QMaAnalysisFramework, BandLayoutAt44100)
{
    // Stereo at 44100 Hz, with frame order 13, a 10 Hz base and 12 bands per octave, gives 133
    // semitone bands.
    Held f(makeFramework(2));
    EXPECT_EQ(f->baseFrequencyRatio(), 2205.0);
    EXPECT_EQ(f->baseFrequency(), 10.0);
    ASSERT_EQ(f->numberOfBands(), 133);
    // Band 0 is centred 66 semitones below 440 Hz, about 9.72 Hz; band 132 lies 66 semitones
    // above, near 19.9 kHz.
    EXPECT_DOUBLE_EQ(f->bandCentres()[0], 440.0 * std::pow(2.0, -66.0 / 12.0));

    struct Case {
        int band;
        double lower, upper;
        int first, last;
        double firstWeight, lastWeight;
    };
    // Band 0 fits inside bin 4. Its width of 10.0076 - 9.4458 = 0.562 Hz, over a bin width of
    // 2.692 Hz, gives the 0.2087 weight, counted once since first and last are equal.
    const Case cases[] = {
        {0, 9.4458, 10.0076, 4, 4, 0.2087, 0.2087},
        {40, 95.2, 100.9, 35, 37, 0.128, 0.975},
        {132, 19350.0, 20500.0, 7187, 7615, 0.360, 0.009},
    };
    // Band 40 spans bins 35 to 37: 0.128 of bin 35, all of bin 36 and 0.975 of bin 37 make 2.10
    // bins, matching its 5.7 Hz width.
    for (const Case& c : cases) {
        const QMaAnalysisBandMap& m = f->bandMaps()[c.band];
        EXPECT_NEAR(m.lowerFrequency, c.lower, c.lower * 0.001) << c.band;
        EXPECT_NEAR(m.upperFrequency, c.upper, c.upper * 0.001) << c.band;
        EXPECT_EQ(m.firstIndex, c.first) << c.band;
        EXPECT_EQ(m.lastIndex, c.last) << c.band;
        EXPECT_NEAR(m.firstWeight, c.firstWeight, 0.001) << c.band;
        EXPECT_NEAR(m.lastWeight, c.lastWeight, 0.001) << c.band;
        // The log centre is the log of the geometric mean of the band edges.
        EXPECT_DOUBLE_EQ(m.logCentreFrequency, 0.5 * std::log(m.lowerFrequency * m.upperFrequency));
    }
    // Bands follow each other without gaps, and the weights of a band add up
    // to its width in bins (bin width 44100 / 16384 Hz).
    const double binWidth = 44100.0 / 16384.0;
    for (int i = 0; i < 133; ++i) {
        const QMaAnalysisBandMap& m = f->bandMaps()[i];
        if (i > 0) {
            EXPECT_EQ(m.lowerFrequency, f->bandMaps()[i - 1].upperFrequency);
        }
        // Bins strictly between first and last count fully; a one-bin band counts its single
        // weight once, so its lastWeight is not added.
        const int whole = m.lastIndex - m.firstIndex - 1;
        const double weights = m.firstIndex == m.lastIndex
                                   ? m.firstWeight
                                   : m.firstWeight + m.lastWeight + whole;
        EXPECT_NEAR(weights, (m.upperFrequency - m.lowerFrequency) / binWidth, 1e-9) << i;
    }
}

TEST(QMaAnalysisFramework, ZwickerBandMapsAt44100)
{
    Held f(makeFramework(2));
    // Zwicker maps index analysis bands, not bins: band 0 runs over analysis bands 12 to 18.
    const QMaAnalysisBandMap* z = f->zwickerBandMaps();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0].lowerFrequency, 20.0);
    // Edges between third-octave bands are geometric means of neighbouring centres, here 25 and
    // 31.5 Hz; the lowest edge is 20 Hz and the highest 20 kHz.
    EXPECT_DOUBLE_EQ(z[0].upperFrequency, std::sqrt(25.0 * 31.5));
    EXPECT_EQ(z[0].firstIndex, 12);
    EXPECT_EQ(z[0].lastIndex, 18);
    EXPECT_NEAR(z[0].firstWeight, 0.014, 0.001);
    EXPECT_NEAR(z[0].lastWeight, 0.847, 0.001);
    // 11180.3 Hz is the geometric mean of 10 and 12.5 kHz.
    EXPECT_NEAR(z[27].lowerFrequency, 11180.3, 0.1);
    EXPECT_EQ(z[27].upperFrequency, 20000.0);
    EXPECT_EQ(z[27].firstIndex, 122);
    EXPECT_EQ(z[27].lastIndex, 132);
    EXPECT_NEAR(z[27].firstWeight, 0.499, 0.001);
    EXPECT_NEAR(z[27].lastWeight, 0.569, 0.001);
    // Consecutive third-octave bands share their edges.
    for (int j = 1; j < QMaAnalysisFramework::ZwickerBands; ++j)
        EXPECT_EQ(z[j].lowerFrequency, z[j - 1].upperFrequency);
}

// At every usual rate the layout ends below Nyquist, and every Zwicker band
// maps onto a valid range of analysis bands, also the 12.5 kHz band at rates
// whose top band starts below it.
TEST(QMaAnalysisFramework, LayoutsStayInsideTheirRangeAtEveryRate)
{
    // Rates run from 8 kHz to 192 kHz, so at the low rates the layout is cut short at the top.
    for (double rate : {8000.0, 11025.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        Held f(makeFramework(1, rate));
        const int n = f->numberOfBands();
        ASSERT_GT(n, 0) << rate;
        // The top band's upper edge must stay under the given fraction of Nyquist, and its last
        // bin within 2^13, the frame order that makeFramework passes.
        EXPECT_LE(f->bandMaps()[n - 1].upperFrequency, 0.973 * rate / 2) << rate;
        EXPECT_LE(f->bandMaps()[n - 1].lastIndex, 1 << 13) << rate;
        for (int j = 0; j < QMaAnalysisFramework::ZwickerBands; ++j) {
            const QMaAnalysisBandMap& m = f->zwickerBandMaps()[j];
            EXPECT_GE(m.firstIndex, 0) << rate << " " << j;
            EXPECT_LE(m.firstIndex, m.lastIndex) << rate << " " << j;
            // lastIndex must be a valid analysis band even where the top analysis band ends below
            // a Zwicker band's upper edge.
            EXPECT_LT(m.lastIndex, n) << rate << " " << j;
            for (double w : {m.firstWeight, m.lastWeight}) {
                EXPECT_GE(w, 0.0) << rate << " " << j;
                EXPECT_LE(w, 1.0) << rate << " " << j;
            }
        }
    }
}

// Each case breaks one band parameter; initialise must refuse it, build no band tables and leave
// the sampling frequency at zero.
TEST(QMaAnalysisFramework, UnusableBandParametersLeaveNoBands)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double rate;
        int order;
        double base;
        int bandsPerOctave;
    };
    const Case cases[] = {
        {"rate 0", 0.0, 13, 10.0, 12},
        {"negative base", 44100.0, 13, -10.0, 12},
        {"rate NaN", nan, 13, 10.0, 12},
        // A subnormal rate: its bin width would underflow to 0.
        {"subnormal rate", 1.3e-321, 13, 1e-323, 12},
        {"bin width below the smallest normal number", 1e-300, 30, 1e-302, 12},
        {"base at Nyquist", 44100.0, 13, 22050.0, 12},
        {"no bands per octave", 44100.0, 13, 10.0, 0},
        {"frame order beyond 32-bit bins", 44100.0, 31, 10.0, 12},
        {"negative frame order", 44100.0, -1, 10.0, 12},
        {"too many bands", 44100.0, 13, 10.0, 100000},
    };
    for (const Case& c : cases) {
        QMaAnalysisFramework f;
        EXPECT_FALSE(
            f.initialise(4, 2, StereoLayout, c.rate, c.order, 1024, c.base, c.bandsPerOctave))
            << c.what;
        EXPECT_EQ(f.numberOfBands(), 0) << c.what;
        EXPECT_EQ(f.samplingFrequency(), 0.0) << c.what;
        EXPECT_EQ(f.bandCentres(), nullptr) << c.what;
        EXPECT_EQ(f.zwickerBandMaps(), nullptr) << c.what;
        // The spectrum maps are built all the same.
        EXPECT_EQ(f.spectrumIndex("side", false), 3) << c.what;
        const double levels[1] = {0.0};
        // Without a Zwicker table the loudness is 0 whatever the levels.
        EXPECT_EQ(f.zwickerLoudness(levels, nullptr, 0, 0, 0, false), 0.0) << c.what;
    }
}

TEST(QMaAnalysisFramework, DefaultFrameworkIsEmpty)
{
    QMaAnalysisFramework f;
    // A new framework holds one reference, for its creator.
    EXPECT_EQ(f.referenceCount(), 1);
    EXPECT_EQ(f.numberOfSpectrums(), 0);
    EXPECT_EQ(f.numberOfBands(), 0);
    EXPECT_EQ(f.bandMaps(), nullptr);
    EXPECT_EQ(f.midChannelPairs(), nullptr);
    EXPECT_EQ(f.spectrumIndex("mid", true), -1);
    double first = -1, ratio = -1;
    // An empty framework yields no points and leaves both outputs as they were, which the -1 check
    // on first shows.
    EXPECT_EQ(f.interpolationPoints(4, first, ratio), 0);
    EXPECT_EQ(first, -1);
    const double powers[1] = {1.0};
    EXPECT_EQ(f.unWeightedPower(powers, nullptr), 0.0);
}

// ---- Spectrum layouts ----

TEST(QMaAnalysisFramework, SurroundLayoutMapsEverySpectrum)
{
    // 6 is not a case in makeFramework's switch, so this gets the ten-spectrum surround layout.
    Held f(makeFramework(6));
    EXPECT_EQ(f->numberOfSpectrums(), 10);
    EXPECT_EQ(f->defaultSpectrumIndex(), 2);
    EXPECT_EQ(f->numberOfChannelSpectra(), 6);
    EXPECT_EQ(f->numberOfMidSpectra(), 2);

    struct Case {
        const char* name;
        int index, channel, mid, side;
    };
    const Case cases[] = {
        {"left", 0, 0, -1, -1},      {"right", 1, 1, -1, -1},      {"mid", 2, -1, 0, -1},
        {"side", 3, -1, -1, 0},      {"rear left", 4, 2, -1, -1},  {"rear right", 5, 3, -1, -1},
        {"rear mid", 6, -1, 1, -1},  {"rear side", 7, -1, -1, 1},  {"centre", 8, 4, -1, -1},
        {"sub", 9, 5, -1, -1},
    };
    string_ext<char> name;
    for (const Case& c : cases) {
        EXPECT_EQ(f->spectrumIndex(c.name, false), c.index) << c.name;
        // With fallback on, a name present in the layout still resolves to itself.
        EXPECT_EQ(f->spectrumIndex(c.name, true), c.index) << c.name;
        f->spectrumName(c.index, name);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(f->channelIndex(c.index), c.channel) << c.name;
        EXPECT_EQ(f->midIndex(c.index), c.mid) << c.name;
        EXPECT_EQ(f->sideIndex(c.index), c.side) << c.name;
        if (c.channel >= 0) {
            EXPECT_EQ(f->spectrumIndexByChannelIndex(c.channel), c.index);
        }
        if (c.mid >= 0) {
            EXPECT_EQ(f->spectrumIndexByMidIndex(c.mid), c.index);
        }
        if (c.side >= 0) {
            EXPECT_EQ(f->spectrumIndexBySideIndex(c.side), c.index);
        }
    }
    // A side's associated mid is the mid built from the same pair: side 3 gives mid 2 and rear
    // side 7 gives rear mid 6. A mid or an invalid index has none.
    EXPECT_EQ(f->midAssociatedIndex(3), 2);
    EXPECT_EQ(f->midAssociatedIndex(7), 6);
    EXPECT_EQ(f->midAssociatedIndex(2), -1);
    EXPECT_EQ(f->midAssociatedIndex(-1), -1);
    // Pairs hold channel indices, not spectrum indices: rear mid pairs channels 2 and 3, which are
    // spectra 4 and 5.
    ASSERT_NE(f->midChannelPairs(), nullptr);
    EXPECT_EQ(f->midChannelPairs()[0].first, 0);
    EXPECT_EQ(f->midChannelPairs()[0].second, 1);
    EXPECT_EQ(f->midChannelPairs()[1].first, 2);
    EXPECT_EQ(f->midChannelPairs()[1].second, 3);
    // An index past the last spectrum gives an empty name instead of failing.
    f->spectrumName(10, name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(f->spectrumIndexByChannelIndex(6), -1);
    EXPECT_EQ(f->spectrumIndex(nullptr, true), -1);
}

// A smaller layout finds the spectrum it uses in place of one it lacks.
TEST(QMaAnalysisFramework, NameFallbackDependsOnTheLayout)
{
    // Mono has a single spectrum, so every known name falls back to index 0.
    Held mono(makeFramework(1));
    Held stereo(makeFramework(2));
    Held surround(makeFramework(6));
    EXPECT_EQ(stereo->numberOfSpectrums(), 4);
    EXPECT_EQ(stereo->defaultSpectrumIndex(), 2);
    EXPECT_EQ(stereo->midAssociatedIndex(3), 2);
    EXPECT_EQ(mono->numberOfMidSpectra(), 0);
    EXPECT_EQ(mono->midChannelPairs(), nullptr);

    struct Case {
        const char* name;
        int mono, stereo, surround;
    };
    // Stereo falls back from a rear spectrum to its front counterpart, and from centre or sub to
    // the mid; unknown names resolve in no layout.
    const Case cases[] = {
        {"left", 0, 0, 0},      {"side", 0, 3, 3},        {"rear left", 0, 0, 4},
        {"rear side", 0, 3, 7}, {"centre", 0, 2, 8},      {"sub", 0, 2, 9},
        {"mid", 0, 2, 2},       {"unknown", -1, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mono->spectrumIndex(c.name, true), c.mono) << c.name;
        EXPECT_EQ(stereo->spectrumIndex(c.name, true), c.stereo) << c.name;
        EXPECT_EQ(surround->spectrumIndex(c.name, true), c.surround) << c.name;
    }
    // Without fallback only exact names resolve; mono's single spectrum is named mid, not left.
    EXPECT_EQ(stereo->spectrumIndex("rear left", false), -1);
    EXPECT_EQ(mono->spectrumIndex("left", false), -1);
}

TEST(QMaAnalysisFramework, ExtractChannelDataParsesOneEntry)
{
    QMaAnalysisFramework f;
    string_ext<char> name, first, second;
    char kind = 'x';
    // The parser reads one entry up to a comma and moves the cursor past the comma.
    const char* text = "mid#m#left#right,side#s";
    const char* cursor = text;
    ASSERT_TRUE(f.extractChannelData(cursor, name, kind, first, second));
    EXPECT_EQ(name, "mid");
    EXPECT_EQ(kind, 'm');
    EXPECT_EQ(first, "left");
    EXPECT_EQ(second, "right");
    // After the first entry the cursor stands at the start of "side".
    EXPECT_EQ(*cursor, 's');
    ASSERT_TRUE(f.extractChannelData(cursor, name, kind, first, second));
    EXPECT_EQ(name, "side");
    EXPECT_EQ(kind, 's');
    EXPECT_EQ(first, "");
    EXPECT_EQ(*cursor, 0);
    // At the end of the text there is no entry: the call returns false and sets the kind to 0.
    EXPECT_FALSE(f.extractChannelData(cursor, name, kind, first, second));
    EXPECT_EQ(kind, 0);
    cursor = nullptr;
    EXPECT_FALSE(f.extractChannelData(cursor, name, kind, first, second));
    // Components after the second are ignored.
    cursor = "a b#m#x#y#z,c#c";
    ASSERT_TRUE(f.extractChannelData(cursor, name, kind, first, second));
    EXPECT_EQ(name, "a b");
    EXPECT_EQ(second, "y");
    EXPECT_STREQ(cursor, "c#c");
}

// ---- Queries ----

TEST(QMaAnalysisFramework, BandQueries)
{
    Held f(makeFramework(2));
    // The best base is the 440 Hz semitone nearest to the frequency times the ratio, divided by
    // the ratio: 450 Hz rounds down to 440 Hz and 470 Hz rounds up to 466.16 Hz.
    EXPECT_DOUBLE_EQ(f->bestBaseFrequency(440.0, 1.0), 440.0);
    EXPECT_DOUBLE_EQ(f->bestBaseFrequency(450.0, 1.0), 440.0);
    EXPECT_DOUBLE_EQ(f->bestBaseFrequency(470.0, 1.0), 440.0 * std::pow(2.0, 1.0 / 12.0));
    // 10 Hz times 2 is 20 Hz, whose nearest semitone is 19.45 Hz; halved, that gives 9.72 Hz, the
    // centre of band 0.
    EXPECT_DOUBLE_EQ(f->bestBaseFrequency(10.0, 2.0), 440.0 * std::pow(2.0, -54.0 / 12.0) / 2.0);

    double first = 0, ratio = 0;
    // Four points per band step over 133 bands give 132 * 4 + 1 = 529 points, spaced a quarter
    // semitone apart, 2^(1/48).
    EXPECT_EQ(f->interpolationPoints(4, first, ratio), 132 * 4 + 1);
    EXPECT_EQ(first, f->bandMaps()[0].lowerFrequency);
    EXPECT_DOUBLE_EQ(ratio, std::pow(2.0, 1.0 / 48.0));

    // 100 Hz lies in band 40 (95.2 .. 100.9 Hz); 1000 Hz in band 80.
    EXPECT_EQ(f->interpolationPoints(2, 100.0, 1000.0, first, ratio), (80 - 40 + 1) * 2 + 1);
    EXPECT_EQ(first, f->bandMaps()[40].lowerFrequency);
    // A range below the first band still yields one band's points, starting at band 0's lower
    // edge.
    EXPECT_EQ(f->interpolationPoints(2, 0.0, 5.0, first, ratio), 3);
    EXPECT_EQ(first, f->bandMaps()[0].lowerFrequency);
    // Beyond the top of the layout: the last band.
    EXPECT_EQ(f->interpolationPoints(2, 30000.0, 40000.0, first, ratio), 3);
    EXPECT_EQ(first, f->bandMaps()[132].lowerFrequency);

    int low = 0, high = 0;
    // Band centres are semitones: band 40 at 97.99 Hz, band 80 at 987.77 Hz.
    f->findBandIndexLimits(low, high, 97.0, 1000.0);
    EXPECT_EQ(low, 40);
    EXPECT_EQ(high, 80);
    // A range below every centre gives high = -1, an empty range.
    f->findBandIndexLimits(low, high, 0.0, 1.0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, -1);
    // A range above every centre gives the whole layout, bands 0 to 132.
    f->findBandIndexLimits(low, high, 30000.0, 40000.0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 132);

    std::vector<double> powers(133, 2.0), weights(133, 0.5);
    // With no weights each band counts fully, so 133 * 2 = 266; a weight of 0.5 halves that.
    EXPECT_DOUBLE_EQ(f->unWeightedPower(powers.data(), nullptr), 266.0);
    EXPECT_DOUBLE_EQ(f->unWeightedPower(powers.data(), weights.data()), 133.0);
    EXPECT_EQ(f->unWeightedPower(nullptr, weights.data()), 0.0);
}

TEST(QMaAnalysisFramework, ZwickerLoudnessFollowsOrIgnoresTheLevel)
{
    // Levels peak at -30 dB at band 70 and fall 0.2 dB per band on either side.
    Held f(makeFramework(2));
    std::vector<double> levels(133);
    for (int i = 0; i < 133; ++i)
        levels[i] = -30.0 - 0.2 * std::abs(i - 70);
    // The last flag chooses between a result that ignores the overall level and one that follows
    // it.
    const double normalised = f->zwickerLoudness(levels.data(), nullptr, 0, 0, 0, true);
    const double own = f->zwickerLoudness(levels.data(), nullptr, 0, 0, 0, false);
    EXPECT_GT(normalised, own);
    // When normalised, any offset leaves the loudness unchanged; otherwise the result rises by
    // exactly the offset.
    for (double offset : {-20.0, 7.5, 25.0}) {
        EXPECT_NEAR(f->zwickerLoudness(levels.data(), nullptr, offset, 0, 0, true), normalised,
                    1e-9)
            << offset;
        EXPECT_NEAR(f->zwickerLoudness(levels.data(), nullptr, offset, 0, 0, false), own + offset,
                    1e-9)
            << offset;
    }
    // Added levels act as an offset band by band.
    const std::vector<double> added(133, 6.0);
    // Adding 6 dB to every band moves the result as an offset of 6 would.
    EXPECT_NEAR(f->zwickerLoudness(levels.data(), added.data(), 0, 0, 0, false), own + 6.0, 1e-9);
    // A frequency range leaves out the third-octave bands centred outside it.
    EXPECT_LT(f->zwickerLoudness(levels.data(), nullptr, 0, 500.0, 2000.0, true), normalised);
    // Equal lower and upper limits select no range, so the full result comes back.
    EXPECT_EQ(f->zwickerLoudness(levels.data(), nullptr, 0, 500.0, 500.0, true), normalised);
    // Without levels the result is 0.
    EXPECT_EQ(f->zwickerLoudness(nullptr, nullptr, 0, 0, 0, true), 0.0);
}

TEST(QMaAnalysisFramework, CopyRebuildsTheSameFramework)
{
    Held f(makeFramework(6, 48000.0));
    // The copy starts its own reference count at 1 instead of sharing the original's.
    QMaAnalysisFramework copy(*f);
    EXPECT_EQ(copy.referenceCount(), 1);
    expectSameFramework(copy, *f);
}

TEST(QMaAnalysisFramework, DumpListsTheStoredFields)
{
    Held f(makeFramework(1));
    const std::string path =
        ::testing::TempDir() + "qmaframework_dump_" + std::to_string(::getpid()) + ".txt";
    {
        // The block ends the stream before the file is read back.
        OsiFileStream stream(path.c_str(), "w");
        int indent = 2;
        f->dump(stream, indent, "Framework");
        // dump restores the indent it was given.
        EXPECT_EQ(indent, 2);
    }
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "r")) {
        char buffer[1024];
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer, in));
        std::fclose(in);
    }
    std::remove(path.c_str());
    // Only the eight stored fields appear, since the band and spectrum tables are derived; nested
    // lines are indented two more than the header.
    EXPECT_EQ(text,
              "  QMaAnalysisFramework Framework\n"
              "  {\n"
              "    NumberOfSpectrums=1\n"
              "    DefaultSpectrumIndex=0\n"
              "    InitialisationString=mid#c\n"
              "    BaseFrequencyRatio=2205\n"
              "    BandsPerOctave=12\n"
              "    SamplesPerFrameOrder=13\n"
              "    SamplesPerTimeStep=1024\n"
              "    SamplingFrequency=44100\n"
              "  }\n");
}

// ---- Persistence ----

TEST_F(FrameworkFile, RoundTripRebuildsEveryTable)
{
    // 96000 Hz differs from makeFramework's default rate, so the rate must really be stored and
    // read back.
    for (int channels : {1, 2, 6}) {
        Held written(makeFramework(channels, 96000.0));
        writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(written->write(file)); });
        QMaAnalysisFramework read;
        ASSERT_TRUE(readInto(read)) << channels;
        expectSameFramework(read, *written);
        // The name fallback must survive the round trip as well as the tables compared above.
        EXPECT_EQ(read.spectrumIndex("side", true), written->spectrumIndex("side", true));
    }
}

TEST_F(FrameworkFile, AnotherRecordLeavesTheFrameworkUnchanged)
{
    // A record of the right class but of version 2.
    writeDocument([](OsiStructuredFile& file) {
        int64_t position = 0;
        ASSERT_TRUE(file.beginClass("QMaAnalysisFramework", 2, position));
        ASSERT_TRUE(file.endBlock(position));
    });
    Held f(makeFramework(2));
    // Refusing the version leaves every field and table of the stereo framework as it was.
    ASSERT_FALSE(readInto(*f));
    Held reference(makeFramework(2));
    expectSameFramework(*f, *reference);
}

// Stored fields that cannot describe an analysis are refused before they
// size anything, and the framework keeps what it had.
TEST_F(FrameworkFile, CorruptFieldsAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int32_t spectra, defaultIndex;
        const char* layout;
        double ratio;
        int32_t bandsPerOctave, order, step;
        double rate;
    };
    const Case cases[] = {
        {"no spectra", 0, 0, StereoLayout, 2205.0, 12, 13, 1024, 44100.0},
        {"more spectra than the layout", 5, 2, StereoLayout, 2205.0, 12, 13, 1024, 44100.0},
        {"absurd spectra", 0x7fffffff, 2, StereoLayout, 2205.0, 12, 13, 1024, 44100.0},
        {"default beyond the spectra", 4, 4, StereoLayout, 2205.0, 12, 13, 1024, 44100.0},
        {"negative default", 4, -1, StereoLayout, 2205.0, 12, 13, 1024, 44100.0},
        {"empty layout", 1, 0, "", 2205.0, 12, 13, 1024, 44100.0},
        {"no time step", 4, 2, StereoLayout, 2205.0, 12, 13, 0, 44100.0},
        {"no bands per octave", 4, 2, StereoLayout, 2205.0, 0, 13, 1024, 44100.0},
        {"absurd bands per octave", 4, 2, StereoLayout, 2205.0, 0x7fffffff, 13, 1024, 44100.0},
        {"absurd frame order", 4, 2, StereoLayout, 2205.0, 12, 99, 1024, 44100.0},
        {"base above Nyquist", 4, 2, StereoLayout, 0.5, 12, 13, 1024, 44100.0},
        {"zero ratio", 4, 2, StereoLayout, 0.0, 12, 13, 1024, 44100.0},
        {"NaN rate", 4, 2, StereoLayout, 2205.0, 12, 13, 1024, nan},
        {"infinite rate", 4, 2, StereoLayout, 2205.0, 12, 13, 1024,
         std::numeric_limits<double>::infinity()},
        {"negative rate", 4, 2, StereoLayout, 2205.0, 12, 13, 1024, -44100.0},
        {"subnormal rate", 4, 2, StereoLayout, 2.0, 12, 13, 1024, 1.3e-321},
    };
    // Every case starts from a surround framework, so a partial read would show as a difference
    // from this reference.
    Held reference(makeFramework(6));
    for (const Case& c : cases) {
        writeRecord(c.spectra, c.defaultIndex, c.layout, c.ratio, c.bandsPerOctave, c.order,
                    c.step, c.rate);
        // A fresh framework for each case, so one refusal cannot hide another case's partial
        // change.
        Held f(makeFramework(6));
        EXPECT_FALSE(readInto(*f)) << c.what;
        expectSameFramework(*f, *reference);
    }
    // The same writer with sound fields is accepted.
    writeRecord(4, 2, StereoLayout, 2205.0, 12, 13, 1024, 44100.0);
    Held f(makeFramework(6));
    // A sound stereo record replaces the surround framework's fields and rebuilds its tables to
    // match a freshly made stereo one.
    ASSERT_TRUE(readInto(*f));
    Held stereo(makeFramework(2));
    expectSameFramework(*f, *stereo);
}

TEST_F(FrameworkFile, TruncatedRecordIsRefused)
{
    Held written(makeFramework(2));
    writeDocument([&](OsiStructuredFile& file) { ASSERT_TRUE(written->write(file)); });
    // Cut the record inside its fields: the document stays complete (its flag
    // lies before the record) but the record's end is gone.
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The document is read whole, up to 4096 bytes, then rewritten shorter for each cut.
    std::vector<char> bytes(4096);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    // Each cut removes bytes from the end of the record: 4, 20 and 60 of them.
    for (std::size_t cut : {bytes.size() - 4, bytes.size() - 20, bytes.size() - 60}) {
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, cut, out);
        std::fclose(out);
        Held f(makeFramework(1));
        EXPECT_FALSE(readInto(*f)) << cut;
        // The mono framework keeps its one spectrum and 133 bands after each refused read.
        EXPECT_EQ(f->numberOfSpectrums(), 1);
        EXPECT_EQ(f->numberOfBands(), 133);
    }
}
