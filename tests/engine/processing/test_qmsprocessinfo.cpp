#include "qmsprocessinfo.h"

#include <gtest/gtest.h>

#include "qmafixtures.h"

#include <vector>

namespace {

using qmafixture::Ref;

// Two mid/side pairs: front (channels 0, 1) and rear (channels 2, 3).
constexpr const char* QuadLayout =
    "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,rear right#c,"
    "rear mid#m#rear left#rear right,rear side#s#rear left#rear right";

Ref<QMaAnalysisFramework> framework(int channels)
{
    if (channels == 4)
        return Ref<QMaAnalysisFramework>(
            new QMaAnalysisFramework(8, 2, QuadLayout, 44100.0, 13, 2048, 10.0, 12));
    return qmafixture::frameworkFor(channels, 44100.0);
}

// One filter's row: input A, input B, output A, output B, left, right, mid,
// side spectrum, envelope A, envelope B.
using Row = std::vector<int>;

Row rowOf(const QMsProcessInfo& plan, int f)
{
    using P = QMsProcessInfo;
    return {P::find(plan.inputChannelA, f), P::find(plan.inputChannelB, f),
            P::find(plan.outputChannelA, f), P::find(plan.outputChannelB, f),
            P::find(plan.leftSpectrum, f), P::find(plan.rightSpectrum, f),
            P::find(plan.midSpectrum, f), P::find(plan.sideSpectrum, f),
            P::find(plan.envelopeA, f), P::find(plan.envelopeB, f)};
}

std::vector<Row> rowsOf(const QMsProcessInfo& plan)
{
    std::vector<Row> rows;
    for (int f = 0; f < plan.filterCount; ++f)
        rows.push_back(rowOf(plan, f));
    return rows;
}

std::vector<int> envelopeSpectraOf(const QMsProcessInfo& plan)
{
    std::vector<int> spectra;
    for (int e = 0; e < plan.envelopeCount; ++e)
        spectra.push_back(QMsProcessInfo::find(plan.envelopeSpectrum, e));
    return spectra;
}

void expectSamePlan(const QMsProcessInfo& a, const QMsProcessInfo& b)
{
    EXPECT_EQ(a.filterCount, b.filterCount);
    EXPECT_EQ(a.envelopeCount, b.envelopeCount);
    EXPECT_EQ(a.inputChannels, b.inputChannels);
    EXPECT_EQ(a.outputChannels, b.outputChannels);
    const QMsProcessInfo::Map QMsProcessInfo::*maps[] = {
        &QMsProcessInfo::inputChannelA, &QMsProcessInfo::inputChannelB,
        &QMsProcessInfo::outputChannelA, &QMsProcessInfo::outputChannelB,
        &QMsProcessInfo::leftSpectrum,   &QMsProcessInfo::rightSpectrum,
        &QMsProcessInfo::midSpectrum,    &QMsProcessInfo::sideSpectrum,
        &QMsProcessInfo::envelopeA,      &QMsProcessInfo::envelopeB,
        &QMsProcessInfo::envelopeSpectrum};
    for (auto map : maps)
        EXPECT_EQ(a.*map, b.*map);
}

} // namespace

// Spectra of the layouts: mono 0 = the channel; stereo 0 left, 1 right,
// 2 mid, 3 side; quad adds 4 rear left, 5 rear right, 6 rear mid, 7 rear
// side; surround adds 8 centre and 9 sub to quad's.
TEST(QMsProcessInfo, ChannelPlanOfEachLayout)
{
    const struct {
        int channels;
        int filters, envelopes, inputs, outputs;
        std::vector<Row> rows;
        std::vector<int> envelopeSpectra;
        std::vector<bool> oneChannel;
    } cases[] = {
        // The one channel feeds both sides, which write channels 0 and 1;
        // two envelopes on its spectrum; no mid or side.
        {1, 1, 2, 1, 2, {{0, 0, 0, 1, 0, 0, -1, -1, 0, 1}}, {0, 0}, {false}},
        // One pair: one envelope on the mid spectrum for both sides.
        {2, 1, 1, 2, 2, {{0, 1, 0, 1, 0, 1, 2, 3, 0, 0}}, {2}, {false}},
        {4, 2, 2, 4, 4,
         {{0, 1, 0, 1, 0, 1, 2, 3, 0, 0}, {2, 3, 2, 3, 4, 5, 6, 7, 1, 1}},
         {2, 6},
         {false, false}},
        // Centre and sub, outside any pair, are filters of their own with
        // two envelopes each.
        {6, 4, 6, 6, 6,
         {{0, 1, 0, 1, 0, 1, 2, 3, 0, 0},
          {2, 3, 2, 3, 4, 5, 6, 7, 1, 1},
          {4, 4, 4, 4, 8, 8, -1, -1, 2, 3},
          {5, 5, 5, 5, 9, 9, -1, -1, 4, 5}},
         {2, 6, 8, 8, 9, 9},
         {false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        const Ref<QMaAnalysisFramework> layout = framework(c.channels);
        ASSERT_TRUE(layout);
        const QMsProcessInfo plan(layout.get());
        EXPECT_EQ(plan.filterCount, c.filters);
        EXPECT_EQ(plan.envelopeCount, c.envelopes);
        EXPECT_EQ(plan.inputChannels, c.inputs);
        EXPECT_EQ(plan.outputChannels, c.outputs);
        EXPECT_EQ(rowsOf(plan), c.rows);
        EXPECT_EQ(envelopeSpectraOf(plan), c.envelopeSpectra);
        for (int f = 0; f < plan.filterCount; ++f)
            EXPECT_EQ(plan.writesOneChannel(f), c.oneChannel[f]) << "filter " << f;
        expectSamePlan(QMsProcessInfo(plan), plan);
    }
}

TEST(QMsProcessInfo, FindAnswersMinusOneForAbsentKeys)
{
    QMsProcessInfo::Map map;
    EXPECT_EQ(QMsProcessInfo::find(map, 0), -1);
    map[3] = 7;
    EXPECT_EQ(QMsProcessInfo::find(map, 3), 7);
    EXPECT_EQ(QMsProcessInfo::find(map, 2), -1);
    EXPECT_EQ(QMsProcessInfo::find(map, -1), -1);

    const QMsProcessInfo empty;
    EXPECT_EQ(empty.filterCount, 0);
    EXPECT_FALSE(empty.writesOneChannel(0));
    EXPECT_TRUE(empty.channelsWithin(0, 0));
}

// A plan read for one layout and then another holds only the second.
TEST(QMsProcessInfo, ReinitialisingBuildsAFreshPlan)
{
    const Ref<QMaAnalysisFramework> surround = framework(6), stereo = framework(2);
    QMsProcessInfo plan(surround.get());
    plan.initialise(stereo.get());
    expectSamePlan(plan, QMsProcessInfo(stereo.get()));

    plan.initialise(nullptr);   // leaves the plan as it was
    expectSamePlan(plan, QMsProcessInfo(stereo.get()));
}

TEST(QMsProcessInfo, LeftAndRightSpectraFollowTheChannels)
{
    const Ref<QMaAnalysisFramework> surround = framework(6);
    QMsProcessInfo plan;
    plan.addLeftAndRightSpectrumIndexByFilter(surround.get(), 4, -1, 7);
    EXPECT_EQ(QMsProcessInfo::find(plan.leftSpectrum, 7), 8);
    EXPECT_TRUE(plan.rightSpectrum.empty());
    plan.addLeftAndRightSpectrumIndexByFilter(nullptr, 0, 1, 7);
    EXPECT_TRUE(plan.rightSpectrum.empty());
}

// A plan must fit the buffers it runs on: a surround plan must not write
// past a stereo ring, nor a mono plan's second output past one channel.
TEST(QMsProcessInfo, ChannelsWithinChecksEveryFilterAgainstTheBuffers)
{
    const struct {
        int channels;
        int inputs, outputs;
        bool fits;
    } cases[] = {
        {1, 1, 2, true},  {1, 1, 1, false}, {1, 0, 2, false}, {2, 2, 2, true},
        {2, 1, 2, false}, {2, 2, 8, true},  {6, 6, 8, true},  {6, 6, 2, false},
        {6, 2, 6, false}, {4, 4, 4, true},  {4, 4, 3, false},
    };
    for (const auto& c : cases) {
        const Ref<QMaAnalysisFramework> layout = framework(c.channels);
        const QMsProcessInfo plan(layout.get());
        EXPECT_EQ(plan.channelsWithin(c.inputs, c.outputs), c.fits)
            << c.channels << " channels into " << c.inputs << " in, " << c.outputs << " out";
    }
}
