// Window functions as a host sees them: the four fixed shapes and the custom
// window, created through the staged module by identifier and version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dsptesthost.h"
#include "mdldsp.h"

namespace {

using dsptest::create;
using dsptest::Held;

// One fixed window class: its identifier, the names and type it reports, and the closed-form mean
// and mean square of its shape.
struct WindowCase {
    const char* identifier;
    const char* className;
    const char* windowName;
    int32_t type;
    // Mean and mean square of the periodic shape for large N.
    double mean;
    // For the cosine windows, each cosine term adds half its squared coefficient to the square of
    // the constant term, e.g. Hamming 0.54² + 0.46²/2.
    double meanSquare;
};

// Bartlett's triangle has mean 1/2 and mean square 1/3; Hanning has 0.5² + 0.5²/2 = 0.375.
const WindowCase FixedWindows[] = {
    {MdlBartlettWindowClassId, "MdlBartlettWindow", "Bartlett", MdlWindowBartlett, 0.5, 1.0 / 3.0},
    {MdlBlackmanWindowClassId, "MdlBlackmanWindow", "Blackman", MdlWindowBlackman, 0.42,
     0.42 * 0.42 + 0.5 * 0.5 / 2 + 0.08 * 0.08 / 2},
    {MdlHammingWindowClassId, "MdlHammingWindow", "Hamming", MdlWindowHamming, 0.54, 0.54 * 0.54 + 0.46 * 0.46 / 2},
    {MdlHanningWindowClassId, "MdlHanningWindow", "Hanning", MdlWindowHanning, 0.5, 0.375},
};

// Lets gtest print a case by its window name in failure messages.
void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.windowName;
}

class FixedWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FixedWindow, AnswersItsNamesAndStartsWithoutATable)
{
    const WindowCase c = GetParam();
    // Created through the module by identifier, at version 1.
    Held<MdlWindowFunction> window = create<MdlWindowFunction>(c.identifier, 1);
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(window->className(), c.className);
    EXPECT_STREQ(window->windowName(), c.windowName);
    EXPECT_EQ(window->type(), c.type);
    EXPECT_TRUE(window->hasClassNameAndVersion(c.className, 1));
    EXPECT_TRUE(window->hasClassNameAndVersion("MdlWindowFunction", 1));
    EXPECT_FALSE(window->hasClassNameAndVersion(c.className, 2));
    EXPECT_FALSE(window->hasClassNameAndVersion("MdlCustomWindow", 1));

    // Before any initialise there is no table and the order is 0, yet valid(0) is false.
    EXPECT_EQ(window->data(), nullptr);
    EXPECT_EQ(window->order(), 0);
    EXPECT_FALSE(window->valid(0));
}

TEST_P(FixedWindow, MeanAndMeanSquareDescribeTheTable)
{
    const WindowCase c = GetParam();
    Held<MdlWindowFunction> window = create<MdlWindowFunction>(c.identifier, 1);
    // Order 12 asks for 2^12 = 4096 points.
    ASSERT_TRUE(window->initialise(12));
    ASSERT_EQ(window->size(), 4096);
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (int32_t n = 0; n < 4096; ++n) {
        sum += window->data()[n];
        sumOfSquares += window->data()[n] * window->data()[n];
    }
    // mean() and meanSquare() agree with sums taken over the table itself.
    EXPECT_NEAR(window->mean(), sum / 4096, 1e-15);
    EXPECT_NEAR(window->meanSquare(), sumOfSquares / 4096, 1e-15);
    EXPECT_NEAR(window->mean(), c.mean, 1e-9);
    EXPECT_NEAR(window->meanSquare(), c.meanSquare, 1e-7);

    // The same order again recomputes nothing; valid() knows the order.
    const double* table = window->data();
    EXPECT_TRUE(window->initialise(12));
    EXPECT_EQ(window->data(), table);
    EXPECT_TRUE(window->valid(12));
    EXPECT_FALSE(window->valid(11));
    // A negative order is refused and leaves the order-12 table valid.
    EXPECT_FALSE(window->initialise(-1));
    EXPECT_TRUE(window->valid(12));
}

// Names each instance after its window, e.g.
// Shapes/FixedWindow.MeanAndMeanSquareDescribeTheTable/Hanning.
INSTANTIATE_TEST_SUITE_P(Shapes, FixedWindow, ::testing::ValuesIn(FixedWindows),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.windowName; });

TEST(FixedWindowValues, HanningAndBartlettAreThePeriodicShapes)
{
    Held<MdlWindowFunction> hanning = create<MdlWindowFunction>(MdlHanningWindowClassId, 1);
    ASSERT_TRUE(hanning->initialise(3));
    const double c = std::cos(M_PI / 4);
    // Order 3 gives 8 points, point n being (1 − cos(2πn/8)) / 2. c is cos(π/4), the cosine at n =
    // 1, and the peak 1 falls at n = 4 with no repeated end point.
    const double expected[8] = {0, (1 - c) / 2, 0.5, (1 + c) / 2, 1, (1 + c) / 2, 0.5, (1 - c) / 2};
    for (int n = 0; n < 8; ++n)
        EXPECT_NEAR(hanning->data()[n], expected[n], 1e-11) << n;
    EXPECT_NEAR(hanning->mean(), 0.5, 1e-12);
    EXPECT_NEAR(hanning->meanSquare(), 0.375, 1e-12);

    Held<MdlWindowFunction> bartlett = create<MdlWindowFunction>(MdlBartlettWindowClassId, 1);
    ASSERT_TRUE(bartlett->initialise(2));
    // Order 2 gives 4 points of the triangle, rising from 0 to 1 at the middle.
    EXPECT_EQ(std::vector<double>(bartlett->data(), bartlett->data() + 4), (std::vector<double>{0, 0.5, 1, 0.5}));

    // Order 0 builds a table of one point rather than answering without one.
    ASSERT_TRUE(bartlett->initialise(0));
    EXPECT_TRUE(bartlett->valid(0));
    // 2^0 is one point.
    EXPECT_EQ(bartlett->size(), 1);
}

Held<MdlCustomWindow> newCustom()
{
    return create<MdlCustomWindow>(MdlCustomWindowClassId, 1);
}

class CustomWindowFile : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Removes the file that the last writeFile call wrote, if there was one.
        if (!path.empty())
            std::remove(path.c_str());
    }

    // A file of `count` numbers i / count, separated as given.
    const char* writeFile(int count, const char* separator)
    {
        // The process id and the count in the name keep runs apart. Calls with the same count
        // reuse one path and overwrite the file.
        path = ::testing::TempDir() + "window_" + std::to_string(::getpid()) + "_" + std::to_string(count) + ".txt";
        std::ofstream file(path);
        // 17 significant digits let each double be read back exactly.
        file.precision(17);
        for (int i = 0; i < count; ++i)
            file << static_cast<double>(i) / count << (i + 1 < count ? separator : "\n");
        return path.c_str();
    }

    std::string path;
};

TEST_F(CustomWindowFile, NumbersOnePerLineOrSeparatedByCommas)
{
    // A newline, a comma with a space, and a tab with a carriage return are each accepted between
    // numbers.
    for (const char* separator : {"\n", ", ", "\t\r\n"}) {
        Held<MdlCustomWindow> window = newCustom();
        const char* file = writeFile(1024, separator);
        ASSERT_TRUE(window->initialise(file)) << separator;
        // 1024 numbers are 2^10 points, so the order is 10.
        EXPECT_EQ(window->order(), 10);
        EXPECT_STREQ(window->fileName(), file);
        EXPECT_STREQ(window->windowName(), file);
        // Point 512 holds 512 / 1024.
        EXPECT_DOUBLE_EQ(window->data()[512], 0.5);
        // The values i/1024 sum to 1023 · 1024 / 2 / 1024, so their mean over 1024 points is
        // 1023/2048.
        EXPECT_NEAR(window->mean(), 1023.0 / 2048, 1e-12);
    }
}

TEST_F(CustomWindowFile, ACountThatIsNotAPowerOfTwoIsRefused)
{
    Held<MdlCustomWindow> window = newCustom();
    const char* file = writeFile(1000, "\n");
    // 1000 is not a power of two, so the file is refused, though its name is kept and no table is
    // made.
    EXPECT_FALSE(window->initialise(file));
    EXPECT_STREQ(window->fileName(), file);
    EXPECT_EQ(window->data(), nullptr);
    EXPECT_FALSE(window->initialise("/nonexistent/window.txt"));
    // The cast picks the file-name overload.
    EXPECT_FALSE(window->initialise(static_cast<const char*>(nullptr)));
}

TEST(CustomWindow, DecimatesASourceOfHigherOrder)
{
    std::vector<double> values(1024);
    for (int i = 0; i < 1024; ++i)
        values[i] = i;
    Held<MdlCustomWindow> source = newCustom();
    // 1024 values at order 10, named "ramp".
    ASSERT_TRUE(source->initialise(values.data(), 10, "ramp"));
    EXPECT_STREQ(source->windowName(), "ramp");
    EXPECT_TRUE(source->hasClassNameAndVersion("MdlWindowFunction", 1));
    // A window made from values serves only its own order.
    EXPECT_FALSE(source->initialise(9));
    EXPECT_TRUE(source->valid(10));

    Held<MdlCustomWindow> window = newCustom();
    // Order 8 from an order-10 source takes every fourth value, since 1024 / 256 = 4. Point i
    // holds 4i, and the mean is 4 · 255 / 2 = 510.
    ASSERT_TRUE(window->initialise(8, source.get()));
    EXPECT_STREQ(window->windowName(), "ramp");
    ASSERT_EQ(window->size(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(window->data()[i], 4.0 * i) << i;
    EXPECT_DOUBLE_EQ(window->mean(), 4.0 * 255 / 2);

    // An order above the source's is refused, and the order-8 table stays.
    EXPECT_FALSE(window->initialise(11));
    EXPECT_TRUE(window->valid(8));
    // At the source's own order the values come back unchanged.
    ASSERT_TRUE(window->initialise(10));
    EXPECT_EQ(window->data()[3], 3.0);

    // The window holds its source: released by the host, it lives on.
    source.reset();
    ASSERT_TRUE(window->initialise(9));
    EXPECT_EQ(window->data()[3], 6.0);

    // A null source, the window itself as its source, and null values are all refused.
    EXPECT_FALSE(window->initialise(8, nullptr));
    EXPECT_FALSE(window->initialise(8, window.get()));
    EXPECT_FALSE(window->initialise(static_cast<const double*>(nullptr), 3, "none"));
}

} // namespace
