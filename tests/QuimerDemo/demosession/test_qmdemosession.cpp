// The demo session maker: the session it writes is complete, is reused, is
// made again when damaged, and renders through its equaliser: where a
// segment's curve lifts or cuts a band, the rendered band differs from the
// source's by about the curve against a band where the curve is flat.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "qmdemosession.h"
#include "qmsloadmodule.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor.h"
#include "qmsprocessor_fixture.h"
#include "qmswavestream.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

class QMDemoSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QmsLoadModule(QM_STAGE_DIR "/lib/");
        folder_ = new qmtest::TempFolder("qmdemosession");
        session_ = new QMDemoSession(folder_->path("Demo"));
        made_ = session_->make(reason_);
    }
    static void TearDownTestSuite()
    {
        delete session_;
        delete folder_;
    }

    static qmtest::TempFolder* folder_;
    static QMDemoSession* session_;
    static bool made_;
    static std::string reason_;
};

qmtest::TempFolder* QMDemoSessionTest::folder_ = nullptr;
QMDemoSession* QMDemoSessionTest::session_ = nullptr;
bool QMDemoSessionTest::made_ = false;
std::string QMDemoSessionTest::reason_;

// Level (dB) of x between two frames in a narrow band around centre Hz:
// three passes of a two-pole band-pass, so that the strong tones an octave
// away do not leak in.
double bandLevel(std::vector<double> x, std::size_t from, std::size_t to, double centre, double rate)
{
    const double w = 2.0 * std::numbers::pi * centre / rate;
    const double alpha = std::sin(w) / (2.0 * 4.0);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    for (int pass = 0; pass < 3; ++pass) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < to; ++i) {
            const double y = b0 * x[i] + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x[i];
            y2 = y1;
            y1 = y;
            x[i] = y;
        }
    }
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += x[i] * x[i];
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

TEST_F(QMDemoSessionTest, MakesACompleteSessionAndMakesItAgainWhenDamaged)
{
    ASSERT_TRUE(made_) << reason_;
    EXPECT_TRUE(session_->complete());
    EXPECT_TRUE(fs::exists(session_->audio()));
    EXPECT_EQ(fs::path(session_->realisation()).extension(), ".qmfr");

    // An empty folder has no session, nor one whose realisation is missing
    // (a run that was stopped before it was written).
    EXPECT_FALSE(QMDemoSession(folder_->path("Empty")).complete());
    const qmtest::TempFolder other("qmdemosessiondamaged");
    const QMDemoSession damaged(other.path("Demo"));
    std::string reason;
    ASSERT_TRUE(damaged.make(reason)) << reason;
    fs::remove(damaged.realisation());
    EXPECT_FALSE(damaged.complete());
    ASSERT_TRUE(damaged.make(reason)) << reason;
    EXPECT_TRUE(damaged.complete());
}

TEST_F(QMDemoSessionTest, RenderingFollowsEachSegmentsCurve)
{
    ASSERT_TRUE(made_) << reason_;
    const std::string design = folder_->path("demo.qmir");
    {
        qmsdesign::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session_->realisation().c_str()));
        qmsdesign::Ref<QMsProcessDesign> process(new QMsProcessDesign(design.c_str()));
        process->synchronise(file.get(), nullptr, 0, true);
    }
    const std::string rendered = folder_->path("rendered.wav");
    QMsWaveStreamProcessor stream;
    ASSERT_TRUE(stream.open(session_->audio().c_str(), design.c_str(), rendered.c_str(), -1, 0));
    stream.processor()->air = false;
    stream.processor()->compressor = false;
    bool more = true;
    for (int calls = 0; more && calls < 10000; ++calls)
        ASSERT_TRUE(stream.fillBuffer(nullptr, more, nullptr));
    ASSERT_TRUE(stream.close());

    const qmsprocessor::Sound in = qmsprocessor::readSound(session_->audio());
    const qmsprocessor::Sound out = qmsprocessor::readSound(rendered);
    ASSERT_TRUE(in.ok && out.ok);
    ASSERT_EQ(out.frames(), in.frames());

    // Per segment: a band the curve moves and one where it is flat, half a
    // second inside the segment's ends (steps of 0.05 s).
    struct Case {
        int segment;
        double moved, flat; // Hz
    } cases[] = {{0, 60.0, 1000.0}, {1, 5000.0, 1000.0}, {2, 600.0, 3000.0}};
    const double rate = in.rate;
    const int bounds[4] = {0, QMDemoSession::SegmentStarts[0], QMDemoSession::SegmentStarts[1],
                           int(QMDemoSession::Seconds / 0.05)};
    for (const Case& c : cases) {
        const auto from = std::size_t((bounds[c.segment] * 0.05 + 0.5) * rate);
        const auto to = std::size_t((bounds[c.segment + 1] * 0.05 - 0.5) * rate);
        const double expected = QMDemoSession::curve(c.segment, c.moved) - QMDemoSession::curve(c.segment, c.flat);
        ASSERT_GT(std::fabs(expected), 5.0) << "the curve moves the band";
        const auto change = [&](double centre) {
            return bandLevel(out.channels[0], from, to, centre, rate) - bandLevel(in.channels[0], from, to, centre, rate);
        };
        const double measured = change(c.moved) - change(c.flat);
        EXPECT_NEAR(measured, expected, 3.0) << "segment " << c.segment;
    }
}

} // namespace
