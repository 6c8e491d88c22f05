// Structured file container: preamble and completion flag, class records and
// blocks, the old absolute form, fix-ups, block copies, foreign sizes,
// documents that were cut short or damaged, and atomic replacement.
#include "costructuredfile.h"
#include "coiofaults.h"

#include <gtest/gtest.h>

#include "qmtestfiles.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using qmtest::Bytes;
using Stream = OsiFileStream;

// Little-endian building blocks for documents written by hand.
void le(Bytes& out, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}
void counted(Bytes& out, const std::string& text)
{
    le(out, text.size() + 1, 4);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}
void patch(Bytes& out, std::size_t at, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out[at + std::size_t(i)] = uint8_t(value >> (8 * i));
}

class StructuredFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    std::string path(const char* name) const { return folder_.path(name); }

    static void put(const std::string& file, const Bytes& bytes) { qmtest::writeBytes(file, bytes); }
    static Bytes get(const std::string& file) { return qmtest::readBytes(file); }

    // Document A/1 holding record B/2 with the long `value`.
    static bool writeAB(OsiStructuredFile& file, const std::string& name, int32_t value)
    {
        int64_t pos = 0;
        return file.open(name.c_str(), true) && file.beginClass("B", 2, pos)
               && file.stream().write(&value, Stream::Long) && file.endBlock(pos);
    }
    static bool readAB(const std::string& name, int32_t& value)
    {
        OsiStructuredFile file("A", 1);
        int64_t pos = 0;
        if (!file.open(name.c_str(), false))
            return false;
        bool ok = file.beginClass("B", 2, pos) && file.stream().read(&value, Stream::Long);
        return file.endBlock(pos) && ok && file.close();
    }

    // What a replacement of a document through the seam did.
    struct Commit {
        bool opened = false;
        bool committed = false;
        std::vector<OsiIoFaults::Call> calls;
        std::string failure;
    };
    // Replaces target with document A/1 holding record B/2 with the long 2,
    // the seam failing its failAt-th call (and every call after it where
    // lasting).
    static Commit commitB(const std::string& target, int64_t failAt, bool lasting)
    {
        Commit result;
        OsiStructuredFile file("A", 1);
        OsiDocumentReplacement replacement;
        result.opened = replacement.open(file, target.c_str());
        if (!result.opened)
            return result;
        OsiIoFaults::arm(failAt, ENOSPC, lasting);
        int64_t pos = 0;
        const int32_t value = 2;
        const bool written = file.beginClass("B", 2, pos) && file.stream().write(&value, Stream::Long)
                             && file.endBlock(pos);
        result.committed = replacement.commit(file, written);
        result.calls = OsiIoFaults::trace();
        OsiIoFaults::disarm();
        result.failure = replacement.failureText().c_str();
        return result;
    }

    qmtest::TempFolder folder_;
};

TEST_F(StructuredFileTest, SmallDocumentIsByteForByte)
{
    OsiStructuredFile file("A", 1);
    ASSERT_TRUE(writeAB(file, path("ab"), 5));
    ASSERT_TRUE(file.close(true));

    Bytes expected;
    counted(expected, "OsiStructuredFileRelative");
    expected.insert(expected.end(), {0xFF, 0x01, 0, 0});
    expected.insert(expected.end(), std::begin(Stream::SizeofNativeType),
                    std::end(Stream::SizeofNativeType));
    counted(expected, "A");
    le(expected, 1, 4); // version
    le(expected, 1, 4); // completion flag
    ASSERT_EQ(expected.size(), 60u);
    le(expected, 22, 8);
    counted(expected, "B");
    le(expected, 2, 4);
    le(expected, 5, 4);
    EXPECT_EQ(get(path("ab")), expected);
    EXPECT_EQ(expected.size(), 82u);

    int32_t value = 0;
    EXPECT_TRUE(readAB(path("ab"), value));
    EXPECT_EQ(value, 5);
}

TEST_F(StructuredFileTest, OnlyCompletedDocumentsOpen)
{
    {
        OsiStructuredFile file("A", 1);
        ASSERT_TRUE(writeAB(file, path("dropped"), 1));
    }
    OsiStructuredFile file("A", 1);
    ASSERT_TRUE(writeAB(file, path("incomplete"), 1));
    EXPECT_TRUE(file.close(false));
    ASSERT_TRUE(writeAB(file, path("complete"), 1));
    EXPECT_TRUE(file.close(true));
    EXPECT_FALSE(file.close(true));

    int32_t value = 0;
    EXPECT_FALSE(readAB(path("dropped"), value));
    EXPECT_FALSE(readAB(path("incomplete"), value));
    EXPECT_TRUE(readAB(path("complete"), value));
    // Left incomplete: a document of the class whose writer never completed it.
    EXPECT_TRUE(OsiStructuredFile::leftIncomplete("A", 1, path("dropped").c_str()));
    EXPECT_TRUE(OsiStructuredFile::leftIncomplete("A", 1, path("incomplete").c_str()));
    EXPECT_FALSE(OsiStructuredFile::leftIncomplete("A", 1, path("complete").c_str()));
    EXPECT_FALSE(OsiStructuredFile::leftIncomplete("B", 1, path("incomplete").c_str()));
    EXPECT_FALSE(OsiStructuredFile::leftIncomplete("A", 2, path("incomplete").c_str()));
    EXPECT_FALSE(OsiStructuredFile::leftIncomplete("A", 1, path("missing").c_str()));

    // Completed in writing mode only: a document switched to reading before
    // close keeps its 0, and a reader switched to writing rewrites the flag.
    ASSERT_TRUE(writeAB(file, path("switched"), 1));
    file.forReading();
    EXPECT_TRUE(file.close(true));
    EXPECT_FALSE(readAB(path("switched"), value));
    OsiStructuredFile reader("A", 1);
    ASSERT_TRUE(reader.openForUpdate(path("complete").c_str()));
    reader.forWriting();
    EXPECT_TRUE(reader.close(false));
    EXPECT_FALSE(readAB(path("complete"), value));
}

TEST_F(StructuredFileTest, ClassAndVersionMustMatchExactly)
{
    OsiStructuredFile writer("Doc", 3);
    ASSERT_TRUE(writer.open(path("doc").c_str(), true));
    ASSERT_TRUE(writer.close(true));
    struct Case {
        const char* name;
        int version;
        bool opens;
    };
    const Case cases[] = {{"Doc", 3, true}, {"Doc", 2, false}, {"Doc", 4, false},
                          {"Dob", 3, false}, {"Do", 3, false}, {"", 3, false}};
    for (const Case& c : cases) {
        OsiStructuredFile reader(c.name, c.version);
        EXPECT_EQ(reader.open(path("doc").c_str(), false), c.opens) << c.name << c.version;
        EXPECT_EQ(reader.isOpen(), c.opens);
    }
    OsiStructuredFile reader("Doc", 3);
    EXPECT_FALSE(reader.open(nullptr, false));
    EXPECT_FALSE(reader.open(path("missing").c_str(), false));
}

TEST_F(StructuredFileTest, ADocumentThatMayOnlyBeReadOpensForReadingNotForUpdate)
{
    OsiStructuredFile writer("A", 1);
    ASSERT_TRUE(writeAB(writer, path("shared"), 21));
    ASSERT_TRUE(writer.close(true));
    ASSERT_EQ(::chmod(path("shared").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(folder_.dir().c_str(), 0755), 0);
    const Bytes before = get(path("shared"));

    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        int32_t value = 0;
        std::string answer = readAB(path("shared"), value) ? std::to_string(value) : "unreadable";
        OsiStructuredFile handle("A", 1);
        answer += handle.openForUpdate(path("shared").c_str()) ? " updatable" : " read-only";
        answer += OsiStructuredFile::openAt("A", 1, path("shared").c_str(), 0) ? " handle" : " no handle";
        return answer;
    });
    EXPECT_EQ(seen, "21 read-only handle");
    EXPECT_EQ(get(path("shared")), before);
}

TEST_F(StructuredFileTest, RecordsAreEnteredSkippedAndRetried)
{
    OsiStructuredFile writer("Doc", 1);
    ASSERT_TRUE(writer.open(path("records").c_str(), true));
    int64_t pos = 0;
    int64_t empty = 0;
    int64_t content = 0;
    ASSERT_TRUE(writer.markPosition(content));
    ASSERT_EQ(content, 62); // 58 + the length of "Doc" and its zero byte
    ASSERT_TRUE(writer.beginBlock(empty));
    ASSERT_TRUE(writer.endBlock(empty));
    ASSERT_TRUE(writer.beginClass("R", 1, pos));
    const int32_t fields[3] = {10, 20, 30};
    writer.stream().write(fields, Stream::Long, 3);
    ASSERT_TRUE(writer.endBlock(pos));
    ASSERT_TRUE(writer.beginClass("S", 2, pos));
    const int32_t last = 40;
    writer.stream().write(&last, Stream::Long);
    ASSERT_TRUE(writer.endBlock(pos));
    ASSERT_TRUE(writer.close(true));
    Bytes bytes = get(path("records"));
    EXPECT_EQ(Bytes(bytes.begin() + 62, bytes.begin() + 70), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));

    OsiStructuredFile reader("Doc", 1);
    ASSERT_TRUE(reader.open(path("records").c_str(), false));
    ASSERT_TRUE(reader.beginBlock(pos));
    EXPECT_EQ(pos, 70);
    ASSERT_TRUE(reader.endBlock(pos));

    // Another name, then another version: refused, back at the start.
    int64_t start = 0;
    ASSERT_TRUE(reader.markPosition(start));
    EXPECT_FALSE(reader.beginClass("S", 1, pos));
    EXPECT_EQ(pos, start);
    EXPECT_TRUE(reader.endBlock(pos));
    EXPECT_FALSE(reader.beginClass("R", 2, pos));
    EXPECT_TRUE(reader.endBlock(pos));
    int64_t now = 0;
    ASSERT_TRUE(reader.markPosition(now));
    EXPECT_EQ(now, start);

    // Read the first field only; endBlock skips the rest.
    ASSERT_TRUE(reader.beginClass("R", 1, pos));
    int32_t value = 0;
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 10);
    ASSERT_TRUE(reader.endBlock(pos));
    ASSERT_TRUE(reader.beginClass("S", 2, pos));
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 40);
    EXPECT_TRUE(reader.endBlock(pos));
    EXPECT_FALSE(reader.beginClass("T", 1, pos)); // end of the file
    EXPECT_TRUE(reader.close());
}

TEST_F(StructuredFileTest, OldAbsoluteFormIsRead)
{
    // Magic "OsiStructuredFile", 13-byte header, absolute block ends.
    Bytes old;
    counted(old, "OsiStructuredFile");
    old.insert(old.end(), {0, 0, 1, 2, 2, 4, 4, 4, 4, 4, 8, 16, 8});
    counted(old, "Old");
    le(old, 1, 4);
    le(old, 1, 4);
    std::size_t r = old.size();
    le(old, 0, 8);
    counted(old, "R");
    le(old, 3, 4);
    le(old, 7, 4);
    std::size_t inner = old.size();
    le(old, 0, 8);
    le(old, 9, 4);
    patch(old, inner, old.size(), 8);
    le(old, 8, 4); // unread tail of R
    patch(old, r, old.size(), 8);
    std::size_t s = old.size();
    le(old, 0, 8);
    counted(old, "S");
    le(old, 1, 4);
    le(old, 11, 4);
    patch(old, s, old.size(), 8);
    put(path("old"), old);

    OsiStructuredFile reader("Old", 1);
    ASSERT_TRUE(reader.openForUpdate(path("old").c_str()));
    EXPECT_FALSE(reader.relative());
    int64_t pos = 0;
    int64_t innerPos = 0;
    int32_t value = 0;
    ASSERT_TRUE(reader.beginClass("R", 3, pos));
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(reader.beginBlock(innerPos));
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 9);
    ASSERT_TRUE(reader.endBlock(innerPos));
    ASSERT_TRUE(reader.endBlock(pos));
    ASSERT_TRUE(reader.beginClass("S", 1, pos));
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 11);
    ASSERT_TRUE(reader.endBlock(pos));
    EXPECT_EQ(pos, int64_t(old.size()));

    // Its blocks are absolute ends: they cannot be copied as lengths.
    OsiStructuredFile target("T", 1);
    ASSERT_TRUE(target.open(path("target").c_str(), true));
    ASSERT_TRUE(reader.jumpPosition(int64_t(s)));
    EXPECT_FALSE(target.copyBlock(reader));
    int64_t now = 0;
    ASSERT_TRUE(reader.markPosition(now));
    EXPECT_EQ(now, int64_t(s));

    // Switched to writing, the old file takes a record with an absolute end.
    ASSERT_TRUE(reader.jumpPosition(int64_t(old.size())));
    reader.forWriting();
    ASSERT_TRUE(reader.beginClass("T", 1, pos));
    const int32_t added = 13;
    reader.stream().write(&added, Stream::Long);
    ASSERT_TRUE(reader.endBlock(pos));
    ASSERT_TRUE(reader.close(true));
    Bytes grown = get(path("old"));
    ASSERT_EQ(grown.size(), old.size() + 22);
    Bytes end;
    le(end, grown.size(), 8);
    EXPECT_EQ(Bytes(grown.begin() + long(old.size()), grown.begin() + long(old.size()) + 8), end);

    OsiStructuredFile again("Old", 1);
    ASSERT_TRUE(again.open(path("old").c_str(), false));
    ASSERT_TRUE(again.jumpPosition(int64_t(old.size())));
    ASSERT_TRUE(again.beginClass("T", 1, pos));
    ASSERT_TRUE(again.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 13);
}

TEST_F(StructuredFileTest, WriterMayReadBackBeforeItCloses)
{
    OsiStructuredFile file("A", 1);
    ASSERT_TRUE(writeAB(file, path("both"), 5));
    file.forReading();
    int64_t pos = 0;
    int32_t value = 0;
    ASSERT_TRUE(file.jumpPosition(60));
    ASSERT_TRUE(file.beginClass("B", 2, pos));
    ASSERT_TRUE(file.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 5);
    ASSERT_TRUE(file.endBlock(pos));
    file.forWriting();
    ASSERT_TRUE(file.beginClass("C", 1, pos));
    value = 6;
    file.stream().write(&value, Stream::Long);
    ASSERT_TRUE(file.endBlock(pos));
    ASSERT_TRUE(file.close(true));

    OsiStructuredFile reader("A", 1);
    ASSERT_TRUE(reader.open(path("both").c_str(), false));
    ASSERT_TRUE(reader.beginClass("B", 2, pos));
    ASSERT_TRUE(reader.endBlock(pos));
    ASSERT_TRUE(reader.beginClass("C", 1, pos));
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 6);
}

TEST_F(StructuredFileTest, FixupsPatchOnlyInWritingMode)
{
    OsiStructuredFile writer("A", 1);
    ASSERT_TRUE(writer.open(path("fixup").c_str(), true));
    int64_t fix = 0;
    const int32_t placeholder = 0;
    const int32_t count = 42;
    ASSERT_TRUE(writer.beginFixup(fix));
    writer.stream().write(&placeholder, Stream::Long);
    writer.stream().write("tail", true);
    ASSERT_TRUE(writer.jumpFixup(fix));
    writer.stream().write(&count, Stream::Long);
    ASSERT_TRUE(writer.endFixup(fix));
    writer.stream().write(&count, Stream::Long);
    ASSERT_TRUE(writer.close(true));

    OsiStructuredFile reader("A", 1);
    ASSERT_TRUE(reader.open(path("fixup").c_str(), false));
    int64_t start = 0;
    ASSERT_TRUE(reader.markPosition(start));
    int64_t pos = start;
    EXPECT_FALSE(reader.beginFixup(pos));
    EXPECT_FALSE(reader.jumpFixup(pos));
    EXPECT_FALSE(reader.endFixup(0));
    int64_t now = 0;
    ASSERT_TRUE(reader.markPosition(now));
    EXPECT_EQ(now, start);
    int32_t value = 0;
    string_ext<char> tail;
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 42);
    ASSERT_TRUE(reader.stream().read(tail));
    EXPECT_EQ(tail, "tail");
    ASSERT_TRUE(reader.stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 42);
}

TEST_F(StructuredFileTest, CopiedBlocksReadBackAndTheSourceStays)
{
    OsiStructuredFile source("Src", 1);
    ASSERT_TRUE(source.open(path("source").c_str(), true));
    int64_t pos = 0;
    int64_t nested = 0;
    int32_t value = 1;
    ASSERT_TRUE(source.beginClass("R1", 1, pos));
    source.stream().write(&value, Stream::Long);
    ASSERT_TRUE(source.endBlock(pos));
    ASSERT_TRUE(source.beginClass("R2", 1, pos));
    std::vector<double> data(3000, 0.25); // more than one copy piece
    source.stream().write(data.data(), Stream::Double, int(data.size()));
    ASSERT_TRUE(source.beginBlock(nested));
    source.stream().write("nested", true);
    ASSERT_TRUE(source.endBlock(nested));
    ASSERT_TRUE(source.endBlock(pos));
    ASSERT_TRUE(source.close(true));

    ASSERT_TRUE(source.open(path("source").c_str(), false));
    ASSERT_TRUE(source.beginClass("R1", 1, pos));
    ASSERT_TRUE(source.endBlock(pos));
    int64_t r2 = 0;
    ASSERT_TRUE(source.markPosition(r2));

    OsiStructuredFile target("Dst", 1);
    EXPECT_FALSE(target.copyBlock(source)); // not open
    ASSERT_TRUE(target.open(path("target").c_str(), true));
    ASSERT_TRUE(target.beginClass("X", 1, pos));
    value = 0;
    target.stream().write(&value, Stream::Long);
    ASSERT_TRUE(target.endBlock(pos));
    EXPECT_FALSE(source.copyBlock(target)); // directions swapped
    ASSERT_TRUE(target.copyBlock(source));
    int64_t now = 0;
    ASSERT_TRUE(source.markPosition(now));
    EXPECT_EQ(now, r2);
    ASSERT_TRUE(target.close(true));

    OsiStructuredFile reader("Dst", 1);
    ASSERT_TRUE(reader.open(path("target").c_str(), false));
    ASSERT_TRUE(reader.beginClass("X", 1, pos));
    ASSERT_TRUE(reader.endBlock(pos));
    ASSERT_TRUE(reader.beginClass("R2", 1, pos));
    std::vector<double> back(data.size());
    ASSERT_TRUE(reader.stream().read(back.data(), Stream::Double, int(back.size())));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(reader.beginBlock(nested));
    string_ext<char> text;
    ASSERT_TRUE(reader.stream().read(text));
    EXPECT_EQ(text, "nested");
    ASSERT_TRUE(reader.endBlock(nested));
    ASSERT_TRUE(reader.endBlock(pos));
    int64_t end = 0;
    ASSERT_TRUE(reader.markPosition(end));
    EXPECT_EQ(end, int64_t(get(path("target")).size()));
}

TEST_F(StructuredFileTest, ForeignSizesAreReadAndDeclaredAgain)
{
    // Written by a machine whose int is 8 bytes and short 4; long stays 4 so
    // that the magic reads here.
    Bytes sizes = {1, 4, 2, 8, 4, 4, 4, 4, 8, 16, 8, 4};
    Bytes foreign;
    counted(foreign, "OsiStructuredFileRelative");
    foreign.insert(foreign.end(), {0xFF, 0x01, 0, 0});
    foreign.insert(foreign.end(), sizes.begin(), sizes.end());
    counted(foreign, "F");
    le(foreign, 1, 4);
    le(foreign, 1, 4);
    std::size_t r = foreign.size();
    le(foreign, 0, 8);
    counted(foreign, "R");
    le(foreign, 1, 4);
    le(foreign, uint64_t(-3), 8); // int
    le(foreign, uint64_t(-4), 4); // short
    patch(foreign, r, foreign.size() - r, 8);
    put(path("foreign"), foreign);

    OsiStructuredFile file("F", 1);
    ASSERT_TRUE(file.open(path("foreign").c_str(), false));
    int64_t pos = 0;
    int32_t i = 0;
    int16_t s = 0;
    ASSERT_TRUE(file.beginClass("R", 1, pos));
    ASSERT_TRUE(file.stream().read(&i, Stream::Integer));
    ASSERT_TRUE(file.stream().read(&s, Stream::Short));
    EXPECT_EQ(i, -3);
    EXPECT_EQ(s, -4);
    ASSERT_TRUE(file.endBlock(pos));
    ASSERT_TRUE(file.jumpPosition(int64_t(r)));
    OsiStructuredFile native("N", 1);
    ASSERT_TRUE(native.open(path("native").c_str(), true));
    EXPECT_FALSE(native.copyBlock(file)); // bytes of other sizes
    ASSERT_TRUE(file.close());

    // The same object now writes in those sizes and says so.
    file.classNameAndVersion("G", 2);
    ASSERT_TRUE(file.open(path("again").c_str(), true));
    ASSERT_TRUE(file.beginClass("R", 1, pos));
    file.stream().write(&i, Stream::Integer);
    file.stream().write(&s, Stream::Short);
    ASSERT_TRUE(file.endBlock(pos));
    ASSERT_TRUE(file.close(true));
    Bytes again = get(path("again"));
    EXPECT_EQ(Bytes(again.begin() + 34, again.begin() + 46), sizes);

    OsiStructuredFile reader("G", 2);
    ASSERT_TRUE(reader.open(path("again").c_str(), false));
    i = 0;
    s = 0;
    ASSERT_TRUE(reader.beginClass("R", 1, pos));
    ASSERT_TRUE(reader.stream().read(&i, Stream::Integer));
    ASSERT_TRUE(reader.stream().read(&s, Stream::Short));
    EXPECT_EQ(i, -3);
    EXPECT_EQ(s, -4);
    EXPECT_EQ(pos, int64_t(again.size()));
}

TEST_F(StructuredFileTest, FailedWritesNeverMarkTheDocumentComplete)
{
    // The file may not grow past 200 bytes: the content's flush fails.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    OsiStructuredFile writer("A", 1);
    bool opened = writer.open(path("full").c_str(), true);
    int64_t pos = 0;
    std::vector<double> data(100, 1.0);
    writer.beginClass("B", 2, pos);
    writer.stream().write(data.data(), Stream::Double, int(data.size()));
    writer.endBlock(pos);
    bool closed = writer.close(true);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(closed);
    Bytes bytes = get(path("full"));
    ASSERT_GE(bytes.size(), 60u);
    EXPECT_LE(bytes.size(), 200u);
    EXPECT_EQ(Bytes(bytes.begin() + 56, bytes.begin() + 60), (Bytes{0, 0, 0, 0}));
    OsiStructuredFile reader("A", 1);
    EXPECT_FALSE(reader.open(path("full").c_str(), false));
}

// A nested sample document and a reader that insists on all of it. Every
// length field's offset is collected while writing.
void writeSample(const std::string& name, std::vector<int64_t>& lengthFields)
{
    OsiStructuredFile file("Doc", 1);
    ASSERT_TRUE(file.open(name.c_str(), true));
    int64_t outer = 0;
    ASSERT_TRUE(file.beginClass("Outer", 1, outer));
    lengthFields.push_back(outer);
    const int32_t count = 3;
    file.stream().write(&count, Stream::Long);
    for (int32_t i = 0; i < count; ++i) {
        int64_t inner = 0;
        int64_t block = 0;
        ASSERT_TRUE(file.beginClass("Inner", 2, inner));
        lengthFields.push_back(inner);
        const double x = i * 1.5;
        const bool flag = i % 2;
        string_ext<char> label;
        label.sprintf("inner%d", int(i));
        file.stream().write(&x, Stream::Double);
        file.stream().write(&flag, Stream::Boolean);
        file.stream().write(label, true);
        ASSERT_TRUE(file.beginBlock(block));
        lengthFields.push_back(block);
        const int64_t big = int64_t(i) << 40;
        file.stream().write(&big, Stream::LongLong);
        ASSERT_TRUE(file.endBlock(block));
        ASSERT_TRUE(file.endBlock(inner));
    }
    const int64_t tail = 77;
    file.stream().write(&tail, Stream::LongLong);
    ASSERT_TRUE(file.endBlock(outer));
    ASSERT_TRUE(file.close(true));
}

bool readSample(const std::string& name)
{
    OsiStructuredFile file("Doc", 1);
    if (!file.open(name.c_str(), false))
        return false;
    Stream& s = file.stream();
    int64_t outer = 0;
    int32_t count = 0;
    bool ok = file.beginClass("Outer", 1, outer) && s.read(&count, Stream::Long) && count >= 0
              && count <= 1000;
    for (int32_t i = 0; ok && i < count; ++i) {
        int64_t inner = 0;
        int64_t block = 0;
        double x = 0;
        bool flag = false;
        string_ext<char> label;
        int64_t big = 0;
        ok = file.beginClass("Inner", 2, inner) && s.read(&x, Stream::Double)
             && s.read(&flag, Stream::Boolean) && s.read(label) && file.beginBlock(block)
             && s.read(&big, Stream::LongLong);
        ok = file.endBlock(block) && ok;
        ok = file.endBlock(inner) && ok;
    }
    int64_t tail = 0;
    ok = ok && s.read(&tail, Stream::LongLong);
    ok = file.endBlock(outer) && ok;
    return file.close() && ok;
}

TEST_F(StructuredFileTest, DamagedDocumentsAreRefused)
{
    std::vector<int64_t> lengthFields;
    writeSample(path("sample"), lengthFields);
    const Bytes valid = get(path("sample"));
    ASSERT_TRUE(readSample(path("sample")));
    ASSERT_EQ(lengthFields.size(), 7u);

    // Cut at every length.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        put(path("cut"), Bytes(valid.begin(), valid.begin() + long(cut)));
        EXPECT_FALSE(readSample(path("cut"))) << "cut at " << cut;
    }

    // Length fields that point nowhere sensible.
    const int64_t absurd[] = {0, 7, -1, -8, int64_t(valid.size()), int64_t(1) << 40,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min()};
    for (int64_t field : lengthFields) {
        for (int64_t value : absurd) {
            Bytes bad = valid;
            patch(bad, std::size_t(field), uint64_t(value), 8);
            put(path("bad"), bad);
            EXPECT_FALSE(readSample(path("bad"))) << "field " << field << " = " << value;
        }
    }

    // Absurd counts: the magic's, the class name's, a text field's.
    const std::size_t firstLabel = std::size_t(lengthFields[1]) + 8 + 10 + 4 + 8 + 1;
    ASSERT_EQ(valid[firstLabel], 7u); // "inner0" and its zero byte
    for (std::size_t at : {std::size_t(0), std::size_t(46), firstLabel}) {
        for (uint32_t count : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x10000000u, 0u}) {
            Bytes bad = valid;
            patch(bad, at, count, 4);
            put(path("bad"), bad);
            EXPECT_FALSE(readSample(path("bad"))) << "count at " << at;
        }
    }

    // Any byte inverted: whatever the verdict, nothing may crash or overrun.
    for (std::size_t at = 0; at < valid.size(); ++at) {
        Bytes bad = valid;
        bad[at] ^= 0xFF;
        put(path("flipped"), bad);
        readSample(path("flipped"));
    }
}

TEST_F(StructuredFileTest, ReadHandlesOpenAtAPosition)
{
    OsiStructuredFile file("A", 1);
    ASSERT_TRUE(writeAB(file, path("ab"), 5));
    // The content begins behind the completion flag.
    const int64_t position = file.completionFlagPosition() + 4;
    ASSERT_TRUE(file.close(true));

    std::unique_ptr<OsiStructuredFile> handle =
        OsiStructuredFile::openAt("A", 1, path("ab").c_str(), position);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->writing());
    EXPECT_EQ(handle->stream().tell(), position);
    int64_t end = 0;
    int32_t value = 0;
    EXPECT_TRUE(handle->beginClass("B", 2, end) && handle->stream().read(&value, Stream::Long));
    EXPECT_EQ(value, 5);
    EXPECT_FALSE(OsiStructuredFile::openAt("A", 2, path("ab").c_str(), position));
    EXPECT_FALSE(OsiStructuredFile::openAt("A", 1, path("ab").c_str(), -1));
    EXPECT_FALSE(OsiStructuredFile::openAt("A", 1, path("none").c_str(), 0));
    EXPECT_FALSE(OsiStructuredFile::openAt("A", 1, nullptr, 0));
    EXPECT_FALSE(OsiStructuredFile::openAt("A", 1, "", 0));
}

// The names in the test's folder, so that a leftover temporary shows.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The temporary takes the target's whole file name, a ':' or '~' in it as
// any other character, so that companions named from it get their final
// names.
TEST_F(StructuredFileTest, ReplacementCommitsOverTheTargetUnderItsOwnName)
{
    for (const char* name : {"doc.qmx", "a~doc.qmx", "x:doc.qmx", "doc.qmx~", "a:b~doc.qmx"}) {
        SCOPED_TRACE(name);
        const std::string target = path(name);
        {
            OsiStructuredFile old("A", 1);
            ASSERT_TRUE(writeAB(old, target, 1));
            ASSERT_TRUE(old.close(true));
        }
        OsiStructuredFile file("A", 1);
        OsiDocumentReplacement replacement;
        ASSERT_TRUE(replacement.open(file, target.c_str()));
        // Written under the target's leaf name in a private folder beside it.
        const std::filesystem::path temporary(replacement.temporaryPath().c_str());
        EXPECT_EQ(temporary.filename(), name);
        EXPECT_EQ(temporary.parent_path().parent_path(), folder_.dir());
        int64_t pos = 0;
        const int32_t value = 2;
        ASSERT_TRUE(file.beginClass("B", 2, pos) && file.stream().write(&value, Stream::Long)
                    && file.endBlock(pos));
        int32_t read = 0;
        ASSERT_TRUE(readAB(target, read));
        EXPECT_EQ(read, 1);

        EXPECT_TRUE(replacement.commit(file, true));
        EXPECT_FALSE(replacement.active());
        ASSERT_TRUE(readAB(target, read));
        EXPECT_EQ(read, 2);
        EXPECT_EQ(entries(folder_.dir()), std::vector<std::string>{name});
        std::filesystem::remove(target);
    }
}

TEST_F(StructuredFileTest, ReplacementNotCompletedLeavesTheOldTargetAndNoTemporary)
{
    const std::string target = path("doc.qmx");
    {
        OsiStructuredFile old("A", 1);
        ASSERT_TRUE(writeAB(old, target, 1));
        ASSERT_TRUE(old.close(true));
    }
    const Bytes before = get(target);
    // Uncompleted, discarded, and dropped unfinished with a companion written
    // beside the temporary.
    for (int way = 0; way < 3; ++way) {
        OsiStructuredFile file("A", 1);
        OsiDocumentReplacement replacement;
        ASSERT_TRUE(replacement.open(file, target.c_str()));
        const int32_t value = 2;
        file.stream().write(&value, Stream::Long);
        if (way == 0) {
            EXPECT_FALSE(replacement.commit(file, false));
        } else if (way == 1) {
            replacement.discard(file);
            EXPECT_FALSE(file.isOpen());
        } else {
            put(std::string(replacement.temporaryPath().c_str()) + ".tmp", Bytes{1, 2, 3});
        }
    }
    EXPECT_EQ(get(target), before);
    EXPECT_EQ(entries(folder_.dir()), std::vector<std::string>{"doc.qmx"});

    // No folder to make, or no file name to write under.
    OsiStructuredFile file("A", 1);
    OsiDocumentReplacement replacement;
    EXPECT_FALSE(replacement.open(file, path("missing/doc.qmx").c_str()));
    EXPECT_FALSE(replacement.open(file, (folder_.dir() + "/").c_str()));
    EXPECT_FALSE(replacement.commit(file, true));
    EXPECT_EQ(entries(folder_.dir()), std::vector<std::string>{"doc.qmx"});
}

// The folder's sync after the rename fails: the commit fails with its cause
// and the name shows what was there before (the old document, or nothing).
TEST_F(StructuredFileTest, ReplacementWhoseFolderCannotBeSyncedFailsAndLeavesWhatWasThere)
{
    const std::string target = path("doc.qmx");
    for (const bool oldThere : {true, false}) {
        SCOPED_TRACE(oldThere ? "over an old document" : "a new document");
        std::filesystem::remove(target);
        if (oldThere) {
            OsiStructuredFile old("A", 1);
            ASSERT_TRUE(writeAB(old, target, 1));
            ASSERT_TRUE(old.close(true));
        }
        const Bytes before = oldThere ? get(target) : Bytes{};
        // The calls of a commit without faults: the folder's sync is the last.
        const auto commit = [&](int64_t failAt, bool lasting = false) {
            const Commit result = commitB(target, failAt, lasting);
            if (result.opened && !result.committed) {
                // An old document that could not be put back is kept beside.
                const std::string kept = lasting && oldThere ? " The name now holds the new file; the file it held "
                                                               "before could not be put back and is kept as \""
                                                                   + target + ".old\"."
                                                             : "";
                EXPECT_EQ(result.failure, "No space left on the device that holds \"" + target + "\"." + kept);
            }
            return std::make_pair(result.committed, result.calls);
        };
        const auto [committed, calls] = commit(0);
        ASSERT_TRUE(committed);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().kind, OsiIoCall::Sync);
        EXPECT_EQ(calls.back().path, folder_.dir());
        if (oldThere) {
            OsiStructuredFile old("A", 1);
            ASSERT_TRUE(writeAB(old, target, 1));
            ASSERT_TRUE(old.close(true));
        } else {
            std::filesystem::remove(target);
        }
        EXPECT_FALSE(commit(int64_t(calls.size())).first);
        EXPECT_EQ(std::filesystem::exists(target), oldThere);
        if (oldThere) {
            EXPECT_EQ(get(target), before);
        }
        EXPECT_EQ(entries(folder_.dir()), oldThere ? std::vector<std::string>{"doc.qmx"} : std::vector<std::string>{});

        // The folder's sync fails and so does every call after it, the
        // rename that would put the old document back among them: the old
        // document is never deleted, but kept beside the target.
        EXPECT_FALSE(commit(int64_t(calls.size()), true).first);
        if (oldThere) {
            EXPECT_EQ(get(target + ".old"), before);
            EXPECT_EQ(entries(folder_.dir()), (std::vector<std::string>{"doc.qmx", "doc.qmx.old"}));
            std::filesystem::remove(target + ".old");
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

// The folder's sync and every call after it fail again and again, as on a
// medium that stays faulty. The first failure keeps the old document as
// target.old and leaves the new one under the name; a later one that finds
// there the document an earlier failure left, as it was left, replaces it
// without keeping it again, so the failures leave one copy of what the user
// had. A file at the name that is not that leftover as it was left (the
// user's own, the leftover changed, or its old document no longer where it
// was kept), and the leftover itself once the user has moved or linked it to
// another name or folder, is the user's, and is kept under the next free
// name beside the name that failed.
TEST_F(StructuredFileTest, RepeatedReplacementsThatCannotBeUndoneKeepOneCopyOfTheOldDocument)
{
    const std::string target = path("doc.qmx");
    put(path("probe"), Bytes{1});
    if (::setxattr(path("probe").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system holds no extended attributes";
    std::filesystem::remove(path("probe"));
    const Bytes mine{7, 7, 7};
    put(target, mine);
    const int64_t folderSync = int64_t(commitB(target, 0, false).calls.size());
    const std::string noSpace = "No space left on the device that holds \"" + target + "\".";
    // What a failure at name says when it keeps what the name held at
    // name + suffix.
    const auto keptAs = [&](const std::string& name, const char* suffix) {
        return "No space left on the device that holds \"" + name + "\". The name now holds the new file; the file "
               "it held before could not be put back and is kept as \"" + name + suffix + "\".";
    };
    const std::string replaced = noSpace + " The name now holds the new file in place of the one an earlier failure "
                                           "left there; the file it held before that is kept as \"" + target
                                 + ".old\".";
    const auto failAgain = [&] { return commitB(target, folderSync, true).failure; };
    const auto start = [&] {
        for (const std::string& name : entries(folder_.dir()))
            std::filesystem::remove_all(path(name.c_str()));
        put(target, mine);
        EXPECT_EQ(failAgain(), keptAs(target, ".old"));
    };

    start();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(failAgain(), replaced);
    EXPECT_EQ(entries(folder_.dir()), (std::vector<std::string>{"doc.qmx", "doc.qmx.old"}));
    EXPECT_EQ(get(target + ".old"), mine);
    int32_t value = 0;
    EXPECT_TRUE(readAB(target, value) && value == 2) << "the name holds the new document";

    const Bytes other{9};
    // A mark as an earlier version wrote it, which names no place: the
    // leftover's identity and where the old document went.
    const auto markWithoutPlace = [&] {
        struct stat left {};
        struct stat kept {};
        ASSERT_EQ(::stat(target.c_str(), &left), 0);
        ASSERT_EQ(::stat((target + ".old").c_str(), &kept), 0);
        const std::string mark = std::to_string(left.st_dev) + " " + std::to_string(left.st_ino) + " "
                                 + std::to_string(left.st_size) + " "
                                 + std::to_string(int64_t(left.st_mtim.tv_sec) * 1000000000 + left.st_mtim.tv_nsec)
                                 + " " + std::to_string(kept.st_dev) + " " + std::to_string(kept.st_ino) + "\n"
                                 + target + ".old";
        ASSERT_EQ(::setxattr(target.c_str(), "user.quimer.leftover", mark.data(), mark.size(), 0), 0);
    };
    // Each change, the name the next failure writes (the target where none
    // is given) and where that failure keeps what the name held.
    struct Change {
        const char* what;
        std::function<void()> make;
        const char* keptAt;
        std::string at = {};
    } const changes[] = {
        {"the user's own file renamed over the name",
         [&] {
             put(path("mine.qmx"), other);
             std::filesystem::rename(path("mine.qmx"), target);
         },
         ".old-2"},
        {"the leftover changed in place", [&] { std::ofstream(target, std::ios::app | std::ios::binary) << 'x'; },
         ".old-2"},
        {"the leftover's last 16 bytes rewritten in place, its size and modification time kept",
         [&] {
             // As a tag editor does with its option to keep the file's time:
             // only the change time tells.
             struct stat before {};
             ASSERT_EQ(::stat(target.c_str(), &before), 0);
             ASSERT_GE(before.st_size, 16);
             Bytes edited = get(target);
             for (std::size_t i = edited.size() - 16; i < edited.size(); ++i)
                 edited[i] = uint8_t(~edited[i]);
             std::fstream(target, std::ios::in | std::ios::out | std::ios::binary)
                 .write(reinterpret_cast<const char*>(edited.data()), std::streamsize(edited.size()));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
             struct stat after {};
             ASSERT_EQ(::stat(target.c_str(), &after), 0);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
             ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         },
         ".old-2"},
        {"the old document taken away", [&] { std::filesystem::remove(target + ".old"); }, ".old"},
        {"another file put in the old document's place",
         [&] {
             put(path("other"), other);
             std::filesystem::rename(path("other"), target + ".old");
         },
         ".old-2"},
        {"the leftover renamed by the user", [&] { std::filesystem::rename(target, path("final.qmx")); }, ".old",
         path("final.qmx")},
        {"the leftover linked under another name",
         [&] { std::filesystem::create_hard_link(target, path("linked.qmx")); }, ".old", path("linked.qmx")},
        {"the leftover moved to another folder under its name",
         [&] {
             std::filesystem::create_directory(path("sub"));
             std::filesystem::rename(target, path("sub/doc.qmx"));
         },
         ".old", path("sub/doc.qmx")},
        {"the leftover with a mark of an earlier version", markWithoutPlace, ".old-2"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        start();
        change.make();
        const std::string at = change.at.empty() ? target : change.at;
        const Bytes there = get(at);
        EXPECT_EQ(commitB(at, folderSync, true).failure, keptAs(at, change.keptAt));
        EXPECT_EQ(get(at + change.keptAt), there);
        if (at != target) {
            EXPECT_EQ(get(target + ".old"), mine) << "the first failure's old document stays";
        }
    }
}

// As above, and no name beside the target can be made for the old document
// either (every ".old" name it may take is another file's): the old document
// stays where the failure says, and a later sweep of the temporaries of
// writers that have ended leaves it there as it was.
TEST_F(StructuredFileTest, AnOldDocumentThatCannotBePutBackOrNamedBesideOutlivesItsWriter)
{
    const std::string target = path("doc.qmx");
    OsiStructuredFile old("A", 1);
    ASSERT_TRUE(writeAB(old, target, 1));
    ASSERT_TRUE(old.close());
    const Bytes before = get(target);
    put(target + ".old", Bytes{1});
    for (int n = 2; n <= 100; ++n)
        put(target + ".old-" + std::to_string(n), Bytes{1});
    const std::string said = path("said.txt");
    // The writer is a process that ends, so that the sweep may take what it
    // left.
    const pid_t writer = ::fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        // The calls of a commit without faults, the folder's sync the last;
        // then the same commit over the old document again, failing from
        // that sync on.
        const Commit whole = commitB(target, 0, false);
        qmtest::writeBytes(target, before);
        const Commit failed = commitB(target, int64_t(whole.calls.size()), true);
        qmtest::writeBytes(said, Bytes(failed.failure.begin(), failed.failure.end()));
        std::_Exit(whole.committed && failed.opened && !failed.committed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Bytes text = get(said);
    const std::string failure(text.begin(), text.end());
    const std::string cause = "No space left on the device that holds \"" + target + "\".";
    const std::string keptAs = " The name now holds the new file; the file it held before could not be put back "
                               "and is kept as \"";
    ASSERT_EQ(failure.compare(0, cause.size() + keptAs.size(), cause + keptAs), 0) << failure;
    const std::string at = failure.substr(cause.size() + keptAs.size(), failure.size() - cause.size() - keptAs.size() - 2);
    EXPECT_EQ(get(at), before) << "the old document is where the failure says";

    OsiWriterTemporary::removeLeftoversOf(folder_.dir().c_str(), writer);
    EXPECT_EQ(get(at), before) << "a sweep leaves the old document";
    EXPECT_NE(get(target), before) << "the new document stands";
}

} // namespace
