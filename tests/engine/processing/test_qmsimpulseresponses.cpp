/*
 * Tests the design of cross-coupled impulse response sets. Each set holds eight responses of
 * `length` samples in one channel. The plain set comes first (A to A at 0, B to B at N, A to B at
 * 2 N, B to A at 3 N), and the room-EQ set follows it at +4 N. The responses come from spectrum
 * records through their design splines, with optional mid, side and room curves, gain and seeded
 * air. The tests cover the whole flow: initialise, the lower-level createFilter, addAir and
 * through or cross designs, structured-file records, and loading a set into a
 * QMsCrosscoupledFilter stage. The fixtures build a two-channel framework at 44.1 kHz, and every
 * curve is a smooth function of log frequency.
 */
#include "qmsimpulseresponses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "costructuredfile.h"
#include "cospline.h"
#include "qmaaverage.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmscrosscoupledfilter.h"
#include "qmsresponse_fixture.h"

using qmafixture::Ref;
using qmsresponse::at;

namespace {

constexpr double Rate = 44100.0;
// 2048 samples at 44.1 kHz gives a bin spacing of about 21.5 Hz.
constexpr int N = 2048;

double gainOf(double dB)
{
    // Turns a level in dB into a linear gain: 0 dB gives 1, and the tests compare it with records
    // made by flat(dB).
    return std::exp(dB * 0.11512925464970228);
}

// Smooth synthetic curves (dB over Hz) and their records on the stereo layout.
double curveA(double f) { return 4.0 * std::sin(std::log(f) * 0.9); }
// Each curve varies slowly in log frequency, so a design spline can follow it closely and a
// windowed design can meet it within ToleranceDb.
double curveB(double f) { return -3.0 + 2.0 * std::cos(std::log(f) * 0.7); }
double midCurve(double f) { return 3.0 * std::sin(std::log(f) * 0.5 + 1.0); }
double sideCurve(double f) { return -4.0 + 2.5 * std::cos(std::log(f) * 0.6); }
double roomCurve(double f) { return -2.0 * std::sin(std::log(f) * 0.8); }

// A two-channel analysis framework at Rate is shared by every record a test makes.
class ResponseSet : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        framework_ = qmafixture::frameworkFor(2, Rate);
        ASSERT_TRUE(framework_);
    }

    // Samples a dB-over-Hz function into a record on the fixture's band layout.
    Ref<QMaSpectrumRecord> record(double (*level)(double)) const
    {
        return qmsresponse::curve(framework_.get(), level);
    }
    Ref<QMaSpectrumRecord> flat(double dB = 0.0) const
    {
        // A record with the same level in every band.
        return Ref<QMaSpectrumRecord>(new QMaSpectrumRecord(framework_.get(), dB));
    }

    // The linear gain of a record's design spline at frequency f (Hz).
    static double splineGain(const QMaSpectrumRecord* record, double f)
    {
        // The spline works over log frequency and gives dB; adding 0.001 keeps the logarithm
        // finite at f = 0.
        const auto spline = record->createSpline(1, nullptr);
        OsiCubicSplineContext context;
        const double x = std::log(f + 0.001);
        spline->findContext(x, context);
        return gainOf(spline->evaluateContext(x, context));
    }

    // How far, in dB, a designed magnitude may stray from its target curve.
    static constexpr double ToleranceDb = 0.1;

    // Worst deviation in dB of a designed response's magnitude from
    // target(f), over the bins from 100 Hz (and five bins, where the window's
    // smoothing has left the flat bottom bins) to 18 kHz.
    static double worstDeviation(const QMsCrosscoupledImpulseResponses& set, int offset,
                                 const std::function<double(double)>& target)
    {
        // Magnitudes come from one N-sample response starting at `offset` in channel 0 of the
        // set's buffer.
        const int n = set.length;
        const std::vector<double> m = qmsresponse::magnitudes(set.responseBuffer(), offset, n);
        const double df = Rate / n;
        double worst = 0.0;
        // For N = 2048, df is about 21.5 Hz, so 100 / df truncates to 4, the max lifts the start
        // to bin 5, and the loop stops after bin 835 (about 17.98 kHz).
        for (int k = std::max(int(100.0 / df), 5); k * df < 18000.0; ++k)
            worst = std::max(worst, std::abs(qmsresponse::dB(m[k]) - qmsresponse::dB(target(k * df))));
        return worst;
    }

    static double peak(const QMsCrosscoupledImpulseResponses& set, int offset)
    {
        double p = 0.0;
        // Absolute peak over one response; the tests use it both as a zero check and as a scale.
        for (int i = 0; i < set.length; ++i)
            p = std::max(p, std::abs(at(set.responseBuffer(), 0, offset + i)));
        return p;
    }

    Ref<QMaAnalysisFramework> framework_;
    // A fixed seed makes every design with air repeatable within a test.
    uint32_t seed_ = 12345;
};

} // namespace

TEST_F(ResponseSet, LengthRoundsUpToAPowerOfTwoAndShortOrHugeLengthsFail)
{
    const auto a = flat();
    // Lengths of 2 or more round up to the next power of two (5000 becomes 8192 and 3 becomes 4),
    // while 1, 0, negative lengths and 65537 are refused.
    const struct {
        int length;
        int n;   // 0: refused
    } cases[] = {{8192, 8192}, {5000, 8192}, {3, 4}, {2, 2}, {1, 0}, {0, 0}, {-4, 0}, {65537, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        QMsCrosscoupledImpulseResponses set;
        // Only A and B curves are given, with no room, mid or side, no gain and no air, as a
        // linear-phase design.
        const bool ok = set.initialise(c.length, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false);
        EXPECT_EQ(ok, c.n != 0);
        EXPECT_EQ(set.length, c.n);
        if (c.n == 0) {
            EXPECT_EQ(set.responseBuffer(), nullptr);
            continue;
        }
        ASSERT_NE(set.responseBuffer(), nullptr);
        // Eight responses of n samples each, all in a single channel.
        EXPECT_EQ(set.responseBuffer()->size(), 8 * c.n);
        EXPECT_EQ(set.responseBuffer()->channels(), 1);
    }
}

TEST_F(ResponseSet, CrossCouplingFollowsAirAndTheMidAndSideCurves)
{
    const auto a = flat();
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    const struct {
        double air;
        bool mid, side, crossCoupled;
    } cases[] = {{0.0, true, false, false}, {0.0, false, false, false}, {0.5, false, false, true},
                 {0.0, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.air << " " << c.mid << c.side);
        QMsCrosscoupledImpulseResponses set;
        ASSERT_TRUE(set.initialise(N, nullptr, a.get(), a.get(), c.mid ? mid.get() : nullptr,
                                   c.side ? side.get() : nullptr, seed_, 0.0, c.air, false));
        EXPECT_EQ(set.crossCoupled, c.crossCoupled);
        const MdlInterleavedBuffer* buffer = nullptr;
        int offset = -1;
        // When uncoupled, the cross accessors give a null buffer and offset 0; when coupled, A to
        // B of the plain set sits at 2 N, and B to A of the room-EQ set at 3 N + 4 N = 7 N.
        set.impulseResponseAB(buffer, offset, false);
        EXPECT_EQ(buffer, c.crossCoupled ? set.responseBuffer() : nullptr);
        EXPECT_EQ(offset, c.crossCoupled ? 2 * N : 0);
        set.impulseResponseBA(buffer, offset, true);
        EXPECT_EQ(offset, c.crossCoupled ? 7 * N : 0);
        if (!c.crossCoupled) {
            // An uncoupled set still keeps its cross places, filled with zeros.
            EXPECT_EQ(peak(set, set.offset(QMsCrosscoupledImpulseResponses::ResponseAToB, false)), 0.0);
            EXPECT_EQ(peak(set, set.offset(QMsCrosscoupledImpulseResponses::ResponseBToA, true)), 0.0);
        }
    }
}

// Through responses carry G cA (m + s) / 2, cross responses G cB (m - s) / 2
// and G cA (m - s) / 2, and the room-EQ set the same times the room curve.
// With minimum phase the mid and side parts add exactly only when they share
// a shape, so that case uses side = mid - 6 dB.
TEST_F(ResponseSet, DesignedMagnitudesFollowTheirTargetCurves)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto b = record(curveB);
    const auto room = record(roomCurve);
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    const auto sameShapeSide =
        record([](double f) { return midCurve(f) - 6.0; });
    const double gain = -3.0;
    for (bool minimumPhase : {false, true}) {
        SCOPED_TRACE(minimumPhase ? "minimum phase" : "linear phase");
        // For minimum phase the side record is mid moved down by 6 dB, so (m + s) / 2 and (m - s)
        // / 2 stay exact targets.
        const QMaSpectrumRecord* s = minimumPhase ? sameShapeSide.get() : side.get();
        R set;
        ASSERT_TRUE(set.initialise(N, room.get(), a.get(), b.get(), mid.get(), s, seed_, gain, 0.0, minimumPhase));
        auto sum = [&](double f) { return (splineGain(mid.get(), f) + splineGain(s, f)) / 2.0; };
        auto difference = [&](double f) { return (splineGain(mid.get(), f) - splineGain(s, f)) / 2.0; };
        // The -3 dB design gain becomes a linear factor of about 0.71.
        const double g = gainOf(gain);
        for (bool roomSet : {false, true}) {
            SCOPED_TRACE(roomSet ? "room set" : "plain set");
            // Only the room-EQ set carries the room curve; the plain set's factor is 1.
            auto r = [&](double f) { return roomSet ? splineGain(room.get(), f) : 1.0; };
            EXPECT_LT(worstDeviation(set, set.offset(R::ResponseAToA, roomSet),
                                     [&](double f) { return g * splineGain(a.get(), f) * sum(f) * r(f); }),
                      ToleranceDb);
            EXPECT_LT(worstDeviation(set, set.offset(R::ResponseBToB, roomSet),
                                     [&](double f) { return g * splineGain(b.get(), f) * sum(f) * r(f); }),
                      ToleranceDb);
            // A to B uses A's curve and B to A uses B's curve, each times the half difference of
            // mid and side.
            EXPECT_LT(worstDeviation(set, set.offset(R::ResponseAToB, roomSet),
                                     [&](double f) { return g * splineGain(a.get(), f) * difference(f) * r(f); }),
                      ToleranceDb);
            EXPECT_LT(worstDeviation(set, set.offset(R::ResponseBToA, roomSet),
                                     [&](double f) { return g * splineGain(b.get(), f) * difference(f) * r(f); }),
                      ToleranceDb);
        }
    }
}

TEST_F(ResponseSet, FlatCurvesGiveACentredImpulseOrOneAtTheStart)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = flat();
    for (bool minimumPhase : {false, true}) {
        SCOPED_TRACE(minimumPhase);
        R set;
        // Passing the flat record as mid and side makes m - s zero, so the cross responses must
        // vanish.
        ASSERT_TRUE(set.initialise(N, nullptr, a.get(), a.get(), a.get(), a.get(), seed_, 0.0, 0.0, minimumPhase));
        // A flat magnitude puts the linear-phase tap at the centre and the minimum-phase tap at
        // sample 0.
        const int centre = minimumPhase ? 0 : N / 2;
        for (R::Response k : {R::ResponseAToA, R::ResponseBToB}) {
            for (int i = 0; i < N; ++i)
                ASSERT_NEAR(at(set.responseBuffer(), 0, set.offset(k, true) + i), i == centre ? 1.0 : 0.0, 1e-9);
        }
        EXPECT_LT(peak(set, set.offset(R::ResponseAToB, false)), 1e-12);
        EXPECT_LT(peak(set, set.offset(R::ResponseBToA, false)), 1e-12);
    }
}

TEST_F(ResponseSet, SideAgainstMidDecidesTheCrossResponses)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto mid = record(midCurve);
    const auto sameAsMid = record(midCurve);
    // Side 120 dB below mid makes (m - s) / 2 and (m + s) / 2 agree to about a millionth, so each
    // input reaches both outputs with the same response.
    const auto quiet = record([](double f) { return midCurve(f) - 120.0; });
    // mid = side: nothing crosses. Side far below mid: each input reaches
    // both outputs alike.
    R same;
    ASSERT_TRUE(same.initialise(N, nullptr, a.get(), a.get(), mid.get(), sameAsMid.get(), seed_, 0.0, 0.0, false));
    // The bound is relative to the through peak, since A's curve gives the through response a gain
    // other than 1.
    EXPECT_LT(peak(same, same.offset(R::ResponseAToB, false)), 1e-12 * peak(same, same.offset(R::ResponseAToA, false)));
    EXPECT_LT(peak(same, same.offset(R::ResponseBToA, false)), 1e-12 * peak(same, same.offset(R::ResponseAToA, false)));

    R mono;
    ASSERT_TRUE(mono.initialise(N, nullptr, a.get(), a.get(), mid.get(), quiet.get(), seed_, 0.0, 0.0, false));
    for (int i = 0; i < N; ++i) {
        ASSERT_NEAR(at(mono.responseBuffer(), 0, mono.offset(R::ResponseAToA, false) + i),
                    at(mono.responseBuffer(), 0, mono.offset(R::ResponseAToB, false) + i), 1e-5);
    }
}

TEST_F(ResponseSet, DesignsWithoutAUsableRateOrCurveFail)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = flat();
    // A record with no framework has no bands to design from.
    const Ref<QMaSpectrumRecord> unlaid(new QMaSpectrumRecord(nullptr, 0.0));   // no framework, no bands
    R set;
    // A null A curve, a band-less B curve and a band-less room curve are each refused, and no
    // buffer is left behind.
    EXPECT_FALSE(set.initialise(N, nullptr, nullptr, a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    EXPECT_FALSE(set.initialise(N, nullptr, a.get(), unlaid.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    EXPECT_FALSE(set.initialise(N, unlaid.get(), a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    EXPECT_EQ(set.responseBuffer(), nullptr);

    // The rate must put a bin above 10 Hz at or below N/2: above 20 Hz.
    const auto spline = a->createSpline(1, nullptr);
    auto responses = qmsresponse::buffer(1, 8 * N);
    auto work = qmsresponse::buffer(1, 2 * N + 4);
    // createFilter is called here without initialise, so the length is set by hand to N and put
    // back to 0 at the end of the test.
    set.length = N;
    const struct {
        double rate;
        bool designed;
    } cases[] = {{0.0, false}, {NAN, false}, {-44100.0, false}, {20.0, false}, {21.0, true}, {Rate, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Each case starts from zeros, so a refused rate must leave sample N / 2 at 0, while a
        // design with the flat curves writes 1 there.
        responses->reset();
        // The offsets are A at 0, B at N, B to A at 3 N and A to B at 2 N; there is no mid, side
        // or room spline.
        EXPECT_EQ(set.createFilter(responses.get(), 0, N, 3 * N, 2 * N, work.get(), c.rate, 0.0, false,
                                   spline.get(), spline.get(), nullptr, nullptr, nullptr),
                  c.designed);
        EXPECT_EQ(at(responses.get(), 0, N / 2), c.designed ? 1.0 : 0.0);
    }
    set.length = 0;
}

// createFilter takes the places of A's and B's through responses, then of
// B to A and of A to B. Flat curves at distinct levels make the four
// responses distinct impulses at N/2 (linear phase): through = c (m + s) / 2,
// cross = c (m - s) / 2, the room-EQ set the same times the room gain.
TEST_F(ResponseSet, CreateFilterPutsEachResponseAtItsGivenOffset)
{
    const auto a = flat(0.0);
    const auto b = flat(6.0);
    const auto mid = flat(0.0);
    const auto side = flat(-6.0);
    const auto room = flat(-12.0);
    const std::unique_ptr<OsiCubicSplineInterpolator> splines[] = {
        a->createSpline(1, nullptr), b->createSpline(1, nullptr), mid->createSpline(1, nullptr),
        side->createSpline(1, nullptr), room->createSpline(1, nullptr)};
    auto responses = qmsresponse::buffer(1, 8 * N);
    auto work = qmsresponse::buffer(1, 2 * N + 4);
    QMsCrosscoupledImpulseResponses set;
    set.length = N;
    // The order of the arguments is A, B, B to A, A to B, which differs from the buffer order A,
    // B, A to B, B to A.
    const int offsetA = 0, offsetB = N, offsetBA = 3 * N, offsetAB = 2 * N;
    ASSERT_TRUE(set.createFilter(responses.get(), offsetA, offsetB, offsetBA, offsetAB, work.get(), Rate, 0.0, false,
                                 splines[0].get(), splines[1].get(), splines[2].get(), splines[3].get(),
                                 splines[4].get()));
    set.length = 0;
    // With s about 0.501, A's through tap is (1 + 0.501) / 2, about 0.75, and its cross tap is (1
    // - 0.501) / 2, about 0.25; B's taps are the same times about 2.
    const double cA = 1.0, cB = gainOf(6.0), s = gainOf(-6.0), r = gainOf(-12.0);
    const struct {
        const char* name;
        int offset;
        double value;
    } expected[] = {{"A", offsetA, cA * (1.0 + s) / 2.0},
                    {"B", offsetB, cB * (1.0 + s) / 2.0},
                    {"BA", offsetBA, cB * (1.0 - s) / 2.0},
                    {"AB", offsetAB, cA * (1.0 - s) / 2.0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_NEAR(at(responses.get(), 0, e.offset + N / 2), e.value, 1e-9);
        // Each room-EQ response sits 4 N after its plain twin and is scaled by the -12 dB room
        // gain.
        EXPECT_NEAR(at(responses.get(), 0, e.offset + 4 * N + N / 2), e.value * r, 1e-9);
    }
}

TEST_F(ResponseSet, ScaleMultipliesBothSets)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = flat();
    R set;
    // Scaling before initialise has no buffer to act on and must not fail.
    set.scale(2.0);   // nothing to scale
    ASSERT_TRUE(set.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    set.scale(-0.25);
    // The flat unit tap times -0.25 is exact, in both the plain and the room-EQ set.
    EXPECT_EQ(at(set.responseBuffer(), 0, set.offset(R::ResponseAToA, false) + N / 2), -0.25);
    EXPECT_EQ(at(set.responseBuffer(), 0, set.offset(R::ResponseBToB, true) + N / 2), -0.25);
}

TEST_F(ResponseSet, DumpWritesThePlainSetAsColumns)
{
    qmtest::TempFolder folder;
    const auto a = flat();
    for (bool cross : {false, true}) {
        QMsCrosscoupledImpulseResponses set;
        const std::string path = folder.path(cross ? "cross.txt" : "plain.txt");
        // An uninitialised set has nothing to dump and returns false.
        EXPECT_FALSE(set.dump(path.c_str()));
        ASSERT_TRUE(set.initialise(64, nullptr, a.get(), a.get(), cross ? a.get() : nullptr,
                                   cross ? a.get() : nullptr, seed_, 0.0, 0.0, false));
        ASSERT_TRUE(set.dump(path.c_str()));
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // One header line plus one line per sample of the 64-sample design.
        ASSERT_EQ(lines.size(), 65u);
        EXPECT_EQ(lines[0], cross ? "irA,irB,irAB,irBA" : "irA,irB");
        EXPECT_EQ(std::count(lines[33].begin(), lines[33].end(), ','), cross ? 3 : 1);
        EXPECT_EQ(std::stod(lines[33]), 1.0);   // sample N/2 of A
        // A file in a folder that does not exist cannot be written, and dump reports it.
        EXPECT_FALSE(set.dump((folder.dir() + "/missing/x.txt").c_str()));
    }
}

// ---- the record ----

namespace {

// Adds a temporary folder for record files to the response-set fixture.
class ResponseRecord : public ResponseSet {
protected:
    void SetUp() override
    {
        ResponseSet::SetUp();
        ASSERT_TRUE(folder_.ok());
    }
    std::string path(const char* name) const { return folder_.path(name); }

    qmtest::TempFolder folder_;
};

// Reading and writing use the same document class and version 1.
constexpr const char* DocumentClass = "QMsTestDocument";

} // namespace

TEST_F(ResponseRecord, RoundTripIsBitExactAndTheBodyHasNativeSizes)
{
    const auto a = record(curveA);
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    QMsCrosscoupledImpulseResponses written;
    // A minimum-phase, cross-coupled set at -2 dB gain is written.
    ASSERT_TRUE(written.initialise(N, nullptr, a.get(), a.get(), mid.get(), side.get(), seed_, -2.0, 0.0, true));

    OsiStructuredFile out(DocumentClass, 1);
    ASSERT_TRUE(out.open(path("set.qmir").c_str(), true));
    const int64_t before = out.stream().tell();
    ASSERT_TRUE(written.write(out));
    const int64_t after = out.stream().tell();
    ASSERT_TRUE(out.close(true));
    // Block length, counted class name, version, then the body.
    const int64_t header = 8 + 4 + int64_t(sizeof "QMsCrosscoupledImpulseResponses") + 4;
    // The body then takes 1 + 4 + 8 N × 8 bytes, which fits a one-byte flag, a 4-byte length and 8
    // N eight-byte samples.
    EXPECT_EQ(after - before - header, 1 + 4 + 8 * 8 * int64_t{N});

    OsiStructuredFile in(DocumentClass, 1);
    ASSERT_TRUE(in.open(path("set.qmir").c_str(), false));
    QMsCrosscoupledImpulseResponses read;
    // read is given the expected design length; the record's own length has to match it.
    ASSERT_TRUE(read.read(in, N));
    EXPECT_EQ(read.crossCoupled, true);
    EXPECT_EQ(read.length, N);
    for (int i = 0; i < 8 * N; ++i)
        ASSERT_EQ(at(read.responseBuffer(), 0, i), at(written.responseBuffer(), 0, i)) << i;
}

TEST_F(ResponseRecord, RefusedRecordsLeaveTheSetAsItWas)
{
    const auto a = flat();
    QMsCrosscoupledImpulseResponses small;   // another design length
    ASSERT_TRUE(small.initialise(N / 2, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    // A natural spline through three points supplies a record of another class in the same file.
    OsiCubicSplineInterpolator other;   // another class's record
    OsiSplineVector points(3);
    for (int i = 0; i < 3; ++i) {
        points.x[i] = i;
        points.y[i] = i;
    }
    ASSERT_TRUE(other.initialise(OsiCubicSplineNatural, 3, OsiSplineVector::initCallback, &points));
    QMsCrosscoupledImpulseResponses good;
    ASSERT_TRUE(good.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 6.0, 0.0, false));

    OsiStructuredFile out(DocumentClass, 1);
    ASSERT_TRUE(out.open(path("mixed.qmir").c_str(), true));
    ASSERT_TRUE(other.write(out));
    ASSERT_TRUE(small.write(out));
    ASSERT_TRUE(good.write(out));
    ASSERT_TRUE(out.close(true));

    QMsCrosscoupledImpulseResponses set;
    // The set starts out cross-coupled, so a wrongly accepted record would show up in the flag as
    // well as in the buffer.
    ASSERT_TRUE(set.initialise(N, nullptr, a.get(), a.get(), a.get(), a.get(), seed_, 0.0, 0.0, false));
    const MdlInterleavedBuffer* original = set.responseBuffer();
    OsiStructuredFile in(DocumentClass, 1);
    ASSERT_TRUE(in.open(path("mixed.qmir").c_str(), false));
    // Another class: false, the file stays at that record.
    EXPECT_FALSE(set.read(in, N));
    OsiCubicSplineInterpolator reread;
    ASSERT_TRUE(reread.read(in));
    // Another length: false, skipped, nothing allocated or replaced.
    EXPECT_FALSE(set.read(in, N));
    EXPECT_EQ(set.responseBuffer(), original);
    EXPECT_TRUE(set.crossCoupled);
    EXPECT_EQ(set.length, N);
    // The next record reads.
    ASSERT_TRUE(set.read(in, N));
    EXPECT_FALSE(set.crossCoupled);
    // The third record is the 6 dB plain set, whose centre tap is about 2.
    EXPECT_NEAR(at(set.responseBuffer(), 0, N / 2), 2.0, 0.01);
}

TEST_F(ResponseRecord, CorruptLengthsAreRefusedBeforeAnythingIsAllocated)
{
    const auto a = flat();
    QMsCrosscoupledImpulseResponses written;
    ASSERT_TRUE(written.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    OsiStructuredFile out(DocumentClass, 1);
    ASSERT_TRUE(out.open(path("bad.qmir").c_str(), true));
    // The length field comes after the block header (8 + 4 + 32 + 4 bytes) and the one-byte flag.
    int64_t lengthPosition = out.stream().tell() + 8 + 4 + 32 + 4 + 1;
    ASSERT_TRUE(written.write(out));
    ASSERT_TRUE(out.close(true));
    // The patched length is also passed as the expected length, so the refusal has to come from
    // the value itself: a non-power of two, a negative value, or an oversized one.
    for (int32_t n : {N + 1, 3 * N, -N, 1 << 30}) {
        SCOPED_TRACE(n);
        qmtest::Bytes bytes = qmtest::readBytes(path("bad.qmir"));
        // The 32-bit length is overwritten in place in the file's bytes before each read.
        std::memcpy(bytes.data() + lengthPosition, &n, sizeof n);
        qmtest::writeBytes(path("bad.qmir"), bytes);
        OsiStructuredFile in(DocumentClass, 1);
        ASSERT_TRUE(in.open(path("bad.qmir").c_str(), false));
        QMsCrosscoupledImpulseResponses set;
        EXPECT_FALSE(set.read(in, n));
        // Nothing may be allocated for a refused record.
        EXPECT_EQ(set.responseBuffer(), nullptr);
    }
}

// ---- loading a set into a stage ----

namespace {

// The stage processes whole blocks of 512 frames.
constexpr int Block = 512;

// Runs an impulse on input A (or B) through the stage and answers output A
// and B, after `settle` silent blocks, over enough blocks to hold the
// response.
std::vector<std::vector<double>> impulseThrough(const QMsCrosscoupledFilter& stage, int settle, int frames,
                                                int input = 0)
{
    auto in = qmsresponse::buffer(2, Block);
    auto out = qmsresponse::buffer(2, Block);
    std::vector<std::vector<double>> result(2);
    for (int b = 0; b < settle; ++b)
        EXPECT_TRUE(stage.process(out.get(), 0, 1, 0, in.get(), 0, 1, 0));
    // `frames` is rounded up to whole blocks; the impulse sits at frame 0 of the first block after
    // settling, on the chosen input.
    for (int done = 0; done < frames; done += Block) {
        in->reset();
        if (done == 0)
            at(in.get(), input, 0) = 1.0;
        EXPECT_TRUE(stage.process(out.get(), 0, 1, 0, in.get(), 0, 1, 0));
        for (int i = 0; i < Block; ++i) {
            result[0].push_back(at(out.get(), 0, i));
            result[1].push_back(at(out.get(), 1, i));
        }
    }
    return result;
}

} // namespace

TEST_F(ResponseSet, LoadingSwapsInPlaceOnlyIntoAStageOfTheSameShape)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = flat();
    const auto mid = flat();
    const auto side = flat(-6.0);
    R plain, cross, quieter, shorter;
    ASSERT_TRUE(plain.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
    ASSERT_TRUE(cross.initialise(N, nullptr, a.get(), a.get(), mid.get(), side.get(), seed_, 0.0, 0.0, false));
    ASSERT_TRUE(quieter.initialise(N, nullptr, a.get(), a.get(), mid.get(), side.get(), seed_, -6.0, 0.0, false));
    ASSERT_TRUE(shorter.initialise(N / 2, nullptr, a.get(), a.get(), mid.get(), side.get(), seed_, 0.0, 0.0, false));

    QMsCrosscoupledFilter stage(Block);
    // An empty set and a null stage are both refused.
    EXPECT_FALSE(R().initialiseFilter(&stage, Block, false));
    EXPECT_FALSE(plain.initialiseFilter(nullptr, Block, false));

    // Plain into a fresh stage, then cross-coupled: initialised anew.
    ASSERT_TRUE(plain.initialiseFilter(&stage, Block, false));
    EXPECT_FALSE(stage.crossCoupled());
    ASSERT_TRUE(cross.initialiseFilter(&stage, Block, false));
    EXPECT_TRUE(stage.crossCoupled());
    EXPECT_EQ(stage.responseLength(), N);
    // With side at -6 dB, about 0.501, the cross tap is about 0.249 and the through tap about
    // 0.751.
    const double mix = (1.0 - gainOf(-6.0)) / 2.0;   // the cross share of (m - s) / 2
    auto response = impulseThrough(stage, 0, N);
    EXPECT_NEAR(response[0][N / 2], (1.0 + gainOf(-6.0)) / 2.0, 1e-9);
    EXPECT_NEAR(response[1][N / 2], mix, 1e-9);

    // The same shape: handed over in place, the module filters kept; the new
    // responses take over after the block that fades them in.
    MdlCrossCoupledFIR_Filter* filter = stage.crossFilter();
    // Same length and the same cross-coupling as the current set, so the stage keeps its cross
    // filter object.
    ASSERT_TRUE(quieter.initialiseFilter(&stage, Block, false));
    EXPECT_EQ(stage.crossFilter(), filter);
    // Two silent blocks let the fade to the new responses finish before the impulse goes in.
    response = impulseThrough(stage, 2, N);
    EXPECT_NEAR(response[0][N / 2], (1.0 + gainOf(-6.0)) / 2.0 * gainOf(-6.0), 1e-9);
    EXPECT_NEAR(response[1][N / 2], mix * gainOf(-6.0), 1e-9);

    // Another response length: initialised anew for it.
    ASSERT_TRUE(shorter.initialiseFilter(&stage, Block, false));
    EXPECT_EQ(stage.responseLength(), N / 2);
    response = impulseThrough(stage, 0, N);
    // The shorter design puts its linear-phase tap at N / 4, the centre of an N / 2 response.
    EXPECT_NEAR(response[0][N / 4], (1.0 + gainOf(-6.0)) / 2.0, 1e-9);
}

// Distinct impulses in the four responses (the room-EQ set's negated): the
// cross accessors find AB (A to B) and BA (B to A) where they are, and each
// response reaches a stage on its own path, whether the stage is made for
// the set or takes it in place (an impulse on one input at a time).
TEST_F(ResponseSet, TheCrossAccessorsAndLoadingFindEachResponseInItsPlace)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = flat();
    const auto side = flat(-6.0);
    R set;
    ASSERT_TRUE(set.initialise(N, nullptr, a.get(), a.get(), a.get(), side.get(), seed_, 0.0, 0.0, false));
    ASSERT_TRUE(set.crossCoupled);
    struct Response {
        double gain;
        int delay;
    };
    // Each response gets its own gain and delay, so any response that ends up on the wrong path
    // shows up at the wrong sample.
    const Response aToA{0.5, 3}, bToB{1.25, 19}, aToB{-0.75, 11}, bToA{2.0, 29};
    // Writes straight into set.responses after a full clear, replacing the designed responses.
    set.responses->reset();
    for (bool roomSet : {false, true}) {
        // The room-EQ set holds the negated taps, which tells it apart from the plain set.
        const double sign = roomSet ? -1.0 : 1.0;
        for (const auto& [k, r] : {std::pair{R::ResponseAToA, aToA}, std::pair{R::ResponseBToB, bToB},
                                   std::pair{R::ResponseAToB, aToB}, std::pair{R::ResponseBToA, bToA}})
            at(set.responses, 0, set.offset(k, roomSet) + r.delay) = sign * r.gain;
        const MdlInterleavedBuffer* buffer = nullptr;
        int offset = -1;
        set.impulseResponseAB(buffer, offset, roomSet);
        ASSERT_EQ(buffer, set.responseBuffer());
        EXPECT_EQ(at(buffer, 0, offset + aToB.delay), sign * aToB.gain);
        set.impulseResponseBA(buffer, offset, roomSet);
        ASSERT_EQ(buffer, set.responseBuffer());
        EXPECT_EQ(at(buffer, 0, offset + bToA.delay), sign * bToA.gain);
    }

    QMsCrosscoupledFilter stage(Block);
    MdlCrossCoupledFIR_Filter* made = nullptr;
    for (bool roomSet : {false, true}) {
        SCOPED_TRACE(roomSet ? "taken in place" : "made for the set");
        // The first pass builds the stage for the plain set; the second loads the room-EQ set,
        // which has the same shape, in place.
        ASSERT_TRUE(set.initialiseFilter(&stage, Block, roomSet));
        if (roomSet) {
            EXPECT_EQ(stage.crossFilter(), made);
        }
        made = stage.crossFilter();
        const double sign = roomSet ? -1.0 : 1.0;
        const struct {
            int input;
            Response toA, toB;
        } paths[] = {{0, aToA, aToB}, {1, bToA, bToB}};
        for (const auto& p : paths) {
            SCOPED_TRACE(p.input);
            const auto out = impulseThrough(stage, 2, Block, p.input);
            for (int i = 0; i < Block; ++i) {
                ASSERT_NEAR(out[0][i], i == p.toA.delay ? sign * p.toA.gain : 0.0, 1e-9) << i;
                ASSERT_NEAR(out[1][i], i == p.toB.delay ? sign * p.toB.gain : 0.0, 1e-9) << i;
            }
        }
    }
}

// ---- air ----

TEST_F(ResponseSet, AirIsDeterminedByTheSeedAndReachesEveryResponse)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto b = record(curveB);
    const auto room = record(roomCurve);
    R dry, wet, again, otherSeed, roomWet;
    // The seed is passed by reference, so the test checks that initialise leaves it alone.
    uint32_t seed = 99;
    ASSERT_TRUE(dry.initialise(N, nullptr, a.get(), b.get(), nullptr, nullptr, seed, 0.0, 0.0, false));
    ASSERT_TRUE(wet.initialise(N, nullptr, a.get(), b.get(), nullptr, nullptr, seed, 0.0, 20.0, false));
    ASSERT_TRUE(again.initialise(N, nullptr, a.get(), b.get(), nullptr, nullptr, seed, 0.0, 20.0, false));
    EXPECT_EQ(seed, 99u);   // read, never changed
    uint32_t seed2 = 100;
    ASSERT_TRUE(otherSeed.initialise(N, nullptr, a.get(), b.get(), nullptr, nullptr, seed2, 0.0, 20.0, false));
    ASSERT_TRUE(roomWet.initialise(N, room.get(), a.get(), b.get(), nullptr, nullptr, seed, 0.0, 20.0, false));

    EXPECT_TRUE(wet.crossCoupled);
    bool differsFromDry = false, differsFromOtherSeed = false;
    // The same seed and air must give identical samples, while no air or another seed must change
    // at least one sample.
    for (int i = 0; i < 8 * N; ++i) {
        ASSERT_EQ(at(wet.responseBuffer(), 0, i), at(again.responseBuffer(), 0, i)) << i;
        differsFromDry |= at(wet.responseBuffer(), 0, i) != at(dry.responseBuffer(), 0, i);
        differsFromOtherSeed |= at(wet.responseBuffer(), 0, i) != at(otherSeed.responseBuffer(), 0, i);
    }
    EXPECT_TRUE(differsFromDry);
    EXPECT_TRUE(differsFromOtherSeed);
    // Every response carries air, the cross ones included; without a room
    // curve the room-EQ set is the plain set.
    for (R::Response k : {R::ResponseAToA, R::ResponseBToB, R::ResponseAToB, R::ResponseBToA}) {
        EXPECT_GT(peak(wet, wet.offset(k, false)), 1e-4) << k;
        for (int i = 0; i < N; ++i)
            ASSERT_EQ(at(wet.responseBuffer(), 0, wet.offset(k, false) + i),
                      at(wet.responseBuffer(), 0, wet.offset(k, true) + i));
    }
    // With a room curve the room-EQ set gets the same air over its own curve:
    // the air keeps the magnitude ratio of the two sets.
    const std::vector<double> plainA = qmsresponse::magnitudes(roomWet.responseBuffer(), 0, N);
    const std::vector<double> roomA = qmsresponse::magnitudes(roomWet.responseBuffer(), 4 * N, N);
    const double df = Rate / N;
    // Bins 100 to 750 are about 2.2 kHz to 16 kHz; the air shapes both sets alike, so their ratio
    // follows the room spline within 0.5 dB.
    for (int k = 100; k < 800; k += 50)
        EXPECT_NEAR(qmsresponse::dB(roomA[k] / plainA[k]), qmsresponse::dB(splineGain(room.get(), k * df)), 0.5)
            << k;
}

// The process design designs the four sets of a filter at once on the
// worker pool: sets designed side by side equal the same sets designed one
// after another.
TEST_F(ResponseSet, SetsDesignedAtTheSameTimeEqualSetsDesignedInTurn)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto b = record(curveB);
    const auto room = record(roomCurve);
    const struct {
        const QMaSpectrumRecord* room;
        double air;
        bool minimumPhase;
    } variants[] = {{nullptr, 0.0, false}, {room.get(), 0.0, true}, {nullptr, 10.0, true}, {room.get(), 10.0, false}};
    R inTurn[4], atOnce[4];
    for (int v = 0; v < 4; ++v) {
        // Every design starts from a fresh seed of 5, the same value the threaded designs use.
        uint32_t seed = 5;
        ASSERT_TRUE(inTurn[v].initialise(N, variants[v].room, a.get(), b.get(), nullptr, nullptr, seed, 0.0,
                                         variants[v].air, variants[v].minimumPhase));
    }
    // Each thread writes only its own element, which is read after join.
    bool designed[4] = {};
    std::vector<std::thread> threads;
    for (int v = 0; v < 4; ++v) {
        threads.emplace_back([&, v] {
            uint32_t seed = 5;
            designed[v] = atOnce[v].initialise(N, variants[v].room, a.get(), b.get(), nullptr, nullptr, seed, 0.0,
                                               variants[v].air, variants[v].minimumPhase);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(designed[v]);
        for (int i = 0; i < 8 * N; ++i)
            ASSERT_EQ(at(atOnce[v].responseBuffer(), 0, i), at(inTurn[v].responseBuffer(), 0, i)) << i;
    }
}

TEST_F(ResponseSet, AirAtOrBelowZeroLeavesTheDesignAlone)
{
    const auto a = record(curveA);
    // Zero air and negative air both give exactly the dry design.
    for (double air : {0.0, -3.0}) {
        SCOPED_TRACE(air);
        QMsCrosscoupledImpulseResponses dry, none;
        ASSERT_TRUE(dry.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, 0.0, false));
        ASSERT_TRUE(none.initialise(N, nullptr, a.get(), a.get(), nullptr, nullptr, seed_, 0.0, air, false));
        for (int i = 0; i < 8 * N; ++i)
            ASSERT_EQ(at(none.responseBuffer(), 0, i), at(dry.responseBuffer(), 0, i)) << i;
    }
}

// addAir takes the places of A, B, BA and AB in that order. The air of
// output A (a1, then c) acts on A and BA together, that of output B on B and
// AB: an impulse in one response reaches its partner on the same output and
// never (beyond rounding) the other output's pair. And it is the air the
// set's own design adds.
TEST_F(ResponseSet, AddAirTakesThroughAThenThroughBThenBToAThenAToB)
{
    const int offsetA = 0, offsetB = N, offsetBA = 3 * N, offsetAB = 2 * N;
    auto responses = qmsresponse::buffer(1, 8 * N);
    auto magnitudes = qmsresponse::buffer(1, 2 * N + 4);
    // The work buffer for air has two channels of 2 N samples, unlike the one-channel, 2 N + 4
    // sample buffer used by createFilter.
    auto work = qmsresponse::buffer(2, 2 * N);
    auto energy = [&](int offset) {
        double e = 0.0;
        for (int i = 0; i < N; ++i)
            e += at(responses.get(), 0, offset + i) * at(responses.get(), 0, offset + i);
        return e;
    };
    QMsCrosscoupledImpulseResponses set;
    set.length = N;
    const struct {
        const char* name;
        int place, partner, others[2];
    } cases[] = {{"A", offsetA, offsetBA, {offsetB, offsetAB}},
                 {"B", offsetB, offsetAB, {offsetA, offsetBA}},
                 {"BA", offsetBA, offsetA, {offsetB, offsetAB}},
                 {"AB", offsetAB, offsetB, {offsetA, offsetBA}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        responses->reset();
        // A unit impulse at the start of one response is the only non-zero sample in all eight.
        at(responses.get(), 0, c.place) = 1.0;
        ASSERT_TRUE(set.addAir(responses.get(), offsetA, offsetB, offsetBA, offsetAB, magnitudes.get(), work.get(),
                               Rate, 20.0, false, seed_));
        EXPECT_GT(energy(c.place), 0.5);
        EXPECT_GT(energy(c.partner), 1e-6);
        // The partner gets some of the air, but less than half the energy left in the response
        // that held the impulse.
        EXPECT_LT(energy(c.partner), 0.5 * energy(c.place));
        for (int other : c.others)
            EXPECT_LT(energy(other), 1e-20) << other;   // rounding of the packed transform only
    }

    // Four distinct responses (A and B curves, mid and side) take, through
    // this call, the air that designing with air gives them.
    const auto a = record(curveA);
    const auto b = record(curveB);
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    QMsCrosscoupledImpulseResponses dry, wet;
    ASSERT_TRUE(dry.initialise(N, nullptr, a.get(), b.get(), mid.get(), side.get(), seed_, 0.0, 0.0, false));
    ASSERT_TRUE(wet.initialise(N, nullptr, a.get(), b.get(), mid.get(), side.get(), seed_, 0.0, 20.0, false));
    // A copy of the dry design, given air with the same seed, must equal the design made with air
    // bit for bit.
    for (int i = 0; i < 8 * N; ++i)
        at(responses.get(), 0, i) = at(dry.responseBuffer(), 0, i);
    ASSERT_TRUE(set.addAir(responses.get(), offsetA, offsetB, offsetBA, offsetAB, magnitudes.get(), work.get(), Rate,
                           20.0, false, seed_));
    for (int i = 0; i < 8 * N; ++i)
        ASSERT_EQ(at(responses.get(), 0, i), at(wet.responseBuffer(), 0, i)) << i;
    set.length = 0;
}

// ---- the through and cross designs that modulate the magnitudes ----

namespace {

// Holds the design splines of the A, B, mid and side records, in that order.
struct Splines {
    std::unique_ptr<OsiCubicSplineInterpolator> a, b, mid, side;
};

} // namespace

TEST_F(ResponseSet, ThroughAndCrossDesignsWithoutAirEqualTheCurveDesign)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto b = record(curveB);
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    R reference;
    // The reference has -1 dB gain and no air, so the through and cross designs below use no
    // modulation and 0 air.
    ASSERT_TRUE(reference.initialise(N, nullptr, a.get(), b.get(), mid.get(), side.get(), seed_, -1.0, 0.0, false));

    const Splines s{a->createSpline(1, nullptr), b->createSpline(1, nullptr), mid->createSpline(1, nullptr),
                    side->createSpline(1, nullptr)};
    auto responses = qmsresponse::buffer(1, 8 * N);
    auto magnitudes = qmsresponse::buffer(1, 2 * N + 4);
    R set;
    set.length = N;
    uint32_t seed = seed_;
    // The through design fills A at 0 and B at N, and the cross design fills B to A at 3 N and A
    // to B at 2 N; both share one seed, and both fill their room-EQ twins 4 N later.
    ASSERT_TRUE(set.createThroughFilter(responses.get(), 0, N, magnitudes.get(), Rate, -1.0, false, 0.0, seed,
                                       s.a.get(), s.b.get(), s.mid.get(), s.side.get(), nullptr));
    ASSERT_TRUE(set.createCrossFilter(responses.get(), 3 * N, 2 * N, magnitudes.get(), Rate, -1.0, false, 0.0, seed,
                                     s.a.get(), s.b.get(), s.mid.get(), s.side.get(), nullptr));
    // The tolerance is relative to the peak of the reference's plain A response.
    const double scale = peak(reference, 0);
    for (int i = 0; i < 8 * N; ++i)
        ASSERT_NEAR(at(responses.get(), 0, i), at(reference.responseBuffer(), 0, i), 1e-12 * scale) << i;
    set.length = 0;
}

TEST_F(ResponseSet, ModulatedDesignsAdvanceTheSeed)
{
    using R = QMsCrosscoupledImpulseResponses;
    const auto a = record(curveA);
    const auto mid = record(midCurve);
    const auto side = record(sideCurve);
    const Splines s{a->createSpline(1, nullptr), a->createSpline(1, nullptr), mid->createSpline(1, nullptr),
                    side->createSpline(1, nullptr)};
    auto first = qmsresponse::buffer(1, 8 * N);
    auto second = qmsresponse::buffer(1, 8 * N);
    auto third = qmsresponse::buffer(1, 8 * N);
    auto magnitudes = qmsresponse::buffer(1, 2 * N + 4);
    R set;
    set.length = N;
    for (bool through : {false, true}) {
        SCOPED_TRACE(through ? "through" : "cross");
        auto design = [&](MdlInterleavedBuffer* out, uint32_t& seed) {
            // Modulation is on with air 30, so each call draws from the seed and moves it on.
            return through ? set.createThroughFilter(out, 0, N, magnitudes.get(), Rate, 0.0, true, 30.0, seed,
                                                     s.a.get(), s.b.get(), s.mid.get(), s.side.get(), nullptr)
                           : set.createCrossFilter(out, 3 * N, 2 * N, magnitudes.get(), Rate, 0.0, true, 30.0, seed,
                                                   s.a.get(), s.b.get(), s.mid.get(), s.side.get(), nullptr);
        };
        uint32_t seed = 7;
        // The first call must change the seed, a second call from the changed seed must give other
        // samples, and restarting at 7 must reproduce the first design exactly.
        ASSERT_TRUE(design(first.get(), seed));
        EXPECT_NE(seed, 7u);
        ASSERT_TRUE(design(second.get(), seed));
        seed = 7;
        ASSERT_TRUE(design(third.get(), seed));
        bool advanced = false;
        for (int i = 0; i < 8 * N; ++i) {
            ASSERT_EQ(at(first.get(), 0, i), at(third.get(), 0, i)) << i;
            advanced |= at(first.get(), 0, i) != at(second.get(), 0, i);
        }
        EXPECT_TRUE(advanced);
        // Without a room curve the room-EQ set takes the plain set's pair.
        const int offset1 = through ? 0 : 3 * N;
        for (int i = 0; i < N; ++i)
            ASSERT_EQ(at(first.get(), 0, offset1 + 4 * N + i), at(first.get(), 0, offset1 + i));
    }
    uint32_t seed = 7;
    // A null A spline is refused before the seed is used, so the seed stays at 7.
    EXPECT_FALSE(set.createCrossFilter(first.get(), 0, N, magnitudes.get(), Rate, 0.0, true, 30.0, seed, nullptr,
                                       s.b.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(seed, 7u);
    set.length = 0;
}

// ---- curves of a real filter document ----

TEST_F(ResponseSet, RealisedFilterCurvesOfASessionDesignTheirTargets)
{
    using R = QMsCrosscoupledImpulseResponses;
    qmtest::TempFolder folder;
    qmasession::Session session;
    // The session's document supplies a realised filter whose first four spectrum buffers are
    // taken as left, right, mid and side.
    ASSERT_TRUE(qmasession::createSession(folder.dir(), session));
    QMaFilterRealisationAccessor accessor(session.document->realisationFile());
    ASSERT_TRUE(accessor.index(0, nullptr));
    const QMaAverageSpectrum* filter = accessor.filter();
    ASSERT_NE(filter, nullptr);
    const QMaSpectrumRecord* left = filter->SpectrumBuffers[0];
    const QMaSpectrumRecord* right = filter->SpectrumBuffers[1];
    const QMaSpectrumRecord* mid = filter->SpectrumBuffers[2];
    const QMaSpectrumRecord* side = filter->SpectrumBuffers[3];
    // The session's filter has no air, so the design follows the curves alone and the seed has no
    // effect.
    ASSERT_EQ(accessor.air(), 0.0);
    uint32_t seed = 1;
    for (bool minimumPhase : {false, true}) {
        SCOPED_TRACE(minimumPhase);
        R set;
        // Designs at the class's own DesignLength with the document's gain, in both phases.
        ASSERT_TRUE(set.initialise(R::DesignLength, nullptr, left, right, mid, side, seed, accessor.gain(),
                                   accessor.air(), minimumPhase));
        EXPECT_EQ(set.length, R::DesignLength);
        const double g = gainOf(accessor.gain());
        auto half = [&](double f, double sign) { return (splineGain(mid, f) + sign * splineGain(side, f)) / 2.0; };
        EXPECT_LT(worstDeviation(set, set.offset(R::ResponseAToA, false),
                                 [&](double f) { return g * splineGain(left, f) * half(f, 1.0); }),
                  ToleranceDb);
        // B to B is checked in the room-EQ set, which with no room curve must follow the same
        // target as the plain set.
        EXPECT_LT(worstDeviation(set, set.offset(R::ResponseBToB, true),
                                 [&](double f) { return g * splineGain(right, f) * half(f, 1.0); }),
                  ToleranceDb);
    }
}
