// Typed file stream: stored sizes and byte orders, size headers, counted
// strings, text lines and dumps, buffers and temporary files.
#include "cofile.h"

#include <gtest/gtest.h>

#include "qmtestfiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using qmtest::Bytes;
using Type = OsiFileStream::OsiDataType;

// Gives each test a fresh temporary folder. SetUp stops a test whose folder could not be made.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    std::string path(const char* name) const { return folder_.path(name); }

    static void put(const std::string& file, const Bytes& bytes) { qmtest::writeBytes(file, bytes); }
    static Bytes get(const std::string& file) { return qmtest::readBytes(file); }
    // Returns the file's bytes as a string, for comparing text output.
    static std::string text(const std::string& file)
    {
        Bytes bytes = get(file);
        return std::string(bytes.begin(), bytes.end());
    }

    // A new-form size header: native sizes with the given slots overridden.
    static Bytes header(bool bigEndian, std::vector<std::pair<int, uint8_t>> sizes = {},
                        bool floatBigEndian = false)
    {
        // Builds the 16-byte header: bytes 0 and 1 mark the new form, byte 2 is the integer
        // big-endian flag, byte 3 is the floating big-endian flag, and bytes 4 to 15 hold one
        // stored size for each type slot. For example, header(true, {{5, 8}}) gives big-endian
        // integers with slot 5 (Long) stored in 8 bytes.
        Bytes bytes(16);
        bytes[0] = 0xFF;
        bytes[1] = 0x01;
        bytes[2] = uint8_t(bigEndian);
        bytes[3] = uint8_t(floatBigEndian);
        for (int i = 0; i < OsiFileStream::TypeSizeSlots; ++i)
            bytes[4 + std::size_t(i)] = OsiFileStream::SizeofNativeType[i];
        for (auto [slot, size] : sizes)
            bytes[4 + std::size_t(slot)] = size;
        return bytes;
    }

    // Gives the stream the flags and table of a size header, the way a
    // reader of a foreign file gets them.
    void adopt(OsiFileStream& stream, const Bytes& sizeHeader)
    {
        // The header goes through a real file because readSizeofHeader is the way a stream takes
        // on a foreign format. The stream keeps that format after the close.
        put(path("header"), sizeHeader);
        ASSERT_TRUE(stream.open(path("header").c_str(), "rb"));
        ASSERT_TRUE(stream.readSizeofHeader());
        stream.close();
    }

    qmtest::TempFolder folder_;
};

// Expects a little-endian host for both integers and floating values, the native size table, and
// start-up code that has set TZ to an empty value.
TEST_F(FileStreamTest, StartUpSetsNativeOrdersAndEmptyTimeZone)
{
    EXPECT_FALSE(OsiFileStream::bigEndianNative());
    EXPECT_FALSE(OsiFileStream::bigEndianFloatingPointNative());
    EXPECT_EQ(Bytes(std::begin(OsiFileStream::SizeofNativeType),
                    std::end(OsiFileStream::SizeofNativeType)),
              (Bytes{1, 2, 2, 4, 4, 4, 4, 4, 8, 16, 8, 4}));
    EXPECT_EQ(OsiTimeZoneReset, 0);
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "");

    OsiFileStream stream;
    // A stream that has read no header starts with the native size table.
    EXPECT_EQ(Bytes(stream.typeSizes(), stream.typeSizes() + 12),
              Bytes(std::begin(OsiFileStream::SizeofNativeType),
                    std::end(OsiFileStream::SizeofNativeType)));
}

TEST_F(FileStreamTest, NativeValuesAndHeaderAreWrittenAsTheyLieInMemory)
{
    // Writes a 4-byte int and an 8-byte long long, then the header. That makes 4 + 8 + 16 = 28
    // bytes.
    OsiFileStream stream(path("native").c_str(), "wb");
    ASSERT_TRUE(stream.isOpen());
    int32_t one = 1;
    int64_t minusTwo = -2;
    EXPECT_TRUE(stream.write(&one, OsiFileStream::Integer));
    EXPECT_TRUE(stream.write(&minusTwo, OsiFileStream::LongLong));
    EXPECT_TRUE(stream.writeSizeofHeader());
    EXPECT_TRUE(stream.close());
    // The long long -2 is FE followed by seven FF bytes in little-endian order.
    const Bytes values = {0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes written = get(path("native"));
    ASSERT_EQ(written.size(), 28u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 12), values);
    // A stream with no foreign header writes the native header, with both flags false and no sizes
    // overridden.
    EXPECT_EQ(Bytes(written.begin() + 12, written.end()), header(false));
}

// One stored value under a foreign size header: the reader converts it to the
// native form, and a writer with the same header produces the same bytes.
struct ConversionCase {
    // Each case gives a label, the foreign integer byte order, the slot sizes it overrides, the
    // data type read, the bytes stored on disk and the value they must read as.
    const char* name;
    bool bigEndian;
    std::vector<std::pair<int, uint8_t>> sizes;
    Type type;
    Bytes stored;
    int64_t value;
};

template <class T>
void checkConversion(OsiFileStream& stream, const ConversionCase& c, const std::string& file)
{
    ASSERT_TRUE(stream.open(file.c_str(), "rb"));
    T value{};
    EXPECT_TRUE(stream.read(&value, c.type)) << c.name;
    EXPECT_EQ(int64_t(value), c.value) << c.name;
    EXPECT_EQ(stream.tell(), int64_t(c.stored.size())) << c.name;
    stream.close();

    ASSERT_TRUE(stream.open(file.c_str(), "wb"));
    T original = T(c.value);
    EXPECT_TRUE(stream.write(&original, c.type)) << c.name;
    stream.close();
}

TEST_F(FileStreamTest, ForeignSizesAndByteOrdersAreConverted)
{
    // Narrow stored values are sign-extended for signed types and zero-extended for unsigned ones.
    // For example, FE FF in 2 bytes reads as -2 for Long but 65534 for UnsignedLong. Big-endian
    // 0,0,1,2 reads as 0x0102 = 258, even when a 4-byte value narrows to a short. 0,0,0,0x80 as a
    // 4-byte long long reads as -2147483648.
    const ConversionCase cases[] = {
        {"long stored in 8 bytes", false, {{5, 8}}, OsiFileStream::Long,
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -2},
        {"long 5 stored in 8 bytes", false, {{5, 8}}, OsiFileStream::Long,
         {0x05, 0, 0, 0, 0, 0, 0, 0}, 5},
        {"long stored in 2 bytes", false, {{5, 2}}, OsiFileStream::Long, {0xFE, 0xFF}, -2},
        {"unsigned long stored in 2 bytes", false, {{6, 2}}, OsiFileStream::UnsignedLong,
         {0xFE, 0xFF}, 65534},
        {"big-endian int", true, {}, OsiFileStream::Integer, {0, 0, 1, 2}, 258},
        {"big-endian long in 8 bytes", true, {{5, 8}}, OsiFileStream::Long,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {"big-endian short in 4 bytes", true, {{1, 4}}, OsiFileStream::Short, {0, 0, 1, 2}, 258},
        {"big-endian long long in 4 bytes", true, {{10, 4}}, OsiFileStream::LongLong,
         {0xFF, 0xFF, 0xFF, 0xFE}, -2},
        {"long long in 4 bytes keeps the sign", false, {{10, 4}}, OsiFileStream::LongLong,
         {0, 0, 0, 0x80}, -2147483648LL},
        {"unsigned int in 2 bytes stays positive", false, {{4, 2}},
         OsiFileStream::UnsignedInteger, {0x00, 0x80}, 32768},
        {"big-endian unsigned short", true, {}, OsiFileStream::UnsignedShort, {0xFF, 0xFE}, 65534},
        {"time value in 8 bytes", false, {{11, 8}}, OsiFileStream::TimeValue,
         {0x10, 0x27, 0, 0, 0, 0, 0, 0}, 10000},
        {"boolean in 4 bytes", false, {{0, 4}}, OsiFileStream::Boolean, {1, 0, 0, 0}, 1},
    };
    for (const ConversionCase& c : cases) {
        OsiFileStream stream;
        adopt(stream, header(c.bigEndian, c.sizes));
        const std::string file = path("value");
        put(file, c.stored);
        // Picks the native C++ type of the data type's native size. Integer and Long take the
        // default branch because both are 4 bytes in the native table.
        switch (c.type) {
        case OsiFileStream::Boolean: checkConversion<bool>(stream, c, file); break;
        case OsiFileStream::Short: checkConversion<int16_t>(stream, c, file); break;
        case OsiFileStream::UnsignedShort: checkConversion<uint16_t>(stream, c, file); break;
        case OsiFileStream::UnsignedInteger:
        case OsiFileStream::UnsignedLong: checkConversion<uint32_t>(stream, c, file); break;
        case OsiFileStream::LongLong: checkConversion<int64_t>(stream, c, file); break;
        default: checkConversion<int32_t>(stream, c, file); break;
        }
        EXPECT_EQ(get(file), c.stored) << c.name;
    }
}

TEST_F(FileStreamTest, ManyResizedValuesAndAShortRead)
{
    // 3000 values cross the stream's internal batches.
    OsiFileStream stream;
    // Longs are stored big-endian in 8 bytes, twice their native width.
    adopt(stream, header(true, {{5, 8}}));
    std::vector<int32_t> values(3000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = int32_t(i * 7919) - 1000000;
    ASSERT_TRUE(stream.open(path("many").c_str(), "w+b"));
    EXPECT_TRUE(stream.write(values.data(), OsiFileStream::Long, int(values.size())));
    // 3000 values of 8 stored bytes each leave the position at 24000.
    EXPECT_EQ(stream.tell(), int64_t(values.size() * 8));
    ASSERT_TRUE(stream.seek(0));
    std::vector<int32_t> back(values.size());
    EXPECT_TRUE(stream.read(back.data(), OsiFileStream::Long, int(back.size())));
    EXPECT_EQ(back, values);

    // Two whole values and half of a third: the two stay, the call fails.
    stream.close();
    Bytes bytes = get(path("many"));
    // 20 bytes hold two whole 8-byte values and half of a third.
    bytes.resize(20);
    put(path("short"), bytes);
    ASSERT_TRUE(stream.open(path("short").c_str(), "rb"));
    std::vector<int32_t> partial(3, 99);
    EXPECT_FALSE(stream.read(partial.data(), OsiFileStream::Long, 3));
    EXPECT_EQ(partial[0], values[0]);
    EXPECT_EQ(partial[1], values[1]);
    EXPECT_EQ(partial[2], 99);
}

TEST_F(FileStreamTest, FloatingValuesSwapButAreNeverResized)
{
    OsiFileStream stream;
    // Only the floating byte order is foreign here: doubles are byte-swapped while integers stay
    // little-endian.
    adopt(stream, header(false, {}, true));
    const double values[2] = {1.0, -2.5e-300};
    ASSERT_TRUE(stream.open(path("double").c_str(), "w+b"));
    EXPECT_TRUE(stream.write(values, OsiFileStream::Double, 2));
    stream.close();
    Bytes bytes = get(path("double"));
    ASSERT_EQ(bytes.size(), 16u);
    // 1.0 as an IEEE double is 3F F0 followed by six zeros when written most significant byte
    // first.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
              (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(stream.open(path("double").c_str(), "rb"));
    double back[2] = {};
    EXPECT_TRUE(stream.read(back, OsiFileStream::Double, 2));
    EXPECT_EQ(back[0], values[0]);
    EXPECT_EQ(back[1], values[1]);
    stream.close();

    // A float stored in 8 bytes: no byte rule makes a float of it.
    adopt(stream, header(false, {{7, 8}}));
    float f = 1.5f;
    ASSERT_TRUE(stream.open(path("float").c_str(), "w+b"));
    // A refused write stores nothing, so the position stays at 0. The refused read leaves the
    // variable unchanged.
    EXPECT_FALSE(stream.write(&f, OsiFileStream::Float));
    EXPECT_EQ(stream.tell(), 0);
    put(path("float"), Bytes(8, 0));
    ASSERT_TRUE(stream.open(path("float").c_str(), "rb"));
    EXPECT_FALSE(stream.read(&f, OsiFileStream::Float));
    EXPECT_EQ(f, 1.5f);
}

TEST_F(FileStreamTest, RawBlocksAreReversedOnlyWhenRead)
{
    OsiFileStream stream;
    adopt(stream, header(true));
    const char blocks[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(stream.open(path("raw").c_str(), "w+b"));
    // Writes two blocks of three bytes. They go to disk unchanged, but each block is reversed when
    // read under a big-endian header, so 1 2 3 4 5 6 reads back as 3 2 1 6 5 4.
    EXPECT_TRUE(stream.write(blocks, OsiFileStream::RawBlock, 2, 3));
    ASSERT_TRUE(stream.seek(0));
    char back[6] = {};
    EXPECT_TRUE(stream.read(back, OsiFileStream::RawBlock, 2, 3));
    stream.close();
    EXPECT_EQ(get(path("raw")), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::string(back, 6), std::string("\3\2\1\6\5\4", 6));
}

TEST_F(FileStreamTest, ArgumentsThatMoveNothing)
{
    OsiFileStream stream(path("args").c_str(), "w+b");
    int32_t value = 0;
    // Null buffers and an out-of-range type fail, while counts of zero or less succeed without
    // moving any data. The position stays at 0 throughout.
    EXPECT_FALSE(stream.write(nullptr, OsiFileStream::Integer));
    EXPECT_FALSE(stream.read(nullptr, OsiFileStream::Integer));
    EXPECT_TRUE(stream.write(&value, OsiFileStream::Integer, 0));
    EXPECT_TRUE(stream.read(&value, OsiFileStream::Integer, -1));
    EXPECT_FALSE(stream.write(&value, OsiFileStream::OsiDataType(15)));
    EXPECT_FALSE(stream.write(static_cast<const char*>(nullptr), true));
    EXPECT_EQ(stream.tell(), 0);
}

TEST_F(FileStreamTest, SizeHeaderForms)
{
    // Old form: flags and 11 sizes; slot 11 becomes 4.
    Bytes old = {1, 0, 1, 4, 4, 8, 8, 8, 8, 4, 8, 12, 8, 0xAA};
    put(path("old"), old);
    OsiFileStream stream(path("old").c_str(), "rb");
    ASSERT_TRUE(stream.readSizeofHeader());
    // The old form is 2 flag bytes and 11 sizes, so reading stops at 13 and the trailing 0xAA
    // stays unread.
    EXPECT_EQ(stream.tell(), 13);
    EXPECT_TRUE(stream.integerBigEndian());
    EXPECT_FALSE(stream.floatingPointBigEndian());
    EXPECT_EQ(Bytes(stream.typeSizes(), stream.typeSizes() + 12),
              (Bytes{1, 4, 4, 8, 8, 8, 8, 4, 8, 12, 8, 4}));

    // New form round trip: the stream writes what it read.
    Bytes foreign = header(true, {{5, 8}, {9, 12}}, true);
    put(path("new"), foreign);
    ASSERT_TRUE(stream.open(path("new").c_str(), "rb"));
    ASSERT_TRUE(stream.readSizeofHeader());
    // The new form takes 16 bytes, and writing it back yields the identical header.
    EXPECT_EQ(stream.tell(), 16);
    ASSERT_TRUE(stream.open(path("copy").c_str(), "wb"));
    EXPECT_TRUE(stream.writeSizeofHeader());
    stream.close();
    EXPECT_EQ(get(path("copy")), foreign);

    // Sizes the conversion cannot hold, and cut headers, leave the table.
    struct Refused {
        const char* name;
        Bytes bytes;
    };
    // Each refused header must leave the table and flags from the last header read, which here is
    // the big-endian foreign header.
    const Refused refused[] = {
        {"size above 128", header(false, {{8, 129}})},
        {"size 0", header(false, {{3, 0}})},
        {"new form cut short", Bytes{0xFF, 0x01, 0, 0, 1, 2}},
        {"old form cut short", Bytes{0, 0, 1, 2, 2}},
        {"empty", Bytes{}},
    };
    for (const Refused& r : refused) {
        put(path("bad"), r.bytes);
        ASSERT_TRUE(stream.open(path("bad").c_str(), "rb"));
        EXPECT_FALSE(stream.readSizeofHeader()) << r.name;
        EXPECT_EQ(Bytes(stream.typeSizes(), stream.typeSizes() + 12),
                  Bytes(foreign.begin() + 4, foreign.end()))
            << r.name;
        EXPECT_TRUE(stream.integerBigEndian()) << r.name;
    }
}

TEST_F(FileStreamTest, CountedStringsAndPlainText)
{
    OsiFileStream stream(path("strings").c_str(), "w+b");
    // A plain char string is written bare with no terminator (3 bytes). A string_ext written
    // uncounted also writes its terminator, which takes the position to 7.
    EXPECT_TRUE(stream.write("abc", false));
    EXPECT_EQ(stream.tell(), 3);
    EXPECT_TRUE(stream.write(string_ext<char>("abc"), false));
    EXPECT_EQ(stream.tell(), 7);
    // A counted string is a 4-byte little-endian count that includes the terminator, then the text
    // and the terminator. So "hello" becomes 6,0,0,0 followed by hello and 0, and "" becomes
    // 1,0,0,0,0.
    EXPECT_TRUE(stream.write("hello", true));
    EXPECT_TRUE(stream.write(string_ext<char>(""), true));
    ASSERT_TRUE(stream.seek(7));
    string_ext<char> text("unchanged");
    EXPECT_TRUE(stream.read(text));
    EXPECT_EQ(text, "hello");
    EXPECT_TRUE(stream.read(text));
    EXPECT_EQ(text, "");
    stream.close();
    EXPECT_EQ(get(path("strings")),
              (Bytes{'a', 'b', 'c', 'a', 'b', 'c', 0, 6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0,
                     1, 0, 0, 0, 0}));
}

TEST_F(FileStreamTest, FileCountsAreBoundedByWhatTheFileHolds)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // A count must fit in what the file still holds and must match the text. Each of these fails,
    // leaves the string as it was, and also fails matchRead.
    const Case cases[] = {
        {"count beyond the end", {0x00, 0x00, 0x10, 0x00, 'a', 'b', 0}},
        {"largest count", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}},
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}},
        {"zero count", {0, 0, 0, 0, 'a', 0}},
        {"count one short of the text", {4, 0, 0, 0, 'a', 'b', 0}},
    };
    for (const Case& c : cases) {
        put(path("count"), c.bytes);
        OsiFileStream stream(path("count").c_str(), "rb");
        string_ext<char> text("kept");
        EXPECT_FALSE(stream.read(text)) << c.name;
        EXPECT_EQ(text, "kept") << c.name;
        ASSERT_TRUE(stream.seek(0));
        EXPECT_FALSE(stream.matchRead(string_ext<char>("ab"))) << c.name;
    }
}

TEST_F(FileStreamTest, CountsFromAPipeFailWhenTheBytesDoNotArrive)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const uint8_t bytes[] = {0x00, 0x00, 0x00, 0x40, 'a', 'b', 'c'};
    ASSERT_EQ(::write(ends[1], bytes, sizeof bytes), ssize_t(sizeof bytes));
    ::close(ends[1]);
    // The pipe is opened by name through the process's descriptor folder, so the stream sees an
    // unseekable file whose size is unknown (-1).
    std::string name = "/proc/self/fd/" + std::to_string(ends[0]);
    OsiFileStream stream(name.c_str(), "rb");
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.size(), -1);
    string_ext<char> text;
    // The count asks for 0x40000000 bytes but only 3 arrive before end of file, so the read must
    // fail.
    EXPECT_FALSE(stream.read(text));
    stream.close();
    ::close(ends[0]);
}

TEST_F(FileStreamTest, MatchReadAcceptsSingleAndDoubleCounts)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool matches;
        int64_t consumed;
    };
    // A count of the text's length plus one, or twice that, is accepted, and the double count
    // reads its padding too. For example, "abc" accepts 4 or 8. Other counts fail after reading
    // only the 4 count bytes. Cases marked -1 leave the position unchecked.
    const Case cases[] = {
        {"count 4", {4, 0, 0, 0, 'a', 'b', 'c', 0}, true, 8},
        {"count 8", {8, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}, true, 12},
        {"count 8, longer text", {8, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}, false, 12},
        {"count 5 reads only the count", {5, 0, 0, 0, 'a', 'b', 'c', 0, 0}, false, 4},
        {"other text", {4, 0, 0, 0, 'a', 'b', 'd', 0}, false, 8},
        {"cut short", {4, 0, 0, 0, 'a', 'b'}, false, -1},
    };
    for (const Case& c : cases) {
        put(path("match"), c.bytes);
        OsiFileStream stream(path("match").c_str(), "rb");
        EXPECT_EQ(stream.matchRead(string_ext<char>("abc")), c.matches) << c.name;
        if (c.consumed >= 0) {
            EXPECT_EQ(stream.tell(), c.consumed) << c.name;
        }
    }
}

TEST_F(FileStreamTest, ReadLineSplitsAtDelimiterRuns)
{
    struct Case {
        const char* name;
        const char* input;
        int max;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"two newlines consumed at once", "ab\n\ncd", 100, {"ab", "cd"}},
        {"empty first line", "\nxy\n", 100, {"", "xy"}},
        {"line longer than max comes in pieces", "abcdefg\n", 3, {"abc", "def", "g"}},
        {"empty input", "", 100, {}},
    };
    for (const Case& c : cases) {
        put(path("lines"), Bytes(c.input, c.input + std::strlen(c.input)));
        OsiFileStream stream(path("lines").c_str(), "rb");
        std::vector<std::string> lines;
        string_ext<char> line;
        // The cap of 10 lines keeps a read that never reports the end from looping forever.
        while (lines.size() < 10 && stream.readLine(line, c.max, '\n'))
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
    }

    put(path("set"), Bytes{'a', 'b', ',', ';', ',', 'c', 'd'});
    OsiFileStream stream(path("set").c_str(), "rb");
    string_ext<char> line;
    string_ext<char> consumed;
    // The optional string receives the whole run of delimiters consumed, here ",;,". The last
    // line, ended by the end of the file, gets an empty run.
    EXPECT_TRUE(stream.readLine(line, 100, ",;", &consumed));
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(consumed, ",;,");
    EXPECT_TRUE(stream.readLine(line, 100, ",;", &consumed));
    EXPECT_EQ(line, "cd");
    EXPECT_EQ(consumed, "");
    EXPECT_FALSE(stream.readLine(line, 100, ",;", &consumed));
    // A maximum length of 0 reads nothing and fails.
    EXPECT_FALSE(stream.readLine(line, 0, '\n'));
}

TEST_F(FileStreamTest, TextOutput)
{
    OsiFileStream stream(path("text").c_str(), "wb");
    // true ends the line with CR LF and false with LF alone.
    EXPECT_TRUE(stream.writeLine(string_ext<char>("one"), true));
    EXPECT_TRUE(stream.writeLine(string_ext<char>("two"), false));
    // printf returns the number of characters written, so "42-x" gives 4.
    EXPECT_EQ(stream.printf("%d-%s", 42, "x"), 4);
    const char data[9] = {0, 1, 2, 3, 4, 5, 6, 7, char(0xAB)};
    // The dump writes the title line, then each byte as two hex digits and a space, with eight
    // bytes to a line, then an empty line. A null title leaves its line empty, and null data or
    // size 0 writes nothing. These calls are all expected to return false, whatever they write.
    EXPECT_FALSE(stream.hexDump(data, 9, "T"));
    EXPECT_FALSE(stream.hexDump(data, 1, nullptr));
    EXPECT_FALSE(stream.hexDump(nullptr, 9, "none"));
    EXPECT_FALSE(stream.hexDump(data, 0, "none"));
    char x = 'x';
    // Writes the character 2500 times.
    EXPECT_TRUE(stream.writeInit(x, 2500));
    stream.close();
    EXPECT_EQ(text(path("text")), "one\r\ntwo\n42-x"
                                  "T\n00 01 02 03 04 05 06 07 \nab \n\n"
                                  "\n00 \n\n"
                                      + std::string(2500, 'x'));
}

TEST_F(FileStreamTest, UserBuffersOfAtLeast1024Bytes)
{
    OsiFileStream stream;
    // Buffers under 1024 bytes are refused.
    EXPECT_FALSE(stream.bufferOfSize(1023));
    EXPECT_TRUE(stream.bufferOfSize(1024));
    // Installed on every later open, and replaceable while open.
    ASSERT_TRUE(stream.open(path("buffered").c_str(), "w+b"));
    std::vector<int32_t> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = int32_t(i);
    EXPECT_TRUE(stream.write(values.data(), OsiFileStream::Integer, 2500));
    // The buffer can be replaced between writes while the file is open, and the values written
    // before and after the switch must read back intact.
    EXPECT_TRUE(stream.bufferOfSize(4096));
    EXPECT_TRUE(stream.write(values.data() + 2500, OsiFileStream::Integer, 2500));
    ASSERT_TRUE(stream.seek(0));
    std::vector<int32_t> back(values.size());
    EXPECT_TRUE(stream.read(back.data(), OsiFileStream::Integer, int(back.size())));
    EXPECT_EQ(back, values);

    // A copy of an open stream is open and reports itself as a standard device, and closing both
    // streams succeeds.
    OsiFileStream copy(stream);
    EXPECT_TRUE(copy.isOpen());
    EXPECT_TRUE(copy.standardDevice());
    EXPECT_TRUE(copy.close());
    EXPECT_TRUE(stream.close());
}

TEST_F(FileStreamTest, OpenRefusesMissingArguments)
{
    OsiFileStream stream;
    EXPECT_FALSE(stream.open(path("x").c_str(), nullptr));
    EXPECT_FALSE(stream.open(nullptr, "wb"));
    EXPECT_FALSE(stream.open("", "wb"));
    EXPECT_FALSE(stream.open(path("missing").c_str(), "rb"));
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.close());
    EXPECT_EQ(stream.path(), "");
    EXPECT_EQ(stream.mode(), "");

    ASSERT_TRUE(stream.open(path("x").c_str(), "wb"));
    EXPECT_EQ(stream.path(), path("x"));
    EXPECT_EQ(stream.mode(), "wb");
    EXPECT_GE(stream.descriptor(), 0);
    // A failed open of a stream that was already open leaves it closed, with an empty path and
    // descriptor -1.
    EXPECT_FALSE(stream.open(path("missing").c_str(), "rb"));
    EXPECT_EQ(stream.path(), "");
    EXPECT_EQ(stream.descriptor(), -1);
}

// stdio keeps only an error flag after a failed write, and its later flush
// and close succeed: the cause is kept from the write itself, after the
// close too, and a new open clears it.
TEST_F(FileStreamTest, TheCauseOfTheFirstFailedWriteOutlivesTheClose)
{
    // Writing to /dev/full fails with ENOSPC on Linux. 64 KiB is written so the data cannot all
    // stay in the stdio buffer.
    OsiFileStream full("/dev/full", "wb");
    ASSERT_TRUE(full.isOpen());
    EXPECT_EQ(full.writeError(), 0);
    const std::vector<uint8_t> bytes(64 * 1024, 7);
    EXPECT_FALSE(full.write(bytes.data(), OsiFileStream::RawBlock, 1, bytes.size()));
    full.close();
    EXPECT_EQ(full.writeError(), ENOSPC);
    ASSERT_TRUE(full.open("/dev/null", "wb"));
    EXPECT_EQ(full.writeError(), 0);
}

TEST_F(FileStreamTest, StandardDevicesStayOpen)
{
    {
        OsiFileStream error(OsiStdError, "w");
        ASSERT_TRUE(error.isOpen());
        EXPECT_TRUE(error.standardDevice());
        EXPECT_EQ(error.path(), "");
    }
    // Descriptor 2 must still be valid after the stream over it was destroyed.
    EXPECT_NE(::fcntl(2, F_GETFD), -1);
    OsiFileStream stream;
    // Only the standard device numbers are accepted, and 3 is not one of them.
    EXPECT_FALSE(stream.open(OsiFileStreamStdDevice(3), "w"));
}

TEST_F(FileStreamTest, TemporaryFilesAreDeletedOnClose)
{
    OsiFileStream stream;
    ASSERT_TRUE(stream.openTemporary("w+b"));
    std::string name = stream.path();
    EXPECT_TRUE(stream.temporary());
    EXPECT_EQ(::access(name.c_str(), F_OK), 0);
    // The file must exist while open and be gone once closed.
    EXPECT_TRUE(stream.write("data", true));
    EXPECT_TRUE(stream.close());
    EXPECT_NE(::access(name.c_str(), F_OK), 0);
}

TEST_F(FileStreamTest, TemporaryFileBesideAPathNeverTakesAnExistingFile)
{
    // The first number rand() will give after this seed names a file that
    // already exists; it must be left alone.
    std::srand(4711);
    std::string taken = path("song") + std::to_string(std::rand()) + ".tmp";
    put(taken, Bytes{'k', 'e', 'e', 'p'});
    std::srand(4711);

    OsiFileStream stream;
    ASSERT_TRUE(stream.openTemporary("w+b", path("song.wav").c_str()));
    std::string name = stream.path();
    EXPECT_NE(name, taken);
    // The name keeps the given path's folder and base name without its extension, adds a number
    // and ends in ".tmp".
    EXPECT_EQ(name.rfind(path("song"), 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_EQ(::access(name.c_str(), F_OK), 0);
    EXPECT_TRUE(stream.close());
    EXPECT_NE(::access(name.c_str(), F_OK), 0);
    EXPECT_EQ(get(taken), (Bytes{'k', 'e', 'e', 'p'}));

    // Temporary files named after a path need that path, and its folder must exist.
    EXPECT_FALSE(stream.openTemporary("w+b", nullptr));
    EXPECT_FALSE(stream.openTemporary("w+b", "/nonexistent-folder/x.wav"));
}

TEST_F(FileStreamTest, FormatOutlivesCloseAndCopies)
{
    OsiFileStream stream;
    // A stream that has read a header keeps the flags and sizes after closing, and a copy takes
    // them over.
    adopt(stream, header(true, {{5, 8}}));
    EXPECT_FALSE(stream.isOpen());
    EXPECT_TRUE(stream.integerBigEndian());
    OsiFileStream copy(stream);
    EXPECT_TRUE(copy.sameFormat(stream));
    EXPECT_FALSE(copy.isOpen());
    EXPECT_EQ(copy.storedSize(OsiFileStream::Long), 8);
    // A fresh stream has the native format, so it differs from the adopted one.
    EXPECT_FALSE(OsiFileStream().sameFormat(stream));
}

// A failed write is told as what happened and where.
TEST(WriteFailureText, SaysWhatHappenedAndWhere)
{
    // Common errors get their own sentences and 0 gets a plain one. Any other error appends the C
    // library's message text, which for EACCES is "Permission denied".
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOSPC, "No space left on the device that holds \"/music/a.qmir\"."},
        {EDQUOT, "The disk quota is used up on the device that holds \"/music/a.qmir\"."},
        {EIO, "The device that holds \"/music/a.qmir\" reported an input/output error."},
        {EROFS, "\"/music/a.qmir\" is on a read-only file system."},
        {0, "\"/music/a.qmir\" could not be written."},
        {EACCES, "\"/music/a.qmir\" could not be written: Permission denied."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OsiWriteFailureText(c.error, "/music/a.qmir"), c.text) << c.error;
}

} // namespace
