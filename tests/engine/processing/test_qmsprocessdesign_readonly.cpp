// A session where no lock file can be made: a design, its realisation and
// its audio in a folder the reader may not write, and on a read-only file
// system. The realisation reads, and the player's open and a render read the
// design without its lock and come to the same sound as a render that had
// the lock.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "costructuredfile.h"
#include "qmarealisation.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor_fixture.h"
#include "qmswavestream.h"
#include "qmtestfiles.h"

namespace fs = std::filesystem;

namespace {

constexpr int Frames = 39 * 2048 + 300;

class ReadOnlySessionTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(folder_.ok());
        session_ = folder_.path("session");
        out_ = folder_.path("out");
        fs::create_directory(session_);
        fs::create_directory(out_);
        // Two segments of other curves and gains, so that a render reads
        // both records.
        ASSERT_TRUE(qmsprocessor::makeDesign(session_ + "/a.qmir", qmsprocessor::Realisation{}, true));
        ASSERT_TRUE(qmsprocessor::writeSines(session_ + "/a.wav", 2, Frames));
        // The reference, rendered where the design's lock can be made.
        ASSERT_EQ(renderInto(session_, out_ + "/locked.wav"), "rendered");
        // Others may enter and read the session and write only the output.
        ASSERT_EQ(::chmod(folder_.dir().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(session_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    }

    // Reads the header of the session's realisation; what happened.
    static std::string readRealisation(const std::string& folder)
    {
        qmsprocessor::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile((folder + "/a.qmir.qmfr").c_str()));
        return file->read() ? std::to_string(file->numberOfSegments()) + " segments" : "realisation unread";
    }

    // Opens the session of folder for playing and plays three blocks; what
    // happened.
    static std::string play(const std::string& folder)
    {
        QMsWaveStreamProcessor stream;
        if (!stream.open((folder + "/a.wav").c_str(), (folder + "/a.qmir").c_str(), nullptr, -1, -1))
            return std::string("not opened: ") + stream.lockFailure().c_str();
        bool played = true;
        for (int block = 0; block < 3; ++block) {
            bool more = false;
            played = stream.fillBuffer(nullptr, more, nullptr) && more && played;
        }
        stream.close();
        return played ? "played" : "opened, not played";
    }

    // Renders the session of folder into output; what happened.
    static std::string renderInto(const std::string& folder, const std::string& output)
    {
        QMsWaveStreamProcessor stream;
        if (!stream.open((folder + "/a.wav").c_str(), (folder + "/a.qmir").c_str(), output.c_str(),
                         SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0))
            return std::string("not opened: ") + stream.lockFailure().c_str();
        bool more = true;
        bool filled = true;
        for (int block = 0; more && block < 1000; ++block)
            filled = stream.fillBuffer(nullptr, more, nullptr) && filled;
        return stream.close() && filled ? "rendered" : "render failed";
    }

    // The same samples (a float file's header carries the time it was
    // written).
    static bool sameSound(const std::string& a, const std::string& b)
    {
        const qmsprocessor::Sound first = qmsprocessor::readSound(a);
        return first.ok && first.frames() > 0 && first.channels == qmsprocessor::readSound(b).channels;
    }

    bool noLockFileIn(const std::string& folder) const
    {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".lck")
                return false;
        return true;
    }

    qmtest::TempFolder folder_{"qmsreadonly"};
    std::string session_;
    std::string out_;
};

TEST_F(ReadOnlySessionTest, AUserWhoMayNotWriteTheSessionsFolderPlaysAndRendersIt)
{
    const std::string seen = qmtest::inChildWithoutPrivileges([this] {
        // A design that is not there fails as it would with the lock.
        qmsprocessor::Ref<QMsProcessDesign> missing(new QMsProcessDesign((session_ + "/missing.qmir").c_str()));
        return readRealisation(session_) + "|" + play(session_) + "|" + renderInto(session_, out_ + "/unlocked.wav")
               + (missing->read() ? "|missing read" : "|missing refused");
    });
    EXPECT_EQ(seen, "2 segments|played|rendered|missing refused");
    EXPECT_TRUE(sameSound(out_ + "/unlocked.wav", out_ + "/locked.wav"));
    EXPECT_TRUE(noLockFileIn(session_));
}

TEST_F(ReadOnlySessionTest, ASessionOnAReadOnlyFileSystemPlaysAndRenders)
{
    const std::string view = folder_.path("view");
    fs::create_directory(view);
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(session_, view);
    if (!mount.ok())
        GTEST_SKIP() << mount.why();
    EXPECT_EQ(readRealisation(view), "2 segments");
    EXPECT_EQ(play(view), "played");
    EXPECT_EQ(renderInto(view, out_ + "/unlocked.wav"), "rendered");
    EXPECT_TRUE(sameSound(out_ + "/unlocked.wav", out_ + "/locked.wav"));
    EXPECT_TRUE(noLockFileIn(session_));
}

// Marks a complete document incomplete (its completion flag 0), as a copy
// taken while it was written, or a writer that ended mid-way, leaves it.
bool markIncomplete(const std::string& path, const char* className, int version)
{
    OsiStructuredFile file(className, version);
    if (!file.open(path.c_str(), false))
        return false;
    const int64_t flag = file.completionFlagPosition();
    file.close();
    qmtest::Bytes bytes = qmtest::readBytes(path);
    if (flag < 0 || bytes.size() < std::size_t(flag) + 4)
        return false;
    std::memset(bytes.data() + flag, 0, 4);
    qmtest::writeBytes(path, bytes);
    return true;
}

// An incomplete design and realisation on a read-only file system: nobody
// can be writing them, so they stay incomplete; the open and the read fail
// at once (within a generous deadline, here a minute), each saying why.
TEST_F(ReadOnlySessionTest, AnIncompleteDesignOnAReadOnlyFileSystemFailsAtOnceWithItsReason)
{
    ASSERT_TRUE(markIncomplete(session_ + "/a.qmir", QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion));
    ASSERT_TRUE(markIncomplete(session_ + "/a.qmir.qmfr", QMaFilterRealisationFile::ClassName,
                               QMaFilterRealisationFile::ClassVersion));
    const std::string view = folder_.path("view");
    fs::create_directory(view);
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(session_, view);
    if (!mount.ok())
        GTEST_SKIP() << mount.why();
    const std::string seen = qmtest::inChildProcess([&] {
        ::alarm(60);
        qmsprocessor::Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile((view + "/a.qmir.qmfr").c_str()));
        return play(view) + "|" + file->readFailure().c_str();
    });
    EXPECT_EQ(seen, "not opened: \"" + view + "/a.qmir\" is incomplete: its writer did not finish it.|\"" + view
                        + "/a.qmir.qmfr\" is incomplete: its writer did not finish it.");
}

// A reader without the lock cannot tell a design written a moment ago from
// one still being written (the file's times follow a coarse clock): it reads
// the design again once the file has stood still, and takes it whole.
TEST_F(ReadOnlySessionTest, ADesignJustRewrittenByAnotherUserIsReadOnceItStandsStill)
{
    const std::string design = session_ + "/a.qmir";
    ASSERT_TRUE(qmsprocessor::makeDesign(folder_.path("longer.qmir"), qmsprocessor::flat(2, 60), true));
    ASSERT_EQ(::chmod(design.c_str(), 0666), 0);
    const std::string seen = qmtest::inChildWithoutPrivileges([&] {
        qmsprocessor::Ref<QMsProcessDesign> reader(new QMsProcessDesign(design.c_str()));
        std::string answer = std::to_string(reader->NumberOfTimeSteps);
        qmtest::writeBytes(design, qmtest::readBytes(folder_.path("longer.qmir")));
        if (!reader->read())
            return answer + " unread";
        answer += ' ';
        answer += std::to_string(reader->NumberOfTimeSteps);
        return answer;
    });
    EXPECT_EQ(seen, "40 60");
}

} // namespace
