// The flat realisation of an audio file opened without one: analysed into
// its working folder (or the user's own where the folder beside it cannot be
// written), realised flat there, reused later, refused for a file that is
// not sound, stopped on request, and what a failed or stopped attempt made
// removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cofilelock.h"
#include "coiofaults.h"
#include "copath.h"
#include "qmadocument.h"
#include "qmasession_fixture.h"
#include "qmasourcestamp.h"
#include "qmsoundfile.h"
#include "qmsconvertmp3.h"
#include "qmsflatrealisation.h"
#include "qmsworkingfolder.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

namespace fs = std::filesystem;

void record(int percent, void* user)
{
    static_cast<std::vector<int>*>(user)->push_back(percent);
}

// A source of bursts lasting seconds at path.
void writeSource(const std::string& path, int seconds)
{
    qmasession::BurstSignal bursts;
    bursts.frames = seconds * 44100;
    ASSERT_TRUE(qmasession::writeBursts(path, bursts));
}

TEST(QMsFlatRealisation, MadeInTheWorkingFolderAndReusedLater)
{
    qmtest::TempFolder folder("qmsflat");
    const std::string audio = folder.path("my take.wav");
    qmasession::BurstSignal bursts;
    bursts.frames = 3 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));

    std::vector<int> reports;
    QMsFlatRealisation flat;
    ASSERT_TRUE(flat.make(audio.c_str(), &record, &reports)) << flat.reason().c_str();
    const std::string expected = audio + ".qmc/my take.wav.null.qmfr";
    EXPECT_EQ(std::string(flat.path().c_str()), expected);
    EXPECT_EQ(std::string(QMsFlatRealisation::pathFor(audio.c_str(), (audio + ".qmc").c_str()).c_str()), expected);

    // One flat segment over the whole file, no gain of its own.
    QMaFilterRealisationFile* file = new QMaFilterRealisationFile(expected.c_str());
    ASSERT_TRUE(file->read());
    EXPECT_EQ(file->numberOfSegments(), 1);
    EXPECT_EQ(file->outerGain(), 0.0);
    EXPECT_GE(file->numberOfTimeSteps(), 60) << "3 s in 0.05 s steps";
    file->removeReference();

    // The analysis's progress in 5 % steps from 0 to 100, each once.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i], reports[i - 1]);
        EXPECT_EQ(reports[i] % 5, 0);
    }

    // Opened again, the kept analysis is used: nothing to wait for.
    reports.clear();
    QMsFlatRealisation again;
    ASSERT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
    EXPECT_EQ(std::string(again.path().c_str()), expected);
    EXPECT_TRUE(reports.empty());
}

// Sets a file's modification time to the nanosecond, as cp -p, unzip or a
// restore from a backup do.
bool setModified(const std::string& path, int64_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int32_t timeStepsOf(const std::string& realisation)
{
    QMaFilterRealisationFile* file = new QMaFilterRealisationFile(realisation.c_str());
    const int32_t steps = file->read() ? file->numberOfTimeSteps() : -1;
    file->removeReference();
    return steps;
}

// What is kept for a source is used only while it was made from the source
// as it is now: a source replaced by another take (longer or shorter, with
// an older time, or rewritten in the same second; in place or by a rename)
// is analysed and realised again, and fits the new take.
TEST(QMsFlatRealisation, MadeOnlyFromTheSourceAsItIsNow)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflattake");
    constexpr int64_t Time = 1700000000;
    struct Case {
        const char* name;
        int64_t frames;    // of the new take
        bool inPlace;      // written over the old one, else renamed over it
        int64_t seconds;   // its time
        long nanoseconds;
    };
    const Case cases[] = {
        {"a longer take with an older time, copied over it", 5 * 44100, true, Time - 1000, 0},
        {"a longer take with an older time, renamed over it", 5 * 44100, false, Time - 1000, 0},
        {"a shorter take with an older time", 2 * 44100, false, Time - 1000, 0},
        {"rewritten in the same second", 3 * 44100, true, Time, 700000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string audio = folder.path(std::string(c.name) + ".wav");
        qmasession::BurstSignal bursts;
        bursts.frames = 3 * 44100;
        ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
        ASSERT_TRUE(setModified(audio, Time, 100000000));
        std::vector<int> reports;
        QMsFlatRealisation first;
        ASSERT_TRUE(first.make(audio.c_str(), &record, &reports)) << first.reason().c_str();

        // The new take, and a copy of it opened fresh for what fits it.
        bursts.frames = c.frames;
        bursts.frequency = 500.0;
        const std::string take = folder.path("take.wav");
        ASSERT_TRUE(qmasession::writeBursts(take, bursts));
        if (c.inPlace)
            qmtest::writeBytes(audio, qmtest::readBytes(take));
        else
            std::filesystem::rename(take, audio);
        ASSERT_TRUE(setModified(audio, c.seconds, c.nanoseconds));
        const std::string fresh = folder.path("fresh " + std::string(c.name) + ".wav");
        std::filesystem::copy_file(audio, fresh);
        QMsFlatRealisation reference;
        ASSERT_TRUE(reference.make(fresh.c_str(), nullptr, nullptr)) << reference.reason().c_str();

        reports.clear();
        QMsFlatRealisation again;
        ASSERT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
        EXPECT_FALSE(reports.empty()) << "analysed again";
        EXPECT_EQ(timeStepsOf(again.path().c_str()), timeStepsOf(reference.path().c_str()));
        std::filesystem::remove(take);
    }
}

// A file replaced by another take has its analysis and flat realisation
// made afresh; the designs in its working folder were made for the former
// take: they stay as they are, and their stamps (the former analysis's,
// given them as it is made again) tell them made for another content, so
// that nothing proposes them for the new take. A design made after is the
// new take's, and nothing is given a stamp while the take stays.
TEST(QMsFlatRealisation, DesignsMadeForTheFormerTakeAreNotTheNewTakes)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatdesigns");
    const std::string audio = folder.path("take.wav");
    qmasession::BurstSignal bursts;
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(audio.c_str(), nullptr, nullptr)) << first.reason().c_str();
    const std::string realisation = first.path().c_str();
    const std::string design = audio + ".qmc/mine.qmfr";
    qmtest::writeBytes(design, {1, 2, 3});
    const auto madeForAnother = [&audio](const std::string& made) {
        return QMaSourceStamp::madeForAnother(QMaSourceStamp::besideMade(made.c_str()).c_str(), audio.c_str(),
                                              made.c_str());
    };
    QMsFlatRealisation same;
    ASSERT_TRUE(same.make(audio.c_str(), nullptr, nullptr)) << same.reason().c_str();
    EXPECT_FALSE(madeForAnother(design)) << "the take's own design";
    EXPECT_FALSE(std::filesystem::exists(QMaSourceStamp::besideMade(design.c_str()).c_str()));

    const OsiFileStamp before = [&] { OsiFileStamp stamp; stamp.take(realisation.c_str()); return stamp; }();
    const std::string take = folder.path("other take.wav");
    bursts.frequency = 660.0;
    ASSERT_TRUE(qmasession::writeBursts(take, bursts));
    std::filesystem::rename(take, audio);
    std::vector<int> reports;
    QMsFlatRealisation again;
    ASSERT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
    EXPECT_FALSE(reports.empty()) << "analysed again";
    OsiFileStamp after;
    ASSERT_TRUE(after.take(again.path().c_str()));
    EXPECT_NE(after, before) << "the flat realisation made afresh";
    EXPECT_EQ(qmtest::readBytes(design), (qmtest::Bytes{1, 2, 3})) << "the user's design stays as it was";
    EXPECT_TRUE(madeForAnother(design)) << "made for the former take";
    EXPECT_FALSE(madeForAnother(realisation)) << "the flat realisation is the new take's";
    const std::string newer = audio + ".qmc/new.qmfr";
    qmtest::writeBytes(newer, {4});
    EXPECT_FALSE(madeForAnother(newer)) << "a design made for the new take";
}

// A flat realisation made from the source as it is now is used as it is at
// the next open: the kept analysis is not even read again.
TEST(QMsFlatRealisation, ACurrentRealisationIsUsedAsItIs)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatcurrent");
    const std::string audio = folder.path("long take.wav");
    qmasession::BurstSignal bursts;
    bursts.frames = 4 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(audio.c_str(), nullptr, nullptr)) << first.reason().c_str();
    const std::string realisation = first.path().c_str();
    const OsiFileStamp before = [&] { OsiFileStamp stamp; stamp.take(realisation.c_str()); return stamp; }();
    // Without the analysis, only a realisation taken as it is can open at
    // once.
    ASSERT_TRUE(std::filesystem::remove(audio + ".qmc/long take.wav.qma"));

    std::vector<int> reports;
    QMsFlatRealisation again;
    ASSERT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
    EXPECT_EQ(std::string(again.path().c_str()), realisation);
    EXPECT_TRUE(reports.empty()) << "nothing analysed";
    OsiFileStamp after;
    after.take(realisation.c_str());
    EXPECT_EQ(after, before) << "the realisation is not made again";
}

// Two opens of one new file: the one that made the working folder is
// cancelled while the other waits for the analysis it was making. The other
// keeps the folder, analyses the file itself and keeps what it made there.
TEST(QMsFlatRealisation, ACancelledOpenLeavesWhatAnotherOpenMade)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflattwo");
    const std::string audio = folder.path("running.wav");
    writeSource(audio, 20);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t other = -1;
    const auto startOther = [&] {
        other = ::fork();
        if (other == 0) {
            ::close(started[0]);
            QMsFlatRealisation flat;
            bool told = false;
            std::vector<int> reports;
            const bool made = flat.make(audio.c_str(), &record, &reports, [&] {
                if (!told)
                    told = ::write(started[1], "s", 1) == 1;
                return false;
            });
            ::_exit(!made ? 1 : reports.empty() || reports.back() != 100 ? 2 : 0);
        }
        ::close(started[1]);
    };
    int asked = 0;
    QMsFlatRealisation cancelled;
    EXPECT_FALSE(cancelled.make(audio.c_str(), nullptr, nullptr, [&] {
        if (++asked < 3)
            return false;
        startOther();
        char byte = 0;
        EXPECT_EQ(::read(started[0], &byte, 1), 1) << "the other open waits";
        return true;
    }));
    EXPECT_TRUE(cancelled.cancelled());
    int otherStatus = -1;
    ::waitpid(other, &otherStatus, 0);
    ::close(started[0]);
    ASSERT_TRUE(WIFEXITED(otherStatus));
    EXPECT_EQ(WEXITSTATUS(otherStatus), 0) << "the other open analysed the file and succeeded (1: failed, 2: it "
                                              "analysed nothing)";
    const std::string realisation = QMsFlatRealisation::pathFor(audio.c_str(), (audio + ".qmc").c_str()).c_str();
    EXPECT_GT(timeStepsOf(realisation), 0) << "and keeps what it made";
    EXPECT_TRUE(fs::exists(audio + ".qmc/running.wav.qma"));
}

// Flags that threads set and wait for, each wait with a generous deadline:
// a test whose threads do not meet fails rather than hangs.
class Meeting {
public:
    void mark(bool& flag)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            flag = true;
        }
        changed_.notify_all();
    }
    bool await(const bool& flag)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&flag] { return flag; });
    }
    bool awaitEither(const bool& first, const bool& second)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return first || second; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
};

// Ends the analysis seam with the test.
struct BeforeStampSeam {
    explicit BeforeStampSeam(std::function<void(const char*)> seam) { QMaAnalysisFile::BeforeStamp = std::move(seam); }
    ~BeforeStampSeam() { QMaAnalysisFile::BeforeStamp = nullptr; }
};

// Two opens of one new file a moment apart (two windows), neither
// cancelled: the later one comes while the earlier one analyses, by the
// file's own path or through a symbolic link to its folder (one file, two
// paths). Each open is held where the other could harm it: the later one
// until the earlier one's analysis is stored, the earlier one then until
// the later one has stored an analysis of its own (and not yet its stamp)
// or has ended. The later open waits for the earlier one's analysis and
// uses it: both open the same realisation, and the file is analysed once.
TEST(QMsFlatRealisation, TwoOpensOfOneNewFileMakeOneAnalysis)
{
    ASSERT_TRUE(qmafixture::loadModule());
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "the later open through a link to the folder" : "both by one path");
        qmtest::TempFolder folder("qmsflatboth");
        const std::string audio = folder.path("song.wav");
        writeSource(audio, 6);
        ASSERT_EQ(::symlink(folder.dir().c_str(), folder.path("linked").c_str()), 0);
        const std::string laterAudio = throughLink ? folder.path("linked/song.wav") : audio;
        Meeting meeting;
        bool laterAsked = false, earlierStored = false, laterStored = false, earlierEnded = false, laterEnded = false;
        const std::thread::id earlierThread = std::this_thread::get_id();
        std::atomic<int> analyses{0};
        const BeforeStampSeam seam([&](const char*) {
            ++analyses;
            if (std::this_thread::get_id() != earlierThread) {
                meeting.mark(laterStored);
                meeting.await(earlierEnded);
            }
        });
        std::thread laterOpen;
        bool laterMade = false;
        std::string laterPath, laterReason;
        std::vector<int> laterReports;
        const auto openLater = [&] {
            QMsFlatRealisation later;
            int asked = 0;
            laterMade = later.make(laterAudio.c_str(), &record, &laterReports, [&] {
                if (++asked == 1)
                    meeting.mark(laterAsked);
                else if (asked == 2)
                    meeting.await(earlierStored);
                return false;
            });
            laterPath = later.path().c_str();
            laterReason = later.reason().c_str();
            meeting.mark(laterEnded);
        };
        std::function<void(int)> earlierProgress = [&](int percent) {
            if (percent < 100)
                return;
            meeting.mark(earlierStored);
            meeting.awaitEither(laterStored, laterEnded);
        };
        QMsFlatRealisation earlier;
        const bool earlierMade = earlier.make(
            audio.c_str(),
            [](int percent, void* user) { (*static_cast<std::function<void(int)>*>(user))(percent); },
            &earlierProgress, [&] {
                if (!laterOpen.joinable()) {
                    laterOpen = std::thread(openLater);
                    EXPECT_TRUE(meeting.await(laterAsked)) << "the later open came";
                }
                return false;
            });
        meeting.mark(earlierEnded);
        if (laterOpen.joinable())
            laterOpen.join();
        EXPECT_TRUE(earlierMade) << earlier.reason().c_str();
        ASSERT_TRUE(laterMade) << laterReason;
        EXPECT_EQ(analyses.load(), 1) << "the file is analysed once";
        EXPECT_TRUE(laterReports.empty()) << "the later open analysed nothing";
        EXPECT_EQ(laterPath, QMsFlatRealisation::pathFor(laterAudio.c_str(), (laterAudio + ".qmc").c_str()).c_str());
        EXPECT_TRUE(fs::equivalent(laterPath, earlier.path().c_str())) << "one realisation";
        EXPECT_GT(timeStepsOf(laterPath), 0);
    }
}

// One file opened one after another by two paths (through a symbolic link
// to its folder, and by its folder's own path) while a session opened by the
// first plays from its working folder: the later opens find what the first
// made and use it as it is. Nothing is analysed or realised again, and the
// session's files stay there, as they were, throughout.
TEST(QMsFlatRealisation, OneFileOpenedByTwoPathsIsAnalysedOnce)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatpaths");
    const std::string audio = folder.path("music/song.wav");
    fs::create_directories(folder.path("music"));
    writeSource(audio, 4);
    const std::string linked = folder.path("linked");
    ASSERT_EQ(::symlink(folder.path("music").c_str(), linked.c_str()), 0);
    const std::string byLink = linked + "/song.wav";
    std::atomic<int> analyses{0};
    const BeforeStampSeam seam([&](const char*) { ++analyses; });
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(byLink.c_str(), nullptr, nullptr)) << first.reason().c_str();
    ASSERT_EQ(analyses.load(), 1);
    const std::string working = byLink + ".qmc";
    const std::string realisation = first.path().c_str();
    const std::vector<std::string> session = {realisation,
                                              QMaSourceStamp::besideMade(realisation.c_str()).c_str(),
                                              working + "/song.wav.qma",
                                              QMaSourceStamp::besideMade((working + "/song.wav.qma").c_str()).c_str()};
    std::vector<string_ext<char>> uses;
    std::map<std::string, ino_t> inodes;
    for (const std::string& file : session) {
        uses.push_back(file.c_str());
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
        inodes[file] = status.st_ino;
    }
    const auto playing = QMsWorkingFolder::holding(byLink.c_str(), working.c_str(), uses);
    ASSERT_TRUE(playing);
    std::vector<std::string> missing;
    const auto look = [&] {
        for (const std::string& file : session)
            if (!fs::exists(file))
                missing.push_back(file);
        return false;
    };
    for (const std::string& path : {audio, byLink, audio}) {
        SCOPED_TRACE(path);
        std::vector<int> reports;
        QMsFlatRealisation later;
        ASSERT_TRUE(later.make(path.c_str(), &record, &reports, look)) << later.reason().c_str();
        EXPECT_TRUE(reports.empty()) << "nothing analysed";
        EXPECT_TRUE(fs::equivalent(later.path().c_str(), realisation));
    }
    EXPECT_EQ(analyses.load(), 1) << "the file is analysed once";
    EXPECT_TRUE(missing.empty()) << "missing while a later open ran: " << (missing.empty() ? "" : missing.front());
    for (const std::string& file : session) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_ino, inodes[file]) << file << " is the one the session plays from";
    }
}

// A session plays a file from its flat realisation and analysis (holding
// all that was made for it, as a session does) when the file is replaced by
// another take and opened again by the other spelling of its path: the new
// open analyses the new take and is served, while the session's files stay
// in place from the analysis's start to its end. What was kept because the
// session used it is not taken for the new take's: the new open's files are
// those an analysis of the new take makes where nothing stood before.
TEST(QMsFlatRealisation, AnAnalysisLeavesWhatAPlayingSessionUses)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatplaying");
    const std::string audio = folder.path("music/song.wav");
    fs::create_directories(folder.path("music"));
    constexpr int64_t Time = 1700000000;
    writeSource(audio, 4);
    ASSERT_TRUE(setModified(audio, Time, 0));
    const std::string linked = folder.path("linked");
    ASSERT_EQ(::symlink(folder.path("music").c_str(), linked.c_str()), 0);
    const std::string byLink = linked + "/song.wav";
    const std::string working = byLink + ".qmc";
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(byLink.c_str(), nullptr, nullptr)) << first.reason().c_str();
    const std::vector<string_ext<char>> uses = QMaAnalysisFile::intermediateFiles(byLink.c_str(), working.c_str());
    const std::vector<std::string> session = qmtest::existing(uses);
    ASSERT_GE(session.size(), 4u);
    // A new take of another length and sound, written in place.
    qmasession::BurstSignal bursts;
    bursts.frames = 2 * 44100;
    bursts.frequency = 500.0;
    const std::string take = folder.path("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(take, bursts));
    std::map<std::string, qmtest::Bytes> made;
    {
        const auto playing = QMsWorkingFolder::holding(byLink.c_str(), working.c_str(), uses);
        ASSERT_TRUE(playing);
        qmtest::writeBytes(audio, qmtest::readBytes(take));
        ASSERT_TRUE(setModified(audio, Time + 100, 0));
        std::vector<std::string> missing;
        int looks = 0;
        const auto look = [&] {
            ++looks;
            for (const std::string& file : session)
                if (!fs::exists(file) && std::find(missing.begin(), missing.end(), file) == missing.end())
                    missing.push_back(file);
            return false;
        };
        struct Looked {
            std::function<bool()> look;
            std::vector<int> reports;
        } looked{look, {}};
        const QMsFlatRealisationProgress progress = [](int percent, void* user) {
            auto* looked = static_cast<Looked*>(user);
            looked->reports.push_back(percent);
            looked->look();
        };
        QMsFlatRealisation later;
        ASSERT_TRUE(later.make(audio.c_str(), progress, &looked, look)) << later.reason().c_str();
        ASSERT_FALSE(looked.reports.empty()) << "the new take is analysed";
        EXPECT_EQ(looked.reports.front(), 0) << "looked at from the analysis's start";
        EXPECT_GT(looks, 2);
        EXPECT_TRUE(missing.empty()) << "missing while the analysis ran: " << (missing.empty() ? "" : missing.front());
        EXPECT_TRUE(fs::equivalent(later.path().c_str(), first.path().c_str()));
        for (const std::string& file : session) {
            ASSERT_TRUE(fs::exists(file)) << file;
            made[file] = qmtest::readBytes(file);
        }
    }
    // The same take analysed where nothing stood before makes the same files
    // (a stamp also names the file it stamps, made anew).
    fs::remove_all(working);
    QMsFlatRealisation fresh;
    ASSERT_TRUE(fresh.make(audio.c_str(), nullptr, nullptr)) << fresh.reason().c_str();
    const std::string stampExtension = QMaSourceStamp::Extension;
    for (const std::string& file : session) {
        ASSERT_TRUE(fs::exists(file)) << file;
        if (file.size() > stampExtension.size()
            && file.compare(file.size() - stampExtension.size(), stampExtension.size(), stampExtension) == 0)
            continue;
        EXPECT_TRUE(qmtest::readBytes(file) == made[file]) << file << " is the new take's";
    }
}

// The open that analyses a new file is killed while another open of it
// waits for that analysis: the other analyses the file itself, without
// waiting longer for a process that has ended, and opens it.
TEST(QMsFlatRealisation, AnOpenWhoseAnalyserWasKilledAnalysesTheFileItself)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatkilled");
    const std::string audio = folder.path("song.wav");
    writeSource(audio, 6);
    int analysing[2];
    ASSERT_EQ(::pipe(analysing), 0);
    const pid_t analyser = ::fork();
    ASSERT_NE(analyser, -1);
    if (analyser == 0) {
        QMsFlatRealisation flat;
        flat.make(audio.c_str(), nullptr, nullptr, [&] {
            (void)!::write(analysing[1], "a", 1);
            for (;;)
                ::pause();
            return true;
        });
        ::_exit(1);
    }
    char byte = 0;
    ASSERT_EQ(::read(analysing[0], &byte, 1), 1);
    ::close(analysing[0]);
    ::close(analysing[1]);
    bool killed = false;
    std::vector<int> reports;
    QMsFlatRealisation waiting;
    const bool made = waiting.make(audio.c_str(), &record, &reports, [&] {
        // Asked first while the open waits: the analyser ends then.
        if (!killed) {
            ::kill(analyser, SIGKILL);
            ::waitpid(analyser, nullptr, 0);
            killed = true;
        }
        return false;
    });
    if (!killed) {
        ::kill(analyser, SIGKILL);
        ::waitpid(analyser, nullptr, 0);
    }
    EXPECT_TRUE(made) << waiting.reason().c_str();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0) << "the progress of its own analysis";
    EXPECT_EQ(reports.back(), 100);
    EXPECT_GT(timeStepsOf(waiting.path().c_str()), 0);
    // The open that took the killed one's place removed the analysis that
    // one left half written, however young.
    for (const auto& entry : fs::directory_iterator(audio + ".qmc"))
        EXPECT_EQ(entry.path().filename().string().find(".qmtmp"), std::string::npos) << entry.path();
}

// What a writer killed under one of the flat realisation's locks left half
// written goes with the next open, which takes that lock over, however
// young: the analysis and its stamp (under the analysis's lock) and the
// realisation (under its own).
TEST(QMsFlatRealisation, WhatAWriterKilledUnderItsLocksLeftGoesWithTheNextOpen)
{
    ASSERT_TRUE(qmafixture::loadModule());
    struct Case {
        const char* file;
        const char* lockedBy;
    };
    const Case cases[] = {{"song.wav.qma", "song.wav.qma"},
                          {"song.wav.qma.stamp", "song.wav.qma"},
                          {"song.wav.null.qmfr", "song.wav.null.qmfr"}};
    for (const Case& killedIn : cases) {
        SCOPED_TRACE(killedIn.file);
        qmtest::TempFolder folder("qmsflatleft");
        const std::string audio = folder.path("song.wav");
        writeSource(audio, 2);
        const std::string working = audio + ".qmc";
        ASSERT_TRUE(fs::create_directory(working));
        const std::string target = working + "/" + killedIn.file;
        const std::string locked = working + "/" + killedIn.lockedBy;
        ASSERT_TRUE(qmtest::killedAfter([&] {
            static OsiFileLock lock;
            static OsiWriterTemporary file, document;
            return lock.tryLock(locked.c_str()) && file.createFile(target.c_str())
                && document.createFolder(target.c_str());
        }));
        const auto temporaries = [&] {
            std::vector<std::string> found;
            for (const auto& entry : fs::directory_iterator(working))
                if (entry.path().filename().string().find(".qmtmp") != std::string::npos)
                    found.push_back(entry.path().filename().string());
            return found;
        };
        ASSERT_EQ(temporaries().size(), 2u);

        QMsFlatRealisation flat;
        ASSERT_TRUE(flat.make(audio.c_str(), nullptr, nullptr)) << flat.reason().c_str();
        EXPECT_EQ(temporaries(), std::vector<std::string>());
    }
}

// Two opens of one new file, both cancelled: the one that made the working
// folder first, while the other waits for its analysis, then the other.
// The last to go takes away the folder the first one made, left empty.
TEST(QMsFlatRealisation, TwoCancelledOpensOfOneNewFileLeaveNoWorkingFolder)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatcancelboth");
    const std::string audio = folder.path("song.wav");
    writeSource(audio, 6);
    Meeting meeting;
    bool laterWaits = false;
    std::atomic<bool> earlierEnded{false};
    std::thread laterOpen;
    bool laterMade = true, laterCancelled = false;
    const auto openLater = [&] {
        QMsFlatRealisation later;
        bool asked = false;
        laterMade = later.make(audio.c_str(), nullptr, nullptr, [&] {
            if (!asked)
                meeting.mark(laterWaits);
            asked = true;
            return earlierEnded.load();
        });
        laterCancelled = later.cancelled();
    };
    QMsFlatRealisation earlier;
    const bool earlierMade = earlier.make(audio.c_str(), nullptr, nullptr, [&] {
        if (!laterOpen.joinable()) {
            laterOpen = std::thread(openLater);
            EXPECT_TRUE(meeting.await(laterWaits)) << "the later open came";
        }
        return true;
    });
    EXPECT_FALSE(earlierMade);
    EXPECT_TRUE(earlier.cancelled());
    EXPECT_TRUE(fs::exists(audio + ".qmc")) << "held by the later open";
    earlierEnded = true;
    if (laterOpen.joinable())
        laterOpen.join();
    EXPECT_FALSE(laterMade);
    EXPECT_TRUE(laterCancelled);
    EXPECT_FALSE(fs::exists(audio + ".qmc")) << "no empty working folder stays";
}

// An open cancelled once its work had ended (a cancel heard while the flat
// filter was realised from a kept analysis, a step that cannot stop
// half-way) is discarded through the one clean-up: what the open made goes,
// but what another open uses; kept() names what stays, and only files that
// are there. The flat files a remake from the kept analysis wrote over
// files that stood before it began stay as they were found.
TEST(QMsFlatRealisation, ADiscardedOpenKeepsWhatAnotherOpenUses)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatlate");
    qmasession::BurstSignal bursts;
    bursts.frames = 4 * 44100;
    const std::string audio = folder.path("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    const std::string working = audio + ".qmc";
    std::string flat;
    {
        QMsFlatRealisation first;
        ASSERT_TRUE(first.make(audio.c_str(), nullptr, nullptr)) << first.reason().c_str();
        flat = first.path().c_str();
    }
    const std::string stamp = QMaSourceStamp::besideMade(flat.c_str()).c_str();
    const std::string analysis = working + "/take.wav.qma";
    // The flat filter, the plan spectra and the realisation's stamp, written
    // afresh with the realisation.
    const std::string flatFiles[] = {working + "/take.wav.null.qmf", working + "/take.wav.null.qmfs",
                                     working + "/take.wav.qmfs", working + "/take.wav.qmfbs", stamp};
    enum class Other { None, HoldsTheFolder, PlaysTheFlatRealisation };
    for (const bool flatFilesStood : {true, false}) {
        for (const Other other : {Other::None, Other::HoldsTheFolder, Other::PlaysTheFlatRealisation}) {
            SCOPED_TRACE(std::string(flatFilesStood ? "flat files stood" : "flat files removed") + ", other "
                         + std::to_string(int(other)));
            std::filesystem::remove(flat);
            for (const std::string& file : flatFiles) {
                if (!flatFilesStood)
                    std::filesystem::remove(file);
            }
            QMsFlatRealisation flatOpen;
            ASSERT_TRUE(flatOpen.make(audio.c_str(), nullptr, nullptr)) << flatOpen.reason().c_str();
            // The other open comes while the realisation is made.
            std::unique_ptr<QMsWorkingFolder> held;
            if (other == Other::HoldsTheFolder) {
                held = std::make_unique<QMsWorkingFolder>();
                ASSERT_TRUE(held->choose(working.c_str(), audio.c_str()));
                qmtest::writeBytes(working + "/theirs.qmfr", {1});
            } else if (other == Other::PlaysTheFlatRealisation) {
                held = QMsWorkingFolder::holding(audio.c_str(), working.c_str(), {flat.c_str(), stamp.c_str()});
                ASSERT_TRUE(held);
            }
            flatOpen.discard();
            EXPECT_TRUE(flatOpen.path().empty());
            EXPECT_TRUE(std::filesystem::exists(analysis)) << "the kept analysis stays";
            const bool used = other == Other::PlaysTheFlatRealisation;
            EXPECT_EQ(std::filesystem::exists(flat), used) << "the realisation stays only while another open uses it";
            using Files = std::vector<string_ext<char>>;
            // Of what another open uses, only what this open made is named.
            Files kept;
            if (used)
                kept = flatFilesStood ? Files{flat.c_str()} : Files{flat.c_str(), stamp.c_str()};
            EXPECT_EQ(flatOpen.kept(), kept);
            for (const std::string& file : flatFiles) {
                EXPECT_EQ(std::filesystem::exists(file), flatFilesStood || (used && file == stamp))
                    << file << ": stays where it stood before the open, or another open uses it";
            }
            EXPECT_EQ(std::filesystem::exists(working + "/theirs.qmfr"), other == Other::HoldsTheFolder)
                << "what another open made is its own";
            std::filesystem::remove(working + "/theirs.qmfr");
        }
    }
    // A fresh open discarded while another open of the file uses all it
    // reads or makes: what it made stays, and kept() names those files,
    // none that was never made.
    std::filesystem::remove_all(working);
    QMsFlatRealisation used;
    ASSERT_TRUE(used.make(audio.c_str(), nullptr, nullptr)) << used.reason().c_str();
    {
        const auto held = QMsWorkingFolder::holding(audio.c_str(), working.c_str(),
                                                    QMaAnalysisFile::intermediateFiles(audio.c_str(), working.c_str()));
        ASSERT_TRUE(held);
        used.discard();
    }
    std::vector<string_ext<char>> there;
    for (const string_ext<char>& file : QMaAnalysisFile::intermediateFiles(audio.c_str(), working.c_str())) {
        if (std::filesystem::exists(file.c_str()))
            there.push_back(file);
    }
    EXPECT_TRUE(std::find(there.begin(), there.end(), string_ext<char>(analysis.c_str())) != there.end());
    EXPECT_EQ(used.kept(), there) << "every file named is there";
    // A fresh open discarded takes its analysis and the folder it made.
    std::filesystem::remove_all(working);
    QMsFlatRealisation fresh;
    ASSERT_TRUE(fresh.make(audio.c_str(), nullptr, nullptr)) << fresh.reason().c_str();
    fresh.discard();
    EXPECT_FALSE(std::filesystem::exists(working));
}

// The clean-up of a discarded open that made the flat files again from a
// kept analysis finds each file it wrote under the name its writer gave it:
// for a source of 250 bytes, whose made names are shortened, nothing stays
// but what stood before the open began (the analysis, its stamp and its own
// filter).
TEST(QMsFlatRealisation, ADiscardedRemakeOfALongNameLeavesNothingItWrote)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatlongremade");
    qmasession::BurstSignal bursts;
    bursts.frames = 44100;
    const std::string audio = folder.path(std::string(245, 't') + "a.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    const std::string working = audio + ".qmc";
    {
        QMsFlatRealisation first;
        ASSERT_TRUE(first.make(audio.c_str(), nullptr, nullptr)) << first.reason().c_str();
    }
    const auto made = QMaAnalysisFile::intermediateFiles(audio.c_str(), working.c_str());
    ASSERT_GE(made.size(), 3u);
    const std::set<std::string> stood = {made[0].c_str(), made[1].c_str(), made[2].c_str()};
    for (const auto& entry : fs::directory_iterator(working)) {
        if (!stood.count(entry.path().string()))
            fs::remove(entry.path());
    }
    const auto there = [&working] {
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(working))
            files.insert(entry.path().string());
        return files;
    };
    ASSERT_EQ(there(), stood);
    QMsFlatRealisation remade;
    ASSERT_TRUE(remade.make(audio.c_str(), nullptr, nullptr)) << remade.reason().c_str();
    EXPECT_GT(there().size(), stood.size());
    remade.discard();
    EXPECT_EQ(there(), stood);
}

// The working folder is held from the moment it is chosen: the clean-up of
// a cancelled open that made the folder, run between the checks of a second
// open's choice and its first file, leaves the folder to the second open,
// which succeeds.
TEST(QMsFlatRealisation, AFolderChosenWhileAnotherOpenIsCancelledStaysHeld)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder root("qmsflatgap");
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", root.path("cache"));
    qmasession::BurstSignal bursts;
    bursts.frames = 2 * 44100;
    const std::string audio = root.path("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    // A file in the way of the folder beside it: the own folder is used.
    qmtest::writeBytes(audio + ".qmc", {1});
    QMsFlatRealisation cancelled;
    ASSERT_TRUE(cancelled.make(audio.c_str(), nullptr, nullptr)) << cancelled.reason().c_str();
    QMsWorkingFolder::AfterChecks = [&](const char*) { cancelled.discard(); };
    QMsFlatRealisation second;
    const bool made = second.make(audio.c_str(), nullptr, nullptr);
    QMsWorkingFolder::AfterChecks = nullptr;
    EXPECT_TRUE(made) << second.reason().c_str();
    EXPECT_TRUE(cancelled.path().empty());
    EXPECT_GT(timeStepsOf(second.path().c_str()), 0);
}

// The own folder is used through the folder that was checked: its cache
// folder swapped for a link to a folder every user may write right after the
// checks, the analysis, the flat realisation and their stamps are made in
// the folder that was checked, and nothing where the link leads.
TEST(QMsFlatRealisation, AnOwnFolderSwappedAfterItsChecksIsNotFollowed)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder root("qmsflatswap");
    const std::string cache = root.path("cache");
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache);
    const std::string elsewhere = root.path("elsewhere");
    qmasession::BurstSignal bursts;
    bursts.frames = 2 * 44100;
    const std::string audio = root.path("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    // A file in the way of the folder beside it: the own folder is used.
    qmtest::writeBytes(audio + ".qmc", {1});
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    const std::string leaf = std::filesystem::path(own).filename().string();
    QMsWorkingFolder::AfterChecks = [&](const char*) {
        std::filesystem::rename(cache + "/Quimer", cache + "/Quimer.checked");
        std::filesystem::create_directories(elsewhere + "/Working/" + leaf);
        std::filesystem::permissions(elsewhere, std::filesystem::perms::all);
        std::filesystem::create_directory_symlink(elsewhere, cache + "/Quimer");
    };
    QMsFlatRealisation flat;
    const bool made = flat.make(audio.c_str(), nullptr, nullptr);
    QMsWorkingFolder::AfterChecks = nullptr;
    ASSERT_TRUE(made) << flat.reason().c_str();
    EXPECT_EQ(std::string(flat.path().c_str()), own + "/take.wav.null.qmfr") << "named by the folder's own path";
    std::vector<std::string> there;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(elsewhere))
        if (!entry.is_directory())
            there.push_back(entry.path().string());
    EXPECT_TRUE(there.empty()) << there.front();
    const std::string checked = cache + "/Quimer.checked/Working/" + leaf;
    for (const char* name : {"take.wav.qma", "take.wav.qma.stamp", "take.wav.null.qmfr", "take.wav.null.qmfr.stamp"})
        EXPECT_TRUE(std::filesystem::is_regular_file(checked + "/" + name)) << name;
}

// What is not sound is refused, and the user is told that cause alone: the
// realisation that could not be made for it is no news.
TEST(QMsFlatRealisation, WhatIsNotSoundIsRefusedWithItsReason)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflat");
    const std::string notes = folder.path("notes.wav");
    std::ofstream(notes) << "not a sound";
    const std::string notSound = "\"" + notes + "\" cannot be read as sound: it is not a sound file.";
    struct Case {
        const char* audio;
        std::string message;
    } const cases[] = {
        {notes.c_str(), notSound},
        {"", "No audio file is named."},
        {nullptr, "No audio file is named."},
    };
    for (const Case& c : cases) {
        QMsFlatRealisation flat;
        EXPECT_FALSE(flat.make(c.audio, nullptr, nullptr));
        EXPECT_TRUE(flat.path().empty());
        EXPECT_EQ(std::string(flat.reason().c_str()), c.message);
        EXPECT_EQ(std::string(flat.message().c_str()), c.message);
    }
    EXPECT_FALSE(fs::exists(notes + ".qmc")) << "nothing is left beside it";
    EXPECT_TRUE(QMsFlatRealisation::pathFor("", "/music").empty());
}

// Two opens of audio, one after the other, as lines: the path (or the
// reason) and the number of progress reports of each.
std::string openTwice(const std::string& audio)
{
    std::ostringstream lines;
    for (int open = 0; open < 2; ++open) {
        std::vector<int> reports;
        QMsFlatRealisation flat;
        const bool made = flat.make(audio.c_str(), &record, &reports);
        lines << (made ? flat.path().c_str() : flat.reason().c_str()) << "\n" << reports.size() << "\n";
    }
    return lines.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A source in a folder the user may not write (a folder of another user, a
// read-only mount) is analysed and realised in the user's own folder under
// the cache folder, found there at the next open, and nothing is made
// beside it.
TEST(QMsFlatRealisation, AFolderThatCannotBeWrittenUsesTheUsersOwn)
{
    ASSERT_TRUE(qmafixture::loadModule());
    const qmtest::SharedMusic shelf("qmsflatown");
    ASSERT_TRUE(shelf.ok());
    qmasession::BurstSignal bursts;
    bursts.frames = 2 * 44100;
    const std::string audio = shelf.music("my take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    ASSERT_TRUE(shelf.share(audio));
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    ASSERT_EQ(own.rfind(shelf.cache() + "/Quimer/Working/my take.wav-", 0), 0u) << own;

    struct Case {
        const char* name;
        std::string source;
        std::string skip;  // why the case cannot run here
        std::function<std::string()> open;
    };
    std::vector<Case> cases;
    cases.push_back({"folder of another user", audio, "",
                     [&] { return qmtest::inChildWithoutPrivileges([&] { return openTwice(audio); }); }});
    qmtest::TempFolder view("qmsflatview");
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(shelf.musicFolder(), view.dir());
    const std::string mounted = view.path("my take.wav");
    cases.push_back({"read-only mount", mounted, mount.why(), [&] { return openTwice(mounted); }});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.skip.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << c.skip << std::endl;
            continue;
        }
        // The user's own folders are the user's alone: this user keeps
        // them in a cache folder of its own.
        qmtest::TempFolder cacheOfThisUser("qmsflatcache");
        std::unique_ptr<qmtest::ScopedEnvironment> cacheHome;
        if (c.source == mounted)
            cacheHome = std::make_unique<qmtest::ScopedEnvironment>("XDG_CACHE_HOME", cacheOfThisUser.dir());
        const std::string folder = QMsWorkingFolder::ownFolderFor(c.source.c_str()).c_str();
        const std::vector<std::string> lines = linesOf(c.open());
        ASSERT_EQ(lines.size(), 4u) << c.open();
        EXPECT_EQ(lines[0], folder + "/my take.wav.null.qmfr");
        EXPECT_GT(std::stoi(lines[1]), 2) << "analysed the first time";
        EXPECT_EQ(lines[2], lines[0]);
        EXPECT_EQ(lines[3], "0") << "found again: nothing to wait for";
        EXPECT_TRUE(std::filesystem::is_regular_file(lines[0]));
        EXPECT_FALSE(std::filesystem::exists(c.source + ".qmc"));
        EXPECT_FALSE(std::filesystem::exists(audio + ".qmc")) << "nothing beside it";
    }
}

// A file name of bytes bytes ending in ".wav": ASCII letters, or as many
// three-byte CJK characters as fit after a few ASCII ones, so that a
// shortened name is cut among them; distinct tells two names apart at
// their end, past any cut.
std::string longName(std::size_t bytes, bool cjk, char distinct = 'a')
{
    const std::size_t before = bytes - std::string(".wav").size() - 1;
    std::string name;
    if (cjk) {
        name.assign(before % 3 + 3, 'x');
        while (name.size() < before)
            name += "\xE9\x8C\xB2";  // 録
    } else {
        name.assign(before, 't');
    }
    return name + distinct + ".wav";
}

// Whether text is whole UTF-8: no character cut short.
bool wholeUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Every name the file system takes opens, up to its limit of 255 bytes
// (76 CJK characters already pass 230): the working files named after the
// source (its working folder, analysis, stamps, locks, temporaries, flat
// realisation) take a shortened form where their names would pass the
// limit, the same on every road, so that the next open finds them again;
// beside the file in a folder it may write, and in the user's own folder
// for a read-only one. A name whose made files fit keeps them as they were
// named before, and two names that differ only at their end, past the cut,
// keep apart.
TEST(QMsFlatRealisation, EveryNameTheFileSystemTakesOpens)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatlong");
    qmtest::TempFolder view("qmsflatlongview");
    qmtest::TempFolder cache("qmsflatlongcache");
    const std::size_t sizes[] = {230, 240, 250, 255};
    std::vector<std::string> names;
    for (const std::size_t bytes : sizes)
        for (const bool cjk : {false, true})
            names.push_back(longName(bytes, cjk));
    for (const std::string& name : names) {
        qmasession::BurstSignal bursts;
        bursts.frames = 44100;
        ASSERT_TRUE(qmasession::writeBursts(folder.path(name), bursts)) << name.size();
    }
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(folder.dir(), view.dir());
    // The read-only view first, before anything is made beside the files
    // that it would show; each with a cache folder of its own.
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only folder" : "writable folder");
        if (readOnly && !mount.ok()) {
            std::cout << "[  SKIPPED ] read-only folder: " << mount.why() << std::endl;
            continue;
        }
        const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache.path(readOnly ? "view" : "folder"));
        for (const std::string& name : names) {
            SCOPED_TRACE(std::to_string(name.size()) + " bytes");
            const std::string audio = (readOnly ? view.dir() : folder.dir()) + "/" + name;
            const std::vector<std::string> lines = linesOf(openTwice(audio));
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_TRUE(std::filesystem::is_regular_file(lines[0])) << lines[0];
            EXPECT_GT(std::stoi(lines[1]), 2) << "analysed the first time";
            EXPECT_EQ(lines[2], lines[0]);
            EXPECT_EQ(lines[3], "0") << "found again: nothing to wait for";
            const std::string leaf = fs::path(lines[0]).filename().string();
            EXPECT_TRUE(wholeUtf8(leaf)) << leaf;
            const std::string working = readOnly ? QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str()
                                                 : audio + ".qmc";
            if (name.size() == 230 && !readOnly)
                EXPECT_EQ(lines[0], working + "/" + name + ".null.qmfr") << "a name that fits stays as it was";
            else if (name.size() >= 250)
                EXPECT_NE(leaf, name + ".null.qmfr") << "shortened";
        }
    }

    // Two names that differ only in their last byte before ".wav": two
    // files, each with its own analysis and realisation.
    const std::string first = folder.path(longName(255, true, 'a'));
    const std::string second = folder.path(longName(255, true, 'b'));
    qmasession::BurstSignal longer;
    longer.frames = 3 * 44100;
    ASSERT_TRUE(qmasession::writeBursts(second, longer));
    QMsFlatRealisation one;
    QMsFlatRealisation other;
    ASSERT_TRUE(one.make(first.c_str(), nullptr, nullptr)) << one.reason().c_str();
    ASSERT_TRUE(other.make(second.c_str(), nullptr, nullptr)) << other.reason().c_str();
    EXPECT_NE(one.path(), other.path());
    EXPECT_LT(timeStepsOf(one.path().c_str()), 30) << "1 s in 0.05 s steps";
    EXPECT_GE(timeStepsOf(other.path().c_str()), 60) << "3 s in 0.05 s steps";
}

// Where neither the folder beside the source nor the user's own can be
// written, the reason names each folder and the system's reason, and
// nothing is left made.
TEST(QMsFlatRealisation, WhereNothingCanBeWrittenTheCauseIsNamed)
{
    ASSERT_TRUE(qmafixture::loadModule());
    // The cache folder is root's: the unprivileged user may not write it.
    const qmtest::SharedMusic shelf("qmsflatnone", false);
    ASSERT_TRUE(shelf.ok());
    qmasession::BurstSignal bursts;
    bursts.frames = 44100;
    const std::string audio = shelf.music("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    ASSERT_TRUE(shelf.share(audio));

    // The sound is fine: the user is told first that the file needs a
    // realisation that could not be made, then why.
    const std::string message = qmtest::inChildWithoutPrivileges([&] {
        QMsFlatRealisation flat;
        return flat.make(audio.c_str(), nullptr, nullptr) ? std::string("made") : std::string(flat.message().c_str());
    });
    const std::string cause = audio + " cannot be opened without a filter realisation (\".qmfr\"), and a flat one "
                                      "could not be made for it.\n\n";
    ASSERT_EQ(message.rfind(cause, 0), 0u) << message;
    const std::string reason = message.substr(cause.size());
    EXPECT_EQ(reason.rfind("No folder can take the files made for " + audio + ".", 0), 0u) << reason;
    EXPECT_NE(reason.find("\"" + audio + ".qmc\" could not be written: Permission denied."), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("\"" + shelf.cache() + "/Quimer\" could not be written: Permission denied"),
              std::string::npos)
        << reason;
    EXPECT_EQ(reason.find("cannot be read as sound"), std::string::npos) << reason;
    EXPECT_FALSE(std::filesystem::exists(audio + ".qmc"));
    EXPECT_FALSE(std::filesystem::exists(shelf.cache() + "/Quimer"));
}

// Ends a fault seam's arming with the test.
struct ArmedFaults {
    ~ArmedFaults() { OsiIoFaults::disarm(); }
};

// On a file system that keeps no file locks (every lock call answers
// ENOLCK, as a network file system without its lock service does), nothing
// keeps two opens of a file apart: the folder beside the source is not
// used, and the files go to the user's own folder, where locks are kept.
// Where the cache keeps none either, the open is refused once, with the
// cause and what to do, and nothing it made is left.
TEST(QMsFlatRealisation, WhereTheFileSystemKeepsNoLocksItIsNotUsed)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder root("qmsflatnolocks");
    const std::string music = root.path("music");
    const std::string cache = root.path("cache");
    fs::create_directories(music);
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache);
    const std::string audio = music + "/take.wav";
    writeSource(audio, 1);
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    const ArmedFaults disarm;
    {
        SCOPED_TRACE("the music's file system keeps no locks");
        OsiIoFaults::armAll(OsiIoCall::Lock, ENOLCK, music);
        QMsFlatRealisation flat;
        ASSERT_TRUE(flat.make(audio.c_str(), nullptr, nullptr)) << flat.reason().c_str();
        EXPECT_EQ(flat.path(), own + "/take.wav.null.qmfr");
        EXPECT_GT(timeStepsOf(flat.path().c_str()), 0);
        EXPECT_FALSE(fs::exists(audio + ".qmc")) << "nothing beside it";
        EXPECT_GT(OsiIoFaults::count(), 0) << "the seam saw the locks beside it";
        // An MP3's conversion, which goes beside the MP3, takes the same road.
        const std::string mp3 = music + "/song.mp3";
        ASSERT_TRUE(qmtest::writeSilentMp3(mp3));
        QMsConvertMp3 converter;
        ASSERT_TRUE(converter.convert(mp3.c_str(), nullptr, nullptr)) << converter.failure().c_str();
        EXPECT_EQ(converter.resultPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/song.aif");
        EXPECT_FALSE(fs::exists(music + "/song.aif"));
    }
    fs::remove_all(cache);
    {
        SCOPED_TRACE("no file system keeps locks");
        OsiIoFaults::armAll(OsiIoCall::Lock, ENOLCK);
        QMsFlatRealisation flat;
        EXPECT_FALSE(flat.make(audio.c_str(), nullptr, nullptr));
        const std::string reason = flat.reason().c_str();
        const std::string cause = " cannot take the files made for you: its file system keeps no file locks (No "
                                  "locks available), and without them two opens of a file could remove what the "
                                  "other uses.";
        EXPECT_EQ(reason, "No folder can take the files made for " + audio + ". " + audio + ".qmc" + cause + " "
                              + own + cause + " Set XDG_CACHE_HOME to a folder on a local disk.");
        EXPECT_FALSE(fs::exists(audio + ".qmc")) << "nothing left beside it";
        EXPECT_FALSE(fs::exists(own)) << "nor in the cache";
    }
}

// A source on a disk that fills while it is analysed: the reason says so
// and where, as a render's does, and the working folder the attempt made
// goes again.
TEST(QMsFlatRealisation, AFullDiskIsNamedAndWhatWasMadeRemoved)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::SmallFileSystem disk(8u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    qmtest::TempFolder cache("qmsflatcache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache.dir());
    qmasession::BurstSignal bursts;
    bursts.frames = 10 * 44100;
    const std::string audio = disk.path("song.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    // 300 kB stay free: less than the analysis needs.
    disk.fill();
    const std::string filler = disk.path("filler");
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 300 * 1024);

    QMsFlatRealisation flat;
    EXPECT_FALSE(flat.make(audio.c_str(), nullptr, nullptr));
    const std::string reason = flat.reason().c_str();
    EXPECT_EQ(reason.rfind("The analysis of " + audio + " could not be completed: No space left on the device "
                           "that holds \"" + audio + ".qmc/",
                           0),
              0u)
        << reason;
    EXPECT_FALSE(std::filesystem::exists(audio + ".qmc")) << "the folder the open made goes again";
    EXPECT_FALSE(std::filesystem::exists(cache.path("Quimer"))) << "the disk was writable, only too small";
}

// An analysis that cannot begin says why, naming the file: a source the
// user may not read, a disk with no room left where the analysis goes;
// nothing made is left. (A long name is no such cause: every name the file
// system takes opens, EveryNameTheFileSystemTakesOpens.)
TEST(QMsFlatRealisation, AnAnalysisThatCannotBeginNamesTheFileAndTheCause)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmasession::BurstSignal bursts;
    bursts.frames = 44100;

    // Unreadable: the unprivileged user's own folder takes the analysis.
    const qmtest::SharedMusic shelf("qmsflatunreadable");
    ASSERT_TRUE(shelf.ok());
    const std::string unreadable = shelf.music("take.wav");
    ASSERT_TRUE(qmasession::writeBursts(unreadable, bursts));
    ASSERT_TRUE(shelf.share(unreadable));
    fs::permissions(unreadable, fs::perms::owner_write);
    const std::string denied = qmtest::inChildWithoutPrivileges([&] {
        QMsFlatRealisation flat;
        return flat.make(unreadable.c_str(), nullptr, nullptr) ? std::string("made") : std::string(flat.reason().c_str());
    });
    EXPECT_EQ(denied, "\"" + unreadable + "\" could not be read: Permission denied.");
    EXPECT_FALSE(fs::exists(QMsWorkingFolder::ownFolderFor(unreadable.c_str()).c_str()));

    // A disk with no room left at all, the working folder already there.
    qmtest::SmallFileSystem disk(1u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", disk.path("cache"));
    const std::string audio = disk.path("song.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    disk.fill();
    QMsFlatRealisation full;
    EXPECT_FALSE(full.make(audio.c_str(), nullptr, nullptr));
    const std::string noRoom = full.reason().c_str();
    EXPECT_NE(noRoom.find("No space left on the device that holds \"" + audio + ".qmc/"), std::string::npos)
        << noRoom;
    EXPECT_FALSE(fs::exists(audio + ".qmc"));
}

// Stopped between two steps of its analysis, the attempt ends at once
// saying so; a working folder it made goes, one that was there keeps what
// it held and gets no half-written file.
TEST(QMsFlatRealisation, AStoppedAnalysisLeavesNothingOfItsOwn)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatstop");
    qmasession::BurstSignal bursts;
    bursts.frames = 20 * 44100;
    const std::string audio = folder.path("long.wav");
    ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
    const std::string working = audio + ".qmc";
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "working folder existed" : "working folder made");
        if (existed) {
            std::filesystem::create_directories(working);
            std::ofstream(working + "/mine.qmfr") << "mine";
        }
        int asked = 0;
        std::vector<int> reports;
        QMsFlatRealisation flat;
        EXPECT_FALSE(flat.make(audio.c_str(), &record, &reports, [&] { return ++asked == 50; }));
        EXPECT_TRUE(flat.cancelled());
        EXPECT_EQ(asked, 50) << "not asked again once stopped";
        EXPECT_NE(std::string(flat.reason().c_str()).find("was cancelled"), std::string::npos);
        ASSERT_FALSE(reports.empty());
        EXPECT_LT(reports.back(), 100);
        if (existed) {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(working))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"mine.qmfr"});
        } else {
            EXPECT_FALSE(std::filesystem::exists(working));
        }
    }
}

// A source replaced by another take while it is analysed: the attempt
// fails saying that the file changed while it was analysed, in place of a
// bare "cannot be opened"; one removed meanwhile is said to be gone, not
// changed, since opening it again cannot help.
TEST(QMsFlatRealisation, ASourceReplacedOrRemovedDuringItsAnalysisIsNamedSo)
{
    ASSERT_TRUE(qmafixture::loadModule());
    const struct {
        const char* name;
        bool remove;
        const char* cause;
    } cases[] = {
        {"replaced", false, "the file changed while it was analysed. Open it again once it is no longer being written."},
        {"removed", true, "the file was removed or moved away while it was analysed, and is no longer there."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempFolder folder("qmsflatchanged");
        qmasession::BurstSignal bursts;
        bursts.frames = 6 * 44100;
        const std::string audio = folder.path("take.wav");
        ASSERT_TRUE(qmasession::writeBursts(audio, bursts));
        bursts.frames = 4 * 44100;
        bursts.frequency = 500.0;
        const std::string other = folder.path("other.wav");
        ASSERT_TRUE(qmasession::writeBursts(other, bursts));
        bool done = false;
        QMsFlatRealisation flat;
        const bool made = flat.make(audio.c_str(), nullptr, nullptr, [&] {
            if (!done && c.remove)
                std::filesystem::remove(audio);
            else if (!done)
                std::filesystem::rename(other, audio);
            done = true;
            return false;
        });
        ASSERT_TRUE(done);
        EXPECT_FALSE(made);
        EXPECT_EQ(std::string(flat.reason().c_str()), "The analysis of " + audio + " cannot be opened: " + c.cause);
    }
}

// Every file in folder with its content, by name.
std::map<std::string, qmtest::Bytes> contentOf(const std::string& folder)
{
    std::map<std::string, qmtest::Bytes> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = qmtest::readBytes(entry.path().string());
    return files;
}

// A source that can no longer be looked at (its folder closed to the user)
// is no sign of a change: the open fails naming it and the system's reason,
// and what was made for it stays as it was.
TEST(QMsFlatRealisation, ASourceThatCannotBeLookedAtFailsNamingItAndDeletesNothing)
{
    ASSERT_TRUE(qmafixture::loadModule());
    const qmtest::SharedMusic shelf("qmsflatclosed");
    ASSERT_TRUE(shelf.ok());
    const std::string closed = shelf.music("closed");
    fs::create_directories(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    qmasession::BurstSignal bursts;
    bursts.frames = 44100;
    ASSERT_TRUE(qmasession::writeBursts(closed + "/take.wav", bursts));
    ASSERT_TRUE(shelf.share(closed + "/take.wav"));
    const std::string audio = shelf.music("take.wav");
    fs::create_symlink("closed/take.wav", audio);
    const auto open = [&] {
        return qmtest::inChildWithoutPrivileges([&] {
            QMsFlatRealisation flat;
            return flat.make(audio.c_str(), nullptr, nullptr) ? std::string("made")
                                                               : std::string(flat.reason().c_str());
        });
    };
    ASSERT_EQ(open(), "made");
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    const auto made = contentOf(own);
    ASSERT_GE(made.size(), 4u) << "the analysis, the realisation and their stamps";

    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    EXPECT_EQ(open(), "\"" + audio + "\" could not be read: Permission denied.");
    EXPECT_TRUE(contentOf(own) == made);
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    EXPECT_EQ(open(), "made");
    EXPECT_TRUE(contentOf(own) == made) << "what was kept is used as it is";
}

// Ends the seam that fails reads and status of files with the test.
struct FailingFile {
    FailingFile(const std::string& ending, int error) { QMaSourceStamp::failingFile(ending.c_str(), error); }
    ~FailingFile() { QMaSourceStamp::failingFile(nullptr, 0); }
};

// An input/output error where the stamps are checked, on the source, the
// realisation, the analysis or their stamps: the open fails naming the file
// and the error, and nothing kept is deleted or made again. The analysis
// is looked at once the realisation's stamp is gone.
TEST(QMsFlatRealisation, AnInputOutputErrorWhereStampsAreCheckedDeletesNothing)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflateio");
    const std::string audio = folder.path("take.wav");
    writeSource(audio, 1);
    QMsFlatRealisation first;
    ASSERT_TRUE(first.make(audio.c_str(), nullptr, nullptr)) << first.reason().c_str();
    const std::string working = audio + ".qmc";
    const std::vector<std::vector<std::string>> roads = {
        {"take.wav", "take.wav.null.qmfr", "take.wav.null.qmfr.stamp"},
        {"take.wav", "take.wav.qma", "take.wav.qma.stamp"},
    };
    for (const std::vector<std::string>& road : roads) {
        if (road[1] == "take.wav.qma") {
            ASSERT_TRUE(fs::remove(working + "/take.wav.null.qmfr.stamp"));
        }
        const auto made = contentOf(working);
        for (const std::string& name : road) {
            const std::string file = name == "take.wav" ? audio : working + "/" + name;
            SCOPED_TRACE(file);
            if (file != audio) {
                ASSERT_EQ(made.count(name), 1u);
            }
            {
                const FailingFile failing("/" + name, EIO);
                std::vector<int> reports;
                QMsFlatRealisation flat;
                EXPECT_FALSE(flat.make(audio.c_str(), &record, &reports));
                EXPECT_EQ(std::string(flat.reason().c_str()),
                          "The device that holds \"" + file + "\" reported an input/output error.");
                EXPECT_TRUE(reports.empty()) << "nothing analysed";
            }
            EXPECT_TRUE(contentOf(working) == made);
        }
    }
    std::vector<int> reports;
    QMsFlatRealisation again;
    EXPECT_TRUE(again.make(audio.c_str(), &record, &reports)) << again.reason().c_str();
    EXPECT_TRUE(reports.empty()) << "the kept analysis is used";
}

// The stamp of an analysis just made cannot be read back: the open says
// so, not that the source changed while it was analysed.
TEST(QMsFlatRealisation, AFreshStampThatCannotBeReadBackIsNamedWithItsCause)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmsflatreadback");
    const std::string audio = folder.path("take.wav");
    writeSource(audio, 2);
    std::unique_ptr<FailingFile> failing;
    QMsFlatRealisation flat;
    const bool made = flat.make(audio.c_str(), nullptr, nullptr, [&] {
        if (!failing)
            failing = std::make_unique<FailingFile>("/take.wav.qma.stamp", EIO);
        return false;
    });
    failing.reset();
    EXPECT_FALSE(made);
    EXPECT_EQ(std::string(flat.reason().c_str()),
              "The analysis of " + audio + " cannot be opened: The device that holds \"" + audio
                  + ".qmc/take.wav.qma.stamp\" reported an input/output error.");
}

} // namespace
