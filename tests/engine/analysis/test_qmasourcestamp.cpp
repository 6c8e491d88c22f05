// The stamp file of a made file: read back as written, and refused where its
// record ends before its fields do.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "costructuredfile.h"
#include "qmasourcestamp.h"
#include "qmtestfiles.h"

namespace {

class SourceStampTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp_.ok());
        qmtest::writeBytes(source_, {1, 2, 3, 4});
        qmtest::writeBytes(made_, {5, 6, 7});
        QMaSourceStamp stamp;
        ASSERT_TRUE(stamp.takeSource(source_.c_str()));
        ASSERT_TRUE(stamp.takeMade(made_.c_str()));
        ASSERT_TRUE(stamp.write(path_.c_str())) << stamp.failureText().c_str();
    }

    qmtest::TempFolder temp_{"qmastamp"};
    const std::string source_ = temp_.path("song.wav");
    const std::string made_ = temp_.path("song.wav.qma");
    const std::string path_ = made_ + QMaSourceStamp::Extension;
};

TEST_F(SourceStampTest, AStampReadsBackAndHoldsUntilTheSourceIsWrittenAgain)
{
    QMaSourceStamp stamp;
    ASSERT_TRUE(stamp.read(path_.c_str()));
    EXPECT_EQ(stamp.readError(), 0);
    EXPECT_TRUE(stamp.holdsFor(source_.c_str(), made_.c_str()));
    qmtest::writeBytes(source_, {4, 3, 2, 1});
    EXPECT_FALSE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
}

// The record's length is cut by its last two fields, which still follow in
// the file: they lie past the record's end, and the stamp is refused.
TEST_F(SourceStampTest, FieldsPastTheRecordsEndAreRefused)
{
    int64_t recordAt = 0;
    {
        OsiStructuredFile file(QMaSourceStamp::ClassName, QMaSourceStamp::ClassVersion);
        ASSERT_TRUE(file.open(path_.c_str(), false));
        recordAt = file.stream().tell();
    }
    qmtest::Bytes bytes = qmtest::readBytes(path_);
    ASSERT_GE(bytes.size(), std::size_t(recordAt) + sizeof(int64_t));
    int64_t length = 0;
    std::memcpy(&length, bytes.data() + recordAt, sizeof length);
    ASSERT_EQ(recordAt + length, int64_t(bytes.size())) << "the record is the file's last";
    length -= 2 * int64_t(sizeof(int64_t));
    std::memcpy(bytes.data() + recordAt, &length, sizeof length);
    qmtest::writeBytes(path_, bytes);

    QMaSourceStamp stamp;
    EXPECT_FALSE(stamp.read(path_.c_str()));
    EXPECT_EQ(stamp.readError(), 0) << "a damaged stamp is no read error";
    EXPECT_FALSE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
}

// A check that cannot be made is told apart from a stamp that does not
// hold: a source, made file or stamp whose state cannot be read (the seam
// fails it as the system would) is named with the system's reason; a file
// that does not exist is a plain "does not hold".
TEST_F(SourceStampTest, AStateThatCannotBeReadIsToldApartFromAChange)
{
    struct Case {
        const char* ending;
        int error;
        std::string named; // empty: does not hold, nothing to tell
    };
    const Case cases[] = {
        {"/song.wav", EIO, "The device that holds \"" + source_ + "\" reported an input/output error."},
        {"/song.wav", EACCES, "\"" + source_ + "\" could not be read: Permission denied."},
        {"/song.wav.qma", EIO, "The device that holds \"" + made_ + "\" reported an input/output error."},
        {"/song.wav.qma.stamp", EIO, "The device that holds \"" + path_ + "\" reported an input/output error."},
        {"/song.wav", ENOENT, ""},
        {"/song.wav.qma.stamp", ENOTDIR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ending) + " " + std::strerror(c.error));
        QMaSourceStamp::failingFile(c.ending, c.error);
        string_ext<char> failure("left from before");
        EXPECT_FALSE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str(), &failure));
        EXPECT_EQ(std::string(failure.c_str()), c.named);
        QMaSourceStamp::failingFile(nullptr, 0);
    }
    string_ext<char> failure;
    EXPECT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str(), &failure));
    EXPECT_TRUE(failure.empty());
}

} // namespace
