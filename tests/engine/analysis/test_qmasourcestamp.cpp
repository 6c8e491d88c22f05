// The stamp file of a made file: read back as written, refused where its
// record ends before its fields do or its times cannot be, and read as it was
// written before it kept the source's digest; the source's change time
// moving alone (chmod, a hard link, an access time set) left to its content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cofilelock.h"
#include "coiofaults.h"
#include "costructuredfile.h"
#include "qmasourcestamp.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

// The fields of a stamp file, read and written as its header describes
// them, so that a test can write what the stamp's writer never does.
struct StampFields {
    int version = QMaSourceStamp::ClassVersion;
    std::string source;
    int64_t files[10] = {};
    int64_t began = 0;
    int64_t span = 0;
    int64_t digested = 0;
    int64_t digest = 0;
};

bool readFields(const std::string& path, StampFields& fields)
{
    OsiStructuredFile file(QMaSourceStamp::ClassName, fields.version);
    if (!file.open(path.c_str(), false))
        return false;
    int64_t end = 0;
    OsiFileStream& in = file.stream();
    string_ext<char> source;
    int64_t times[2] = {};
    const bool ok = file.beginClass(QMaSourceStamp::ClassName, fields.version, end) && in.read(source)
                    && in.read(fields.files, OsiFileStream::LongLong, 10) && in.read(times, OsiFileStream::LongLong, 2)
                    && (fields.version < 3 || (in.read(&fields.digested, OsiFileStream::LongLong)
                                               && in.read(&fields.digest, OsiFileStream::LongLong)));
    fields.source = source.c_str();
    fields.began = times[0];
    fields.span = times[1];
    return ok;
}

bool writeFields(const std::string& path, const StampFields& fields)
{
    OsiStructuredFile file(QMaSourceStamp::ClassName, fields.version);
    if (!file.open(path.c_str(), true))
        return false;
    int64_t position = 0;
    OsiFileStream& out = file.stream();
    const int64_t times[2] = {fields.began, fields.span};
    bool ok = file.beginClass(QMaSourceStamp::ClassName, fields.version, position)
              && out.write(string_ext<char>(fields.source.c_str()), true)
              && out.write(fields.files, OsiFileStream::LongLong, 10) && out.write(times, OsiFileStream::LongLong, 2);
    if (fields.version >= 3)
        ok = ok && out.write(&fields.digested, OsiFileStream::LongLong)
             && out.write(&fields.digest, OsiFileStream::LongLong);
    return file.endBlock(position) && file.close(ok);
}

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the modification time of path back to what status says.
bool restoreModified(const std::string& path, const struct stat& status)
{
    const timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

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
    EXPECT_TRUE(stamp.digested());
    EXPECT_TRUE(stamp.checkAndRefreshFor(source_.c_str(), made_.c_str()));
    qmtest::writeBytes(source_, {4, 3, 2, 1});
    EXPECT_FALSE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
}

// A stamp knows its source by the file, not by the text of its path: the
// source reached through a symbolic link to its folder is the file
// stamped, while a copy of it elsewhere with its times kept (cp -p) is
// another file, though its content and times are the same.
TEST_F(SourceStampTest, TheSourceIsKnownByItsFileWhateverItsPath)
{
    const std::string link = temp_.path("linked");
    ASSERT_EQ(::symlink(temp_.dir().c_str(), link.c_str()), 0);
    const std::string copy = temp_.path("copy.wav");
    qmtest::writeBytes(copy, qmtest::readBytes(source_));
    struct stat status {};
    ASSERT_EQ(::stat(source_.c_str(), &status), 0);
    ASSERT_TRUE(restoreModified(copy, status));
    struct Case {
        std::string source;
        std::string made;
        bool holds;
    };
    const Case cases[] = {
        {link + "/song.wav", made_, true},
        {link + "/song.wav", link + "/song.wav.qma", true},
        {source_, link + "/song.wav.qma", true},
        {copy, made_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " made " + c.made);
        EXPECT_EQ(QMaSourceStamp::current(path_.c_str(), c.source.c_str(), c.made.c_str()), c.holds);
    }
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

// Whatever a user or a backup does to the source that moves its change time
// alone leaves the stamp holding; a content that changed with its old times
// restored does not, nor does another file put in its place (a copy, which
// has another inode, is taken as another file, whatever it holds).
TEST_F(SourceStampTest, TheContentDecidesWhereOnlyTheSourcesChangeTimeMoved)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> handle;
        bool holds;
    };
    const std::string link = temp_.path("backup.wav");
    const Case cases[] = {
        {"chmod back and forth",
         [](const std::string& source) {
             return ::chmod(source.c_str(), 0600) == 0 && ::chmod(source.c_str(), 0644) == 0;
         },
         true},
        {"a hard link",
         [&link](const std::string& source) {
             std::remove(link.c_str());
             return ::link(source.c_str(), link.c_str()) == 0;
         },
         true},
        {"touch -a",
         [](const std::string& source) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return ::utimensat(AT_FDCWD, source.c_str(), times, 0) == 0;
         },
         true},
        {"the same size written with its old times restored",
         [](const std::string& source) {
             struct stat status {};
             if (::stat(source.c_str(), &status) != 0)
                 return false;
             qmtest::writeBytes(source, {1, 2, 3, 5});
             return restoreModified(source, status);
         },
         false},
        {"a copy with the same content and times put in its place",
         [](const std::string& source) {
             const std::string command = "cp -a '" + source + "' '" + source + ".copy' && mv '" + source
                                         + ".copy' '" + source + "'";
             return std::system(command.c_str()) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::writeBytes(source_, {1, 2, 3, 4});
        QMaSourceStamp stamp;
        ASSERT_TRUE(stamp.takeSource(source_.c_str()));
        ASSERT_TRUE(stamp.takeMade(made_.c_str()));
        ASSERT_TRUE(stamp.write(path_.c_str()));
        ASSERT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
        ASSERT_TRUE(c.handle(source_));
        QMaSourceStamp::File now;
        ASSERT_TRUE(now.take(source_.c_str()));
        ASSERT_NE(now.changed, stamp.source().changed) << "the change time moved";
        string_ext<char> failure;
        EXPECT_EQ(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str(), &failure), c.holds);
        EXPECT_TRUE(failure.empty()) << failure.c_str();
    }
}

// Waits until the times of path lie well behind now: a stamp takes a
// source's times only once a later write would move them.
void letTimesLieBehind(const std::string& path)
{
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const int64_t last = std::max(status.st_mtim.tv_sec * 1'000'000'000 + status.st_mtim.tv_nsec,
                                  status.st_ctim.tv_sec * 1'000'000'000 + status.st_ctim.tv_nsec);
    while (nowNanoseconds() < last + 200'000'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The source's disk mounted again under another device number (a USB disk
// after another was plugged in, a network share after a reboot) leaves the
// file's inode, size and times as they were: its content decides, read
// once, and the stamp then takes the new device number. A file made beside
// it (on its disk) comes back with it, and the stamp takes its new device
// number too; one made on another disk keeps its own. A file of another
// inode, or of other content with its size and times kept, is no longer
// the file stamped.
TEST_F(SourceStampTest, TheContentDecidesWhereOnlyTheSourcesDeviceNumberMoved)
{
    struct Case {
        const char* name;
        int64_t inodeMoved;
        bool otherContent;
        bool madeMoved; // the made file was on the source's disk, and came back with it
        bool madeElsewhere; // the made file was stamped on another disk than the source
        bool holds;
    };
    const Case cases[] = {
        {"the same file under another device number", 0, false, false, false, true},
        {"the same, with the file made beside it", 0, false, true, false, true},
        {"the same, the made file of another disk under another number", 0, false, false, true, false},
        {"another content of the same size and times", 0, true, false, false, false},
        {"another content, with the file made beside it", 0, true, true, false, false},
        {"another inode", 1, false, false, false, false},
    };
    struct stat status {};
    ASSERT_EQ(::stat(source_.c_str(), &status), 0);
    letTimesLieBehind(source_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::writeBytes(source_, {1, 2, 3, 4});
        ASSERT_TRUE(restoreModified(source_, status));
        QMaSourceStamp stamp;
        ASSERT_TRUE(stamp.takeSource(source_.c_str()));
        ASSERT_TRUE(stamp.takeMade(made_.c_str()));
        ASSERT_TRUE(stamp.write(path_.c_str()));
        StampFields fields;
        ASSERT_TRUE(readFields(path_, fields));
        fields.files[0] += 1; // the device number it had before
        fields.files[1] += c.inodeMoved;
        if (c.madeMoved)
            fields.files[5] += 1;
        if (c.madeElsewhere)
            fields.files[5] += 2;
        ASSERT_TRUE(writeFields(path_, fields));
        if (c.otherContent) {
            qmtest::writeBytes(source_, {1, 2, 3, 5});
            ASSERT_TRUE(restoreModified(source_, status));
        }
        letTimesLieBehind(source_);
        const uint64_t before = QMaSourceStamp::sourceReads();
        string_ext<char> failure;
        EXPECT_EQ(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str(), &failure), c.holds);
        EXPECT_TRUE(failure.empty()) << failure.c_str();
        if (!c.holds)
            continue;
        EXPECT_EQ(QMaSourceStamp::sourceReads() - before, 1u) << "proven by the content";
        QMaSourceStamp written;
        ASSERT_TRUE(written.read(path_.c_str()));
        EXPECT_EQ(written.source().device, int64_t(status.st_dev)) << "the stamp took the new device number";
        EXPECT_EQ(written.made().device, int64_t(status.st_dev)) << "and the made file's";
        EXPECT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
        EXPECT_EQ(QMaSourceStamp::sourceReads() - before, 1u) << "and is not read again";
    }
}

// Once its digest proved the source's content the same after its change
// time alone moved, the stamp keeps the new change time: the next look does
// not read the source again. A stamp file that cannot be written (here one
// an unprivileged user may only read) stays as it was, and the stamp holds
// all the same; one that another making replaced meanwhile is left to it.
TEST_F(SourceStampTest, AStampProvenByTheContentIsWrittenBackWithTheNewChangeTime)
{
    ASSERT_EQ(::chmod(source_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(source_.c_str(), 0644), 0);
    letTimesLieBehind(source_);
    const uint64_t before = QMaSourceStamp::sourceReads();
    ASSERT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
    EXPECT_EQ(QMaSourceStamp::sourceReads() - before, 1u) << "the moved change time is proven by the content";
    ASSERT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()));
    EXPECT_EQ(QMaSourceStamp::sourceReads() - before, 1u) << "and not again";
    QMaSourceStamp::File now;
    ASSERT_TRUE(now.take(source_.c_str()));
    QMaSourceStamp written;
    ASSERT_TRUE(written.read(path_.c_str()));
    EXPECT_EQ(written.source(), now);
    EXPECT_TRUE(written.digested());

    // The same in memory for a stamp held, and the file left to a making
    // that replaced it meanwhile.
    QMaSourceStamp held;
    ASSERT_TRUE(held.read(path_.c_str()));
    const qmtest::Bytes own = qmtest::readBytes(path_);
    ASSERT_EQ(::chmod(source_.c_str(), 0600), 0);
    letTimesLieBehind(source_);
    const std::string other = path_ + ".other";
    qmtest::writeBytes(other, own);
    ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
    const uint64_t heldBefore = QMaSourceStamp::sourceReads();
    EXPECT_TRUE(held.checkAndRefreshFor(source_.c_str(), made_.c_str()));
    EXPECT_TRUE(held.checkAndRefreshFor(source_.c_str(), made_.c_str()));
    EXPECT_EQ(QMaSourceStamp::sourceReads() - heldBefore, 1u);
    QMaSourceStamp replaced;
    ASSERT_TRUE(replaced.read(path_.c_str()));
    EXPECT_NE(replaced.source(), held.source()) << "the replacing stamp is left as it was";

    // A stamp in a folder this user may only read: the open holds, and the
    // stamp stays as it was; the process reads the source once, and keeps
    // what that read proved while the source's status stays (a new program
    // reads it again).
    ASSERT_EQ(::chmod(temp_.dir().c_str(), 0555), 0);
    ASSERT_EQ(::chmod(source_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(made_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    letTimesLieBehind(source_);
    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        const uint64_t first = QMaSourceStamp::sourceReads();
        std::string answer;
        for (int open = 0; open < 2; ++open)
            answer += QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()) ? "holds " : "not ";
        return answer + std::to_string(QMaSourceStamp::sourceReads() - first);
    });
    ASSERT_EQ(::chmod(temp_.dir().c_str(), 0700), 0);
    EXPECT_EQ(seen, "holds holds 1");
    EXPECT_EQ(qmtest::readBytes(path_), own) << "the stamp it could not write is as it was";
}

// The digest stands for the source as it was taken: a source written
// between the take and the stamp's write (the same size, its time restored)
// leaves a stamp without one, which a later move of the change time does
// not pass.
TEST_F(SourceStampTest, ASourceWrittenBeforeTheStampIsWrittenLeavesItWithoutADigest)
{
    QMaSourceStamp stamp;
    ASSERT_TRUE(stamp.takeSource(source_.c_str()));
    struct stat status {};
    ASSERT_EQ(::stat(source_.c_str(), &status), 0);
    qmtest::writeBytes(source_, {9, 9, 9, 9});
    ASSERT_TRUE(restoreModified(source_, status));
    ASSERT_TRUE(stamp.takeMade(made_.c_str()));
    ASSERT_TRUE(stamp.write(path_.c_str()));
    QMaSourceStamp read;
    ASSERT_TRUE(read.read(path_.c_str()));
    EXPECT_FALSE(read.digested());
    EXPECT_FALSE(read.checkAndRefreshFor(source_.c_str(), made_.c_str()));
}

// A stamp written before stamps kept a digest is read, and holds as it did:
// until the source's change time moves.
TEST_F(SourceStampTest, AStampWithoutADigestIsReadAndAnyChangeTimeMoveTellsAChange)
{
    StampFields fields;
    ASSERT_TRUE(readFields(path_, fields));
    fields.version = 2;
    ASSERT_TRUE(writeFields(path_, fields));
    QMaSourceStamp stamp;
    ASSERT_TRUE(stamp.read(path_.c_str()));
    EXPECT_FALSE(stamp.digested());
    EXPECT_TRUE(stamp.checkAndRefreshFor(source_.c_str(), made_.c_str()));
    ASSERT_EQ(::chmod(source_.c_str(), 0600), 0);
    EXPECT_FALSE(stamp.checkAndRefreshFor(source_.c_str(), made_.c_str()));
}

// A damaged stamp whose files match both files but whose start or span is
// at or near the limits of its type is refused (the time check is never
// asked of it); a start before now and a span of at most the coarsest tick
// are taken. No case overflows the check's arithmetic.
TEST_F(SourceStampTest, AStartOrSpanThatCannotBeIsRefused)
{
    StampFields written;
    ASSERT_TRUE(readFields(path_, written));
    constexpr int64_t Max = std::numeric_limits<int64_t>::max();
    constexpr int64_t Min = std::numeric_limits<int64_t>::min();
    const int64_t hourAgo = nowNanoseconds() - 3'600'000'000'000;
    const int64_t longestSpan = 2'010'000'000;
    struct Case {
        int64_t began;
        int64_t span;
        bool read;
    };
    const Case cases[] = {
        {Min, 1, false},
        {Min + 1, Max, false},
        {Max, 1, false},
        {Max, Max, false},
        {0, written.span, false},
        {-1, written.span, false},
        {nowNanoseconds() + 3'600'000'000'000, written.span, false},
        {hourAgo, Max, false},
        {hourAgo, 0, false},
        {hourAgo, -1, false},
        {hourAgo, Min, false},
        {hourAgo, longestSpan + 1, false},
        {hourAgo, longestSpan, true},
        {1, longestSpan, true},
        {written.began, written.span, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.began) + " " + std::to_string(c.span));
        StampFields fields = written;
        fields.began = c.began;
        fields.span = c.span;
        ASSERT_TRUE(writeFields(path_, fields));
        QMaSourceStamp stamp;
        EXPECT_EQ(stamp.read(path_.c_str()), c.read);
        EXPECT_EQ(stamp.readError(), 0);
        // The source's times lie well away from each start that is taken.
        EXPECT_EQ(stamp.checkAndRefreshFor(source_.c_str(), made_.c_str()), c.read);
    }
}

// A process forked before the moment it acts in, so that it shares no open
// lock file with this one: told to go, it runs work, which answers through
// the descriptor it is given, and ends.
class LaterProcess {
public:
    explicit LaterProcess(const std::function<void(int answer)>& work)
    {
        if (::pipe(go_) != 0 || ::pipe(answer_) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(go_[1]);
            ::close(answer_[0]);
            char told = 0;
            if (::read(go_[0], &told, 1) == 1)
                work(answer_[1]);
            ::_exit(0);
        }
        ::close(go_[0]);
        ::close(answer_[1]);
    }
    ~LaterProcess() { end(); }
    LaterProcess(const LaterProcess&) = delete;
    LaterProcess& operator=(const LaterProcess&) = delete;

    // Lets the process run its work; the first byte it answers ('!' when
    // it answered none).
    char go()
    {
        char answered = '!';
        if (child_ > 0 && ::write(go_[1], "g", 1) == 1 && ::read(answer_[0], &answered, 1) != 1)
            answered = '!';
        return answered;
    }
    // Waits until the process has ended (at once when it was never told).
    void end()
    {
        if (child_ <= 0)
            return;
        ::close(go_[1]);
        ::close(answer_[0]);
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    int go_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
    pid_t child_ = -1;
};

// A stamp proven by the content is written back under the lock of the file
// it is named for, which guards it. Another process that takes that lock
// over from a killed holder (as an analysis of the file begins) in the
// moment between the making of the write-back's temporary and its kernel
// lock (held open here) finds the lock held and removes nothing: the stamp
// takes the new change time.
TEST_F(SourceStampTest, ATakeOverOfTheLockLeavesTheStampBeingWrittenBack)
{
    ASSERT_TRUE(qmtest::killedAfter([this] {
        static OsiFileLock killed;
        return killed.tryLock(made_.c_str());
    }));
    ASSERT_EQ(::chmod(source_.c_str(), 0600), 0);
    letTimesLieBehind(source_);
    LaterProcess analysis([this](int answer) {
        OsiFileLock lock;
        lock.guardCompanion(path_.c_str());
        const char took = lock.tryLock(made_.c_str()) ? 't' : 'h';
        (void)::write(answer, &took, 1);
    });
    std::string temporary;
    char other = 0;
    bool stayed = false;
    OsiIoFaults::holdBefore(OsiIoCall::Lock, "song.wav.qma.stamp.qmtmp", [&](const std::string& path) {
        if (!temporary.empty())
            return;
        temporary = path;
        other = analysis.go();
        stayed = std::filesystem::exists(path);
    });
    const bool holds = QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str());
    OsiIoFaults::holdBefore(OsiIoCall::Lock, "", {});
    analysis.end();
    EXPECT_TRUE(holds);
    ASSERT_FALSE(temporary.empty()) << "the stamp is written back";
    EXPECT_EQ(other, 'h') << "the lock is the write-back's";
    EXPECT_TRUE(stayed) << temporary;
    QMaSourceStamp::File now;
    ASSERT_TRUE(now.take(source_.c_str()));
    QMaSourceStamp written;
    ASSERT_TRUE(written.read(path_.c_str()));
    EXPECT_EQ(written.source(), now) << "the new change time is kept";
}

// A stamp written back never replaces the one another making of the file
// wrote after the look that found the stamp file as it was read: the making
// writes under the lock that guards the stamp, so it waits while the
// write-back holds it (its rename held open here) and writes after it. The
// stamp left is the making's, which holds for what it made.
TEST_F(SourceStampTest, AStampWrittenBackNeverReplacesOneAnotherMakingWroteMeanwhile)
{
    ASSERT_EQ(::chmod(source_.c_str(), 0600), 0);
    letTimesLieBehind(source_);
    QMaSourceStamp held;
    ASSERT_TRUE(held.read(path_.c_str()));
    // Answers 'w' when it waits for the lock, else 'd' once it wrote.
    LaterProcess making([this](int answer) {
        OsiFileLock lock;
        lock.guardCompanion(path_.c_str());
        const bool waits = !lock.tryLock(made_.c_str());
        if (waits) {
            (void)::write(answer, "w", 1);
            if (!lock.lockWhenFree(made_.c_str(), 10))
                return;
        }
        qmtest::writeBytes(made_, {8, 8, 8, 8, 8});
        QMaSourceStamp stamp;
        const bool written =
            stamp.takeSource(source_.c_str()) && stamp.takeMade(made_.c_str()) && stamp.write(path_.c_str());
        if (!waits)
            (void)::write(answer, written ? "d" : "f", 1);
    });
    char other = 0;
    OsiIoFaults::holdBefore(OsiIoCall::Rename, path_, [&](const std::string& path) {
        if (path == path_ && other == 0)
            other = making.go();
    });
    const bool holds = held.checkAndRefreshFor(source_.c_str(), made_.c_str());
    OsiIoFaults::holdBefore(OsiIoCall::Rename, "", {});
    making.end();
    EXPECT_TRUE(holds);
    EXPECT_EQ(other, 'w') << "the making waits for the write-back";
    EXPECT_TRUE(QMaSourceStamp::current(path_.c_str(), source_.c_str(), made_.c_str()))
        << "the making's stamp is the one left";
}

} // namespace
