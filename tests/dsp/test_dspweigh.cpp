// Frequency weightings and their shared curve cache, with the library's
// units linked into the test program: the classes are created through the
// module's entry point as a host would, and the cache is inspected directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "coheld.h"
#include "dspweigh.h"
#include "modmain.h"

namespace {

// A host's module instance that counts its references.
class CountingInstance : public MdlModuleInstance {
public:
    int32_t lock() override { return ++references; }
    // Answers true only when the count falls below 1, that is once the last hold has gone.
    bool unlock() override { return --references < 1; }
    // destroy does nothing here; the instance lives as a member of the fixture and ends with it.
    void destroy() override {}
    const char* moduleName() const override { return ""; }
    const char* moduleID() const override { return ""; }
    MdlInterface* createOnParent(const char*, int32_t) override { return nullptr; }

    // The host's own hold; creating a weighting raises it to 2, and releasing that weighting
    // brings it back to 1.
    int32_t references = 1;
};

// Curves in the shared list.
int32_t cachedCurves()
{
    // The list may still be null before any curve was ever cached, and that counts as no curves.
    return OsiWeightingFunctionCache::FunctionList ? OsiWeightingFunctionCache::FunctionList->count() : 0;
}

// Level in dB of a power factor.
double decibels(double power)
{
    // Weights are power factors, hence ten times the logarithm: the A weight 0.98876 at 1 kHz
    // gives about -0.049 dB.
    return 10.0 * std::log10(power);
}

class Weighting : public ::testing::Test {
protected:
    // MdlCreateClass makes nothing until an instance is registered, so each test registers its own
    // host first.
    void SetUp() override { MdlRegisterModuleInstance(&host); }
    // Unregistering keeps the pointer to this fixture's member from outliving it.
    void TearDown() override { MdlRegisterModuleInstance(nullptr); }

    static MdlGenericWeighting* create(const char* identifier)
    {
        // Every identifier passed here names a weighting class, which the cast relies on; version
        // 1 is the one asked for.
        return static_cast<MdlGenericWeighting*>(MdlCreateClass(identifier, 1));
    }

    CountingInstance host;
};

// One weighting class: its identifier, the name it reports, and the type it reports once
// initialised.
struct ClassCase {
    const char* identifier;
    const char* className;
    MdlWeightingFunctionType type;
};

const ClassCase Classes[] = {
    {MdlNull_WeightingClassId, "MdlNull_Weighting", MdlWeightingNull},
    {MdlA_WeightingClassId, "MdlA_Weighting", MdlWeightingA},
    {MdlB_WeightingClassId, "MdlB_Weighting", MdlWeightingB},
    {MdlC_WeightingClassId, "MdlC_Weighting", MdlWeightingC},
    {MdlF_WeightingClassId, "MdlF_Weighting", MdlWeightingF},
};

TEST_F(Weighting, EachClassAnswersItsNamesAndIsNeutralWithoutACurve)
{
    for (const ClassCase& c : Classes) {
        MdlGenericWeighting* weighting = create(c.identifier);
        ASSERT_NE(weighting, nullptr) << c.className;
        // The new object holds the host instance, one reference above the host's own.
        EXPECT_EQ(host.references, 2) << c.className;
        EXPECT_STREQ(weighting->className(), c.className);
        EXPECT_EQ(weighting->classVersion(), 1);
        EXPECT_TRUE(weighting->hasClassNameAndVersion(c.className, 1));
        // The base class name is accepted too, at the same version only.
        EXPECT_TRUE(weighting->hasClassNameAndVersion("MdlGenericWeighting", 1));
        EXPECT_FALSE(weighting->hasClassNameAndVersion(c.className, 2));
        EXPECT_FALSE(weighting->hasClassNameAndVersion("MdlWindowFunction", 1));

        // A fresh weighting has no curve: it reports the null type, base frequency 1, no samples
        // and weight 1 for any bin.
        EXPECT_EQ(weighting->type(), MdlWeightingNull);
        EXPECT_EQ(weighting->baseFrequency(), 1.0);
        EXPECT_EQ(weighting->numberOfSamples(), 0);
        EXPECT_EQ(weighting->weight(5), 1.0);

        // The arguments are the bin spacing in Hz and the number of bins; the class's own type is
        // reported only from here on.
        ASSERT_TRUE(weighting->initialise(1000.0, 4)) << c.className;
        EXPECT_EQ(weighting->type(), c.type);
        EXPECT_EQ(weighting->baseFrequency(), 1000.0);
        EXPECT_EQ(weighting->numberOfSamples(), 4);
        // The last reference goes, and with it the weighting's hold on the host.
        OsiReleaseCounted(weighting);
        EXPECT_EQ(host.references, 1) << c.className;
    }
}

struct ValueCase {
    const char* name;
    const char* identifier;
    double spacing;  // Hz per bin
    int32_t bin;
    double weight;   // power factor
    double tolerance;
};

// Each case asks for bin `bin` at `spacing` Hz per bin, so the frequency is their product: "B at
// 1570 Hz" is bin 2 at 785 Hz. A tolerance of 0 demands exactly 1.0. B is exactly 1 from 710 Hz to
// 1570 Hz inclusive, and C from 170 Hz to 1600 Hz. A hundredth of a hertz outside that span
// already falls below 1. F grows with frequency and reaches 2.5 at 2.5 kHz.
TEST_F(Weighting, CurvesTakeThePolynomialLevels)
{
    const ValueCase cases[] = {
        {"A at 1 kHz", MdlA_WeightingClassId, 1000.0, 1, 0.98876, 1e-5},
        {"B at 1 kHz", MdlB_WeightingClassId, 1000.0, 1, 1.0, 0.0},
        {"C at 1 kHz", MdlC_WeightingClassId, 1000.0, 1, 1.0, 0.0},
        {"F at 1 kHz", MdlF_WeightingClassId, 1000.0, 1, 1.0, 0.0},
        {"Null at 1 kHz", MdlNull_WeightingClassId, 1000.0, 1, 1.0, 0.0},
        {"B at 100 Hz", MdlB_WeightingClassId, 100.0, 1, 0.27779, 1e-5},
        {"C at 100 Hz", MdlC_WeightingClassId, 100.0, 1, 0.92157, 1e-5},
        {"B at 710 Hz", MdlB_WeightingClassId, 710.0, 1, 1.0, 0.0},
        {"B at 1570 Hz", MdlB_WeightingClassId, 785.0, 2, 1.0, 0.0},
        {"B just above 1570 Hz", MdlB_WeightingClassId, 1570.01, 1, 0.99902, 1e-5},
        {"C at 170 Hz", MdlC_WeightingClassId, 170.0, 1, 1.0, 0.0},
        {"C at 1600 Hz", MdlC_WeightingClassId, 800.0, 2, 1.0, 0.0},
        {"C just below 170 Hz", MdlC_WeightingClassId, 169.99, 1, 0.99979, 1e-5},
        {"F at 2.5 kHz", MdlF_WeightingClassId, 500.0, 5, 2.5, 1e-15},
    };
    for (const ValueCase& c : cases) {
        MdlGenericWeighting* weighting = create(c.identifier);
        // Eight bins cover the highest bin asked for, which is 5.
        ASSERT_TRUE(weighting->initialise(c.spacing, 8)) << c.name;
        EXPECT_NEAR(weighting->weight(c.bin), c.weight, c.tolerance) << c.name;
        OsiReleaseCounted(weighting);
    }

    // In decibels, as the curves are usually quoted.
    OsiA_Weighting a(1000.0, 2);
    // Constructing with a spacing and a size initialises at once, with no separate initialise
    // call.
    OsiB_Weighting b(100.0, 2);
    OsiC_Weighting cw(100.0, 2);
    EXPECT_NEAR(decibels(a.weight(1)), -0.049, 0.001);
    // B at 100 Hz is 0.27779, about -5.563 dB.
    EXPECT_NEAR(decibels(b.weight(1)), -5.563, 0.001);
    EXPECT_NEAR(decibels(cw.weight(1)), -0.355, 0.001);
}

// A, B and C repeat bin one's weight in bin zero. F weighs bin zero with 0 and every other bin
// with its frequency over 1000, so bin 15 at 43 Hz gives 15 × 43 / 1000 = 0.645.
TEST_F(Weighting, BinZeroCopiesBinOneExceptForF)
{
    OsiA_Weighting a(43.0, 16);
    OsiB_Weighting b(43.0, 16);
    OsiC_Weighting c(43.0, 16);
    OsiF_Weighting f(43.0, 16);
    for (const MdlGenericWeighting* w : std::vector<const MdlGenericWeighting*>{&a, &b, &c}) {
        EXPECT_EQ(w->weight(0), w->weight(1)) << w->className();
        // Bins 1 and 2 lie at 43 Hz and 86 Hz, where these three curves still rise.
        EXPECT_LT(w->weight(1), w->weight(2)) << w->className();  // rising at low frequencies
    }
    EXPECT_EQ(f.weight(0), 0.0);
    EXPECT_DOUBLE_EQ(f.weight(15), 15 * 43.0 / 1000.0);
}

TEST_F(Weighting, AFollowsTheStandardCurveWithinTwoTenthsOfADecibel)
{
    // The pole-zero A and C curves of IEC 61672, normalised to 0 dB at 1 kHz.
    auto standardA = [](double f) {
        // Each pole factor is the squared frequency plus a squared corner frequency, so f² is
        // formed once.
        const double f2 = f * f;
        const double r = 12194.0 * 12194.0 * f2 * f2 /
                         ((f2 + 20.6 * 20.6) * std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) *
                          (f2 + 12194.0 * 12194.0));
        return 20.0 * std::log10(r) + 2.0;
    };
    auto standardC = [](double f) {
        const double f2 = f * f;
        const double r = 12194.0 * 12194.0 * f2 / ((f2 + 20.6 * 20.6) * (f2 + 12194.0 * 12194.0));
        return 20.0 * std::log10(r) + 0.06;
    };
    // 2048 steps to 20 kHz give about 9.77 Hz per bin, and 2049 bins reach bin 2048 at exactly 20
    // kHz.
    const double spacing = 20000.0 / 2048;
    OsiA_Weighting a(spacing, 2049);
    OsiC_Weighting c(spacing, 2049);
    // Starting at bin 3, about 29 Hz, leaves out the lowest bins, bin zero among them, since it
    // copies bin one.
    for (int32_t k = 3; k <= 2048; ++k) {
        EXPECT_NEAR(decibels(a.weight(k)), standardA(k * spacing), 0.2) << k * spacing;
        EXPECT_NEAR(decibels(c.weight(k)), standardC(k * spacing), 1.2) << k * spacing;
    }
}

TEST_F(Weighting, RefusesSpacingsAndSizesItCannotFillAndKeepsItsCurve)
{
    OsiA_Weighting a(25.0, 64);
    OsiNull_Weighting null;
    // Refused requests must add no curves; the count taken here is compared after them.
    const int32_t curves = cachedCurves();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // A and Null both refuse zero, negative, NaN and infinite spacings.
    for (double spacing : {0.0, -25.0, nan, infinity}) {
        EXPECT_FALSE(a.initialise(spacing, 64)) << spacing;
        EXPECT_FALSE(null.initialise(spacing, 64)) << spacing;
    }
    // A needs at least two bins, whereas Null accepts a single bin (below) and refuses only zero
    // or fewer.
    for (int32_t size : {1, 0, -5})
        EXPECT_FALSE(a.initialise(25.0, size)) << size;
    EXPECT_FALSE(null.initialise(25.0, 0));
    EXPECT_FALSE(null.initialise(25.0, -1));
    EXPECT_EQ(cachedCurves(), curves);

    // After the refusals, A still has the curve from its constructor, with that size, spacing and
    // type.
    EXPECT_EQ(a.numberOfSamples(), 64);
    EXPECT_EQ(a.baseFrequency(), 25.0);
    EXPECT_EQ(a.type(), MdlWeightingA);
    // Bins outside the curve answer the neutral weight.
    EXPECT_EQ(a.weight(-1), 1.0);
    EXPECT_EQ(a.weight(64), 1.0);

    EXPECT_TRUE(null.initialise(25.0, 1));
    EXPECT_EQ(null.weight(0), 1.0);
    // A null target is refused.
    EXPECT_FALSE(a.synthesize(nullptr));
}

// Curves are cached by kind, spacing and size, and equal requests attach to one entry.
TEST_F(Weighting, EqualRequestsShareOneCurve)
{
    const double spacing = 31.25;
    const int32_t curves = cachedCurves();
    OsiA_Weighting first(spacing, 512);
    OsiA_Weighting second;
    ASSERT_TRUE(second.initialise(spacing, 512));
    // The constructor and the later initialise together add exactly one curve.
    EXPECT_EQ(cachedCurves(), curves + 1);

    // The cache hands out that one curve; a copy shares it and holds the
    // module instance of its own.
    {
        // A probe made straight from the cache, with a null first argument, finds the cached A
        // curve.
        const OsiWeightingFunctionCache probe(nullptr, MdlWeightingA, spacing, 512);
        ASSERT_NE(probe.function(), nullptr);
        // Its values are the very numbers the weighting answers.
        EXPECT_EQ(probe.function()->values()[100], first.weight(100));
        // Instance is one higher while the probe lives and drops back when the probe is destroyed.
        EXPECT_EQ(OsiWeightingFunctionCache::Instance, 2);
    }
    EXPECT_EQ(OsiWeightingFunctionCache::Instance, 1);
    const int32_t references = host.references;
    {
        // The copy shares the curve but takes its own hold on the host instance, and gives it back
        // at the end of the scope.
        const OsiA_Weighting copy(first);
        EXPECT_EQ(host.references, references + 1);
        EXPECT_EQ(copy.numberOfSamples(), 512);
        EXPECT_EQ(copy.weight(100), first.weight(100));
    }
    EXPECT_EQ(host.references, references);

    // Another spacing by one bit, another size or another kind: new curves.
    OsiA_Weighting nearby(std::nextafter(spacing, 100.0), 512);
    OsiA_Weighting longer(spacing, 513);
    OsiC_Weighting other(spacing, 512);
    // nearby, longer and other add three curves to the one that first and second share.
    EXPECT_EQ(cachedCurves(), curves + 4);
    // Re-initialising attaches another curve; the old one stays cached.
    ASSERT_TRUE(first.initialise(spacing, 513));
    EXPECT_EQ(first.numberOfSamples(), 513);
    EXPECT_EQ(cachedCurves(), curves + 4);
}

// Four threads each build the same B curve 200 times, and the cache must end with a single new
// entry.
TEST_F(Weighting, ThreadsInitialisingAlikeMakeOneCurve)
{
    const int32_t curves = cachedCurves();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                OsiB_Weighting b(12.5, 256);
                // A size of 256 shows that the construction got a curve.
                if (b.numberOfSamples() != 256)
                    ADD_FAILURE() << "no curve attached";
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(cachedCurves(), curves + 1);
}

// flush empties the cache only when no weighting is alive, and answers whether it did.
TEST_F(Weighting, FlushWaitsUntilNoWeightingLives)
{
    {
        OsiF_Weighting f(10.0, 8);
        ASSERT_GT(cachedCurves(), 0);
        // f still holds its curve, so flush refuses and nothing is dropped.
        EXPECT_FALSE(OsiWeightingFunctionCache::flush());
        EXPECT_GT(cachedCurves(), 0);
        // F's weight is frequency over 1000: bin 7 at 10 Hz per bin is 70 Hz, giving 0.07,
        // compared exactly.
        EXPECT_EQ(f.weight(7), 0.07);
    }
    // With f gone, flush succeeds and the cache is empty.
    EXPECT_TRUE(OsiWeightingFunctionCache::flush());
    EXPECT_EQ(cachedCurves(), 0);
    // The list object itself survives a flush; only its entries go.
    ASSERT_NE(OsiWeightingFunctionCache::FunctionList, nullptr);

    // The list serves new curves afterwards.
    OsiF_Weighting f(10.0, 8);
    // A curve built after the flush lands in that same list.
    EXPECT_EQ(f.numberOfSamples(), 8);
    EXPECT_EQ(cachedCurves(), 1);
}

} // namespace
