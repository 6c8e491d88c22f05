// The delimited numeric text reader: formats, errors, end of file, range and
// saved positions, on small text files written for each test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsptextreader.h"

namespace {

namespace fs = std::filesystem;

class TextInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/textreader_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file holding exactly these bytes.
    std::string file(const std::string& bytes)
    {
        const std::string path = dir_ + "/data" + std::to_string(count_++) + ".txt";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir_;
    int count_ = 0;
};

struct FormatCase {
    const char* name;
    std::string format;
    std::string content;
    std::vector<double> values;
};

TEST_F(TextInputTest, FormatsReadTheirValuesAndFlagTheEndWithTheLast)
{
    const std::string longLine(256, 'x');
    const FormatCase cases[] = {
        {"one per line", "dN", "1.5\n2\n-3e2\n7\n", {1.5, 2.0, -300.0, 7.0}},
        {"last line without newline", "dN", "4\n5", {4.0, 5.0}},
        {"carriage returns", "dN", "1\r\n2\r\n", {1.0, 2.0}},
        {"format wraps at its end", "d,d,dN", "1,2,3\n4,5,6\n", {1, 2, 3, 4, 5, 6}},
        {"fixed width after skipped characters", "xxdddd", "ab1234cd5678\n", {1234.0, 5678.0}},
        {"several spaces are one separator", "d ", "1   2  3\n", {1.0, 2.0, 3.0}},
        {"tabs", "dT", "1\t\t2\t3\n", {1.0, 2.0, 3.0}},
        {"upper-case letters", "D,DN", "8,9\n", {8.0, 9.0}},
        {"skip a column then a line end", " dN", "a 1\nb 2\n", {1.0, 2.0}},
        {"blank lines after the last value", "dN", "3\n\n\n", {3.0}},
        {"blanks after the last value", "d ", "3 4 \n", {3.0, 4.0}},
        {"spaces beyond one piece of the run", "d ", "1" + std::string(300, ' ') + "2\n", {1.0, 2.0}},
        {"a line of exactly one piece is one line", "NdN", longLine + "\n42\n", {42.0}},
        {"a longer line is skipped whole", "NdN", longLine + longLine + "y\n43\n", {43.0}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        OsiTextInput input;
        ASSERT_TRUE(input.open(file(c.content).c_str(), c.format.c_str()));
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_FALSE(input.end());
            EXPECT_DOUBLE_EQ(input.read(), c.values[i]) << "value " << i;
        }
        // The last value comes with the end flag, or the next read finds
        // nothing; either way no further value appears.
        if (!input.end()) {
            EXPECT_EQ(input.read(), 0.0);
        }
        EXPECT_TRUE(input.end());
        EXPECT_FALSE(input.error());
        EXPECT_EQ(input.read(), 0.0);
    }
}

TEST_F(TextInputTest, LongFieldsAreCutToOnePiece)
{
    // A fixed-width run of 300 d's reads 256 characters and leaves the format
    // whole: the walk goes on with the N after the run.
    OsiTextInput fixed;
    const std::string digits = std::string(253, '0') + "123";
    ASSERT_TRUE(fixed.open(file(digits + "\n44\n").c_str(), (std::string(300, 'd') + "NdN").c_str()));
    EXPECT_EQ(fixed.read(), 123.0);
    EXPECT_EQ(fixed.read(), 44.0);
    EXPECT_TRUE(fixed.end());

    // A delimited value text of 300 characters: its first 256 are the value,
    // the rest the next item.
    OsiTextInput delimited;
    ASSERT_TRUE(delimited.open(file("1" + std::string(299, '0') + "\n").c_str(), "dN"));
    EXPECT_DOUBLE_EQ(delimited.read(), 1e255);
    EXPECT_EQ(delimited.read(), 0.0);
    EXPECT_FALSE(delimited.error());
}

TEST_F(TextInputTest, TextThatIsNoNumberStopsTheReaderUntilReset)
{
    OsiTextInput input;
    ASSERT_TRUE(input.open(file("1,x2,3\n").c_str(), "d,d,dN"));
    EXPECT_EQ(input.read(), 1.0);
    EXPECT_EQ(input.read(), 0.0);
    EXPECT_TRUE(input.error());
    EXPECT_STREQ(input.errorMessage().c_str(), "ERROR : Cannot convert data \"x2\"\nat line 1, column 6");
    EXPECT_EQ(input.read(), 0.0);

    ASSERT_TRUE(input.reset());
    EXPECT_FALSE(input.error());
    EXPECT_TRUE(input.errorMessage().empty());
    EXPECT_EQ(input.read(), 1.0);

    // The line counter follows the line ends read.
    OsiTextInput lines;
    ASSERT_TRUE(lines.open(file("1\n2\nabc\n").c_str(), "dN"));
    lines.read();
    lines.read();
    EXPECT_EQ(lines.read(), 0.0);
    EXPECT_STREQ(lines.errorMessage().c_str(), "ERROR : Cannot convert data \"abc\"\nat line 4, column 1");
}

TEST_F(TextInputTest, FilesAndFormatsWithoutValuesEndAtOnce)
{
    struct Case {
        const char* format;
        std::string content;
    } cases[] = {
        {"dN", ""},       // empty file
        {"", "1\n2\n"},    // empty format
        {"xyz", "1\n2\n"}, // characters to skip only
        {"N,", "1\n2\n"},  // delimiters only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\"");
        OsiTextInput input;
        ASSERT_TRUE(input.open(file(c.content).c_str(), c.format));
        EXPECT_EQ(input.range().count(), 0);
        EXPECT_EQ(input.read(), 0.0);
        EXPECT_TRUE(input.end());
        EXPECT_FALSE(input.error());
    }
}

TEST_F(TextInputTest, BinaryFilesEndInAnErrorOrTheEnd)
{
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += char(b);
    const std::string path = file(bytes);
    for (const char* format : {"dN", "d,d ", "xxdddd", "dT", "d"}) {
        SCOPED_TRACE(format);
        OsiTextInput input;
        ASSERT_TRUE(input.open(path.c_str(), format));
        int reads = 0;
        while (!input.end() && !input.error() && reads < 2000) {
            input.read();
            ++reads;
        }
        EXPECT_TRUE(input.end() || input.error());
        input.range();
    }
}

TEST_F(TextInputTest, OpeningRefusesNullArgumentsAndMissingFiles)
{
    OsiTextInput input;
    EXPECT_TRUE(input.end());
    EXPECT_FALSE(input.reset());
    EXPECT_FALSE(input.skipLines(1));
    EXPECT_EQ(input.read(), 0.0);
    EXPECT_EQ(input.range().count(), 0);

    const std::string path = file("1\n");
    EXPECT_FALSE(input.open(nullptr, "dN"));
    EXPECT_FALSE(input.open(path.c_str(), nullptr));
    EXPECT_FALSE(input.open((dir_ + "/missing.txt").c_str(), "dN"));
    EXPECT_TRUE(input.end());

    ASSERT_TRUE(input.open(path.c_str(), "dN"));
    EXPECT_FALSE(input.end());
    EXPECT_EQ(input.read(), 1.0);
    // Another failed open closes the file and sets the end flag.
    EXPECT_FALSE(input.open(nullptr, "dN"));
    EXPECT_TRUE(input.end());
    EXPECT_EQ(input.read(), 0.0);
}

TEST_F(TextInputTest, SkipLinesPassesHeaderLines)
{
    OsiTextInput input;
    ASSERT_TRUE(input.open(file("title\nunits\n5\n6\n").c_str(), "dN"));
    ASSERT_TRUE(input.skipLines(2));
    EXPECT_EQ(input.line(), 3);
    EXPECT_EQ(input.read(), 5.0);
    // Skipping beyond the end stops there at once.
    ASSERT_TRUE(input.skipLines(INT32_MAX));
    EXPECT_EQ(input.read(), 0.0);
    EXPECT_TRUE(input.end());
}

TEST_F(TextInputTest, RangeCountsTheValuesAndRewinds)
{
    OsiTextInput input;
    ASSERT_TRUE(input.open(file("4\n1\n7\n").c_str(), "dN"));
    const OsiTextInputRange range = input.range();
    EXPECT_EQ(range.count(), 3);
    EXPECT_EQ(range.sum(), 12.0);
    EXPECT_EQ(range.maximum(), 7.0);
    EXPECT_EQ(range.minimum(), 1.0);
    EXPECT_EQ(range.mean(), 4.0);
    EXPECT_FALSE(input.end());
    EXPECT_EQ(input.read(), 4.0);

    // Text that is no number ends the range and is not counted.
    OsiTextInput stopped;
    ASSERT_TRUE(stopped.open(file("4 -9 end 100\n").c_str(), "d "));
    const OsiTextInputRange partial = stopped.range();
    EXPECT_EQ(partial.count(), 2);
    EXPECT_EQ(partial.sum(), -5.0);
    EXPECT_EQ(partial.minimum(), -9.0);
    EXPECT_TRUE(stopped.error());
}

TEST(OsiTextInputRange, KeepsExtremesSumAndCount)
{
    const OsiTextInputRange ordered(-7.0, 3.0, 0.0, 0);
    EXPECT_EQ(ordered.maximum(), 3.0);
    EXPECT_EQ(ordered.minimum(), -7.0);
    EXPECT_EQ(ordered.absoluteMaximum(), 7.0);
    EXPECT_EQ(OsiTextInputRange().mean(), 0.0);

    OsiTextInputRange range(2.0, 2.0, 2.0, 1);
    range.addToRange(5.0);
    range.addToRange(-1.0);
    EXPECT_EQ(range.maximum(), 5.0);
    EXPECT_EQ(range.minimum(), -1.0);
    EXPECT_EQ(range.count(), 3);
    EXPECT_EQ(range.mean(), 2.0);
}

TEST_F(TextInputTest, SavedStateReturnsToTheSameValue)
{
    OsiTextInput input;
    ASSERT_TRUE(input.open(file("ab1234cd5678ef9012\n").c_str(), "xxdddd"));
    EXPECT_EQ(input.read(), 1234.0);
    const OsiTextInputState state = input.getState();
    EXPECT_EQ(state.filePosition(), 6);
    EXPECT_EQ(input.read(), 5678.0);
    EXPECT_EQ(input.read(), 9012.0);
    input.setState(state);
    EXPECT_EQ(input.read(), 5678.0);

    // The state also restores the place inside the format.
    OsiTextInput columns;
    ASSERT_TRUE(columns.open(file("1,2,3\n4,5,6\n").c_str(), "d,d,dN"));
    columns.read();
    const OsiTextInputState second = columns.getState();
    EXPECT_EQ(columns.read(), 2.0);
    EXPECT_EQ(columns.read(), 3.0);
    columns.setState(second);
    EXPECT_EQ(columns.read(), 2.0);
    EXPECT_EQ(columns.read(), 3.0);
    EXPECT_EQ(columns.read(), 4.0);

    // A state of another reader brings its file offset (2) but not its
    // format place, which points into text this reader does not hold: the
    // format starts again, skipping "12" and reading "34cd".
    input.setState(second);
    EXPECT_NE(input.getState().formatPosition(), second.formatPosition());
    EXPECT_EQ(input.read(), 34.0);
}

} // namespace
