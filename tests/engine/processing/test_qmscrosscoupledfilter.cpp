#include "qmscrosscoupledfilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "qmallocations.h"
#include "qmsresponse_fixture.h"

using qmsresponse::at;
using qmsresponse::buffer;

using qmtest::allocations;

namespace {

constexpr int Block = 256;
constexpr int Length = 512;

// Four responses aToA, bToA, aToB, bToB in one buffer, each a scaled
// impulse at a delay.
struct Responses {
    explicit Responses(const double (&gains)[4], int delay = 0) : buffer(qmsresponse::buffer(1, 4 * Length))
    {
        for (int r = 0; r < 4; ++r)
            at(buffer.get(), 0, r * Length + delay) = gains[r];
    }
    int position(int r) const { return r * Length; }
    dsptest::Held<MdlInterleavedBuffer> buffer;
};

class CrosscoupledStage : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        in_ = buffer(2, Block);
        out_ = buffer(2, Block);
        for (int i = 0; i < Block; ++i) {
            at(in_.get(), 0, i) = std::sin(0.05 * i);
            at(in_.get(), 1, i) = 0.5 * std::cos(0.11 * i);
        }
    }

    // initialise takes aToA, aToB, bToB, bToA.
    bool crossCoupled(QMsCrosscoupledFilter& stage, const Responses& r)
    {
        const MdlInterleavedBuffer* b = r.buffer.get();
        return stage.initialise(Block, Length, b, r.position(0), b, r.position(2), b, r.position(3), b,
                                r.position(1));
    }
    bool straight(QMsCrosscoupledFilter& stage, const Responses& r)
    {
        const MdlInterleavedBuffer* b = r.buffer.get();
        return stage.initialise(Block, Length, b, r.position(0), b, r.position(3));
    }

    double in(int c, int i) const { return at(in_.get(), c, i); }
    double out(int c, int i) const { return at(out_.get(), c, i); }

    dsptest::Held<MdlInterleavedBuffer> in_;
    dsptest::Held<MdlInterleavedBuffer> out_;
};

} // namespace

TEST_F(CrosscoupledStage, AStageNeverInitialisedPassesTheCallersBlockThrough)
{
    QMsCrosscoupledFilter stage(Block);
    EXPECT_FALSE(stage.ready());
    ASSERT_TRUE(stage.process(out_.get(), 1, 0, 0, in_.get(), 0, 1, 0));
    for (int i = 0; i < Block; ++i) {
        ASSERT_EQ(out(1, i), in(0, i));
        ASSERT_EQ(out(0, i), in(1, i));
    }
    // Nothing to copy without buffers or frames, or beyond a buffer.
    EXPECT_FALSE(stage.process(nullptr, 0, 1, 0, in_.get(), 0, 1, 0));
    EXPECT_FALSE(stage.process(out_.get(), 0, 1, 1, in_.get(), 0, 1, 0));
    EXPECT_FALSE(QMsCrosscoupledFilter().process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));
    // A block length the module filter cannot run leaves it passing through.
    Responses r({1.0, 0.0, 0.0, 1.0});
    const MdlInterleavedBuffer* b = r.buffer.get();
    QMsCrosscoupledFilter odd(Block - 1);
    EXPECT_FALSE(odd.initialise(Block - 1, Length, b, r.position(0), b, r.position(3)));
    EXPECT_FALSE(odd.ready());
}

// Output A = aToA * A + bToA * B and output B = aToB * A + bToB * B in
// cross-coupled mode; straight mode keeps aToA and bToB only.
TEST_F(CrosscoupledStage, ModesMixTheChannelsAsTheirResponsesSay)
{
    const struct {
        double gains[4];
        bool cross;
        double aFromA, aFromB, bFromA, bFromB;
    } cases[] = {
        {{1.0, 0.0, 0.0, 1.0}, true, 1.0, 0.0, 0.0, 1.0},
        {{0.5, -1.0, 0.25, 2.0}, true, 0.5, -1.0, 0.25, 2.0},
        {{0.5, -1.0, 0.25, 2.0}, false, 0.5, 0.0, 0.0, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gains[0] << " " << c.cross);
        Responses r(c.gains);
        QMsCrosscoupledFilter stage(Block);
        ASSERT_TRUE(c.cross ? crossCoupled(stage, r) : straight(stage, r));
        EXPECT_EQ(stage.crossCoupled(), c.cross);
        ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));
        for (int i = 0; i < Block; ++i) {
            ASSERT_NEAR(out(0, i), c.aFromA * in(0, i) + c.aFromB * in(1, i), 1e-12) << i;
            ASSERT_NEAR(out(1, i), c.bFromA * in(0, i) + c.bFromB * in(1, i), 1e-12) << i;
        }
    }
}

// The cross-coupled initialise takes A's through response, the one from A
// to B, B's through response and the one from B to A, in that order. Four
// responses of distinct gains and delays, an impulse on one input at a
// time: each response comes out on its own path and nowhere else.
TEST_F(CrosscoupledStage, CrossCoupledInitialiseTakesThroughAThenAToBThenThroughBThenBToA)
{
    struct Response {
        double gain;
        int delay;
    };
    const Response aToA{0.5, 3}, aToB{-0.75, 11}, bToB{1.25, 19}, bToA{2.0, 29};
    auto responses = buffer(1, 4 * Length);
    const Response given[4] = {aToA, aToB, bToB, bToA};   // in the order initialise takes them
    for (int r = 0; r < 4; ++r)
        at(responses.get(), 0, r * Length + given[r].delay) = given[r].gain;
    const MdlInterleavedBuffer* b = responses.get();

    const struct {
        int input;
        Response toA, toB;
    } cases[] = {{0, aToA, aToB}, {1, bToA, bToB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input == 0 ? "impulse on A" : "impulse on B");
        QMsCrosscoupledFilter stage(Block);
        ASSERT_TRUE(stage.initialise(Block, Length, b, 0, b, Length, b, 2 * Length, b, 3 * Length));
        auto impulse = buffer(2, Block);
        at(impulse.get(), c.input, 0) = 1.0;
        ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, impulse.get(), 0, 1, 0));
        for (int i = 0; i < Block; ++i) {
            ASSERT_NEAR(out(0, i), i == c.toA.delay ? c.toA.gain : 0.0, 1e-12) << i;
            ASSERT_NEAR(out(1, i), i == c.toB.delay ? c.toB.gain : 0.0, 1e-12) << i;
        }
    }
}

TEST_F(CrosscoupledStage, ModeChangesKeepTheOtherModesFiltersAndResetClearsTheHistory)
{
    Responses delayed({1.0, 1.0, 1.0, 1.0}, Block + 10);
    QMsCrosscoupledFilter stage(Block);
    ASSERT_TRUE(crossCoupled(stage, delayed));
    MdlCrossCoupledFIR_Filter* cross = stage.crossFilter();
    ASSERT_TRUE(straight(stage, delayed));
    ASSERT_TRUE(crossCoupled(stage, delayed));
    EXPECT_EQ(stage.crossFilter(), cross);
    EXPECT_NE(stage.straightFilter(), nullptr);

    // The input comes out one block and ten frames later; reset drops it.
    ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));
    stage.reset();
    auto silence = buffer(2, Block);
    ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, silence.get(), 0, 1, 0));
    for (int i = 0; i < Block; ++i)
        ASSERT_EQ(out(0, i), 0.0) << i;
    ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));
    ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, silence.get(), 0, 1, 0));
    EXPECT_NEAR(out(0, 10), in(0, 0) + in(1, 0), 1e-12);
}

// A segment that changes the stage's mode while audio plays: once the stage
// was first made for a block and response length, taking responses in
// either mode allocates nothing, and the stage then filters exactly as one
// made afresh in that mode.
TEST_F(CrosscoupledStage, AChangeOfModeAfterTheFirstInitialiseAllocatesNothing)
{
    Responses first({0.5, 2.0, 0.25, -1.0}, 3);
    Responses second({1.5, -0.5, 0.75, 0.125}, 7);
    QMsCrosscoupledFilter stage(Block);
    const long before = allocations.load();
    ASSERT_TRUE(crossCoupled(stage, first));
    ASSERT_GT(allocations.load(), before) << "the first initialise is seen to allocate";
    ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));

    const struct {
        const char* name;
        bool cross;
        const Responses* responses;
    } segments[] = {{"straight", false, &second}, {"cross-coupled", true, &second}, {"straight", false, &first}};
    for (const auto& segment : segments) {
        SCOPED_TRACE(segment.name);
        const long atChange = allocations.load();
        ASSERT_TRUE(segment.cross ? crossCoupled(stage, *segment.responses) : straight(stage, *segment.responses));
        ASSERT_TRUE(stage.process(out_.get(), 0, 1, 0, in_.get(), 0, 1, 0));
        EXPECT_EQ(allocations.load(), atChange);

        QMsCrosscoupledFilter fresh(Block);
        ASSERT_TRUE(segment.cross ? crossCoupled(fresh, *segment.responses) : straight(fresh, *segment.responses));
        auto expected = buffer(2, Block);
        ASSERT_TRUE(fresh.process(expected.get(), 0, 1, 0, in_.get(), 0, 1, 0));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block; ++i)
                ASSERT_EQ(out(c, i), at(expected.get(), c, i)) << c << " " << i;
    }
}
