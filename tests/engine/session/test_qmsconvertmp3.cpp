// MP3 import: the ".aif" beside the input, its format and exact length, the
// 5 % progress steps, and failures that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <csignal>
#include <grp.h>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qmasession_fixture.h"
#include "qmasourcestamp.h"
#include "qmsconvertmp3.h"
#include "qmsworkingfolder.h"
#include "qmsoundfile.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

constexpr int32_t Rate = 44100;
constexpr double Amplitude = 0.5;

double tone(int64_t frame, int32_t channel, int32_t rate = Rate)
{
    const double frequency = channel == 0 ? 441.0 : 661.5;
    return Amplitude * std::sin(2.0 * M_PI * frequency * double(frame) / rate);
}

// A sound file of the tone, by default an MP3 made by libsndfile's MPEG
// encoder.
bool writeMp3(const std::string& path, int32_t channels, int64_t frames,
              int format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, int32_t rate = Rate)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    // Floats: libsndfile's MPEG encoder mangles interleaved 16-bit stereo.
    std::vector<float> samples(std::size_t(frames) * std::size_t(channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c)
            samples[std::size_t(f * channels + c)] = float(tone(f, c, rate));
    const bool written = sf_writef_float(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && written;
}

// The bytes of a one-channel MP3 of the tone, frames long; empty when it
// cannot be made.
qmtest::Bytes monoMp3(int64_t frames)
{
    qmtest::TempFolder made("qmsmp3source");
    const std::string source = made.path("source.mp3");
    return writeMp3(source, 1, frames) ? qmtest::readBytes(source) : qmtest::Bytes();
}

std::set<std::string> filesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

struct Progress {
    std::vector<int> percents;
    std::string input;
    std::string output;
};

// Sets a file's modification time, to the nanosecond, as cp -p, unzip or a
// restore from a backup do.
bool setModified(const std::string& path, int64_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Puts another take of frames at path as a user would: written over it in
// place, or made beside it and renamed over it; then given the time.
bool replaceTake(const std::string& path, int64_t frames, bool inPlace, int64_t seconds, long nanoseconds)
{
    const std::string take = path + ".take.mp3";
    if (!writeMp3(take, 1, frames))
        return false;
    if (inPlace) {
        const qmtest::Bytes bytes = qmtest::readBytes(take);
        qmtest::writeBytes(path, bytes);
        std::filesystem::remove(take);
    } else {
        std::filesystem::rename(take, path);
    }
    return setModified(path, seconds, nanoseconds);
}

void recordProgress(int percent, const char* input, const char* output, void* user)
{
    auto* progress = static_cast<Progress*>(user);
    progress->percents.push_back(percent);
    progress->input = input;
    progress->output = output;
}

TEST(QMsConvertMp3, OutputPathBesideTheInput)
{
    struct Case {
        const char* input;
        bool converts;
        const char* output;
    };
    const Case cases[] = {
        {"/a/b/Track.Mp3", true, "/a/b/Track.aif"},
        {"song.MP3", true, "song.aif"},
        {"/a/x~y:z.mp3", true, "/a/x~y:z.aif"},   // '~' and ':' are plain characters
        {"/a/b.mp3/Track", false, ""},
        {"/a/b/Track.wav", false, ""},
        {"/a/b/Track.mp3.wav", false, ""},
    };
    for (const Case& c : cases) {
        string_ext<char> output;
        EXPECT_EQ(QMsConvertMp3::outputPathFor(c.input, output), c.converts) << c.input;
        EXPECT_EQ(output, c.output) << c.input;
    }
    const QMsConvertMp3 original("/a/b/Track.wav", nullptr, nullptr);
    EXPECT_EQ(original.resultPath(), "/a/b/Track.wav");
    const QMsConvertMp3 copy(original);
    EXPECT_TRUE(copy.resultPath().empty());
    QMsConvertMp3 none;
    EXPECT_FALSE(none.convert(nullptr, nullptr, nullptr));
    EXPECT_TRUE(none.resultPath().empty());
}

TEST(QMsConvertMp3, ProgressStepsOfFivePercent)
{
    struct Case {
        int64_t position;
        int64_t total;
        int percent;
    };
    const Case cases[] = {
        {0, 0, 0}, {7, 0, 0},           // unknown total: no progress, no division
        {22, 460, 0}, {23, 460, 5},     // 5 % of 460 packets is 23
        {459, 460, 95}, {460, 460, 100}, {470, 460, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QMsConvertMp3::percentDone(c.position, c.total), c.percent)
            << c.position << " of " << c.total;
}

TEST(QMsConvertMp3, ConvertsToAiffOfExactLengthInTwentySteps)
{
    struct Case {
        int32_t channels;
        int32_t rate;   // Hz
    };
    for (const Case& c : {Case{1, 48000}, Case{2, Rate}}) {
        const int32_t channels = c.channels;
        SCOPED_TRACE(channels);
        qmtest::TempFolder folder("qmsmp3");
        const std::string mp3 = folder.path("Song.MP3");
        // 12 s: one 32768-byte buffer of samples (at most 15 MPEG frames)
        // advances less than 5 % of the file's 460 or more MPEG frames, so every step
        // shows; an odd length that the encoder must pad.
        const int64_t frames = 12 * int64_t(c.rate) + 1234;
        ASSERT_TRUE(writeMp3(mp3, channels, frames, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, c.rate));

        Progress progress;
        const QMsConvertMp3 converter(mp3.c_str(), recordProgress, &progress);
        const std::string aif = folder.path("Song.aif");
        EXPECT_EQ(converter.resultPath(), aif);
        std::vector<int> steps;
        for (int p = 5; p <= 100; p += 5)
            steps.push_back(p);
        EXPECT_EQ(progress.percents, steps);
        EXPECT_EQ(progress.input, mp3);
        EXPECT_EQ(progress.output, aif);
        EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"Song.MP3", "Song.aif", "Song.MP3.qmc"}));

        SF_INFO info{};
        SNDFILE* file = sf_open(aif.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK),
                  SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
        const qmtest::Bytes bytes = qmtest::readBytes(aif);
        ASSERT_GT(bytes.size(), 12u);
        EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "AIFF") << "plain big-endian AIFF";
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.samplerate, c.rate);
        EXPECT_EQ(info.frames, frames) << "encoder delay and padding removed";
        // Aligned with the source: the decoded tone follows it closely.
        std::vector<double> samples(std::size_t(info.frames) * std::size_t(channels));
        ASSERT_EQ(sf_readf_double(file, samples.data(), info.frames), info.frames);
        sf_close(file);
        double error = 0.0;
        double power = 0.0;
        for (int64_t f = 2048; f < frames - 2048; ++f)
            for (int32_t k = 0; k < channels; ++k) {
                const double expected = tone(f, k, c.rate);
                const double difference = samples[std::size_t(f * channels + k)] - expected;
                error += difference * difference;
                power += expected * expected;
            }
        EXPECT_LT(error / power, 1e-3);
    }
}

// Bytes this process has read through the system so far (Linux).
int64_t bytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

TEST(QMsConvertMp3, AFileWhoseHeaderGivesItsLengthIsReadOnce)
{
    // The encoder's Info frame gives the number of MPEG frames, the encoder
    // delay and the padding: the exact length is known without a scan, and
    // the file goes through the decoder once. Without that frame (cut off
    // here) the file is scanned first and converts to whole MPEG frames.
    // The stamp of the AIFF reads the MP3 once more, for its digest.
    qmtest::TempFolder folder("qmsmp3");
    const std::string mp3 = folder.path("song.mp3");
    const int64_t frames = 20 * int64_t(Rate) + 777;
    ASSERT_TRUE(writeMp3(mp3, 2, frames));
    const qmtest::Bytes bytes = qmtest::readBytes(mp3);
    ASSERT_GT(bytes.size(), 4000u);
    // The second frame starts at the next sync word after the first.
    size_t second = 4;
    while (second + 1 < bytes.size() && !(bytes[second] == 0xff && (bytes[second + 1] & 0xe0) == 0xe0))
        ++second;
    const std::string bare = folder.path("bare.mp3");
    qmtest::writeBytes(bare, qmtest::Bytes(bytes.begin() + long(second), bytes.end()));

    const int64_t before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    const QMsConvertMp3 converter(mp3.c_str(), nullptr, nullptr);
    const int64_t read = bytesReadSoFar() - before;
    EXPECT_EQ(converter.resultPath(), folder.path("song.aif"));
    EXPECT_EQ(qmtest::soundFileFrames(folder.path("song.aif")), frames);
    EXPECT_LT(double(read), 2.2 * double(bytes.size())) << "decoded once, and read once for the digest";

    const QMsConvertMp3 bareConverter(bare.c_str(), nullptr, nullptr);
    const int64_t bareFrames = qmtest::soundFileFrames(folder.path("bare.aif"));
    EXPECT_EQ(bareFrames % 1152, 0);
    EXPECT_GT(bareFrames, frames);
}

TEST(QMsConvertMp3, TheAiffIsMadeInAWritersTemporaryOfThisProcess)
{
    qmtest::TempFolder folder("qmsmp3");
    const std::string mp3 = folder.path("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, 2 * Rate));
    const std::string leftover = qmtest::leftTemporaryOfAKilledWriter(folder.dir(), "song", ".aif");

    // While the conversion runs, its file is a temporary this process holds.
    struct Seen {
        int steps = 0;
        int held = 0;
    } seen;
    const auto look = [](int, const char*, const char* output, void* user) {
        auto* seen = static_cast<Seen*>(user);
        const auto temporaries = qmtest::temporariesOfThisProcess(std::filesystem::path(output).parent_path());
        ++seen->steps;
        seen->held += temporaries.size() == 1 && temporaries[0].size() > 4
                      && temporaries[0].substr(temporaries[0].size() - 4) == ".aif"
                      && qmtest::isHeldTemporaryOfThisProcess(temporaries[0]);
    };
    const QMsConvertMp3 converter(mp3.c_str(), look, &seen);
    EXPECT_EQ(converter.resultPath(), folder.path("song.aif"));
    EXPECT_GT(seen.steps, 0);
    EXPECT_EQ(seen.held, seen.steps);
    EXPECT_FALSE(std::filesystem::exists(leftover)) << "a killed conversion's file goes with the next";
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"song.mp3", "song.aif", "song.mp3.qmc"}));
}

TEST(QMsConvertMp3, FailuresReturnTheInputAndLeaveNothing)
{
    qmtest::TempFolder folder("qmsmp3");
    const std::string text = folder.path("notes.mp3");
    qmtest::writeBytes(text, qmtest::Bytes(20000, 'a'));
    const std::string wave = folder.path("wave.mp3");
    ASSERT_TRUE(writeMp3(wave, 2, Rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const std::string empty = folder.path("empty.mp3");
    qmtest::writeBytes(empty, {});
    const std::set<std::string> before = filesIn(folder.dir());

    for (const std::string& input : {text, wave, empty, folder.path("missing.mp3")}) {
        Progress progress;
        QMsConvertMp3 converter;
        EXPECT_FALSE(converter.convert(input.c_str(), recordProgress, &progress)) << input;
        EXPECT_EQ(converter.resultPath(), input);
        EXPECT_TRUE(progress.percents.empty());
    }
    EXPECT_EQ(filesIn(folder.dir()), before);
}

// An AIFF beside the MP3 that no conversion made is the user's: it is left
// as it is, and the MP3 is converted into its own folder instead.
TEST(QMsConvertMp3, ExistingAiffIsKept)
{
    qmtest::TempFolder folder("qmsmp3");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.path("cache"));
    const std::string mp3 = folder.path("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
    const qmtest::Bytes mine(100, 7);
    qmtest::writeBytes(folder.path("song.aif"), mine);

    const QMsConvertMp3 converter(mp3.c_str(), nullptr, nullptr);
    EXPECT_EQ(converter.resultPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/song.aif");
    EXPECT_EQ(qmtest::readBytes(folder.path("song.aif")), mine);
    EXPECT_EQ(QMsConvertMp3::sourceOf(folder.path("song.aif").c_str()), "") << "the user's, not the player's";
    EXPECT_EQ(QMsConvertMp3::sourceOf(converter.resultPath().c_str()), mp3);
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"song.mp3", "song.aif", "cache"}));
}

// An MP3 converted beside itself is opened again without a look at the
// cache folder: its group's permission, which only the account database can
// judge, is not asked about (the own folder is looked for only where the
// folder beside the MP3 keeps no stamp of the AIFF).
TEST(QMsConvertMp3, AnMp3ConvertedBesideItselfOpensWithoutAskingWhoIsInTheCachesGroup)
{
    qmtest::TempFolder folder("qmsmp3beside");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.path("cache"));
    std::filesystem::create_directories(folder.path("cache"));
    ASSERT_EQ(::chmod(folder.path("cache").c_str(), 0775), 0);
    const std::string mp3 = folder.path("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
    int asked = 0;
    const OsiGroupAccounts system = QMsWorkingFolder::Accounts;
    QMsWorkingFolder::Accounts = [&](gid_t group, const std::vector<uid_t>& users) {
        ++asked;
        return system(group, users);
    };
    {
        const QMsConvertMp3 first(mp3.c_str(), nullptr, nullptr);
        ASSERT_EQ(first.resultPath(), folder.path("song.aif"));
    }
    asked = 0;
    const QMsConvertMp3 again(mp3.c_str(), nullptr, nullptr);
    QMsWorkingFolder::Accounts = system;
    EXPECT_EQ(again.resultPath(), folder.path("song.aif"));
    EXPECT_EQ(asked, 0);
}

// The player's own AIFF beside the MP3, handled as users handle files: its
// working folder deleted, the folder copied with cp -a, its stamp damaged.
// The AIFF can no longer be proven the player's: it is left alone, and the
// MP3 is converted into its own folder, where the next open finds it.
TEST(QMsConvertMp3, AnAiffThatCannotBeProvenItsOwnSendsTheConversionToTheOwnFolder)
{
    qmtest::TempFolder root("qmsmp3handled");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path("cache"));
    struct Case {
        const char* name;
        // Handles the folder holding music.mp3 and the AIFF converted beside
        // it; answers the folder to open the MP3 from.
        std::function<std::string(const std::string&)> handle;
    };
    const Case cases[] = {
        {"its working folder deleted", [](const std::string& folder) {
             std::filesystem::remove_all(folder + "/music.mp3.qmc");
             return folder;
         }},
        {"the folder copied with cp -a", [](const std::string& folder) {
             const std::string copy = folder + " copy";
             const std::string command = "cp -a '" + folder + "' '" + copy + "'";
             return std::system(command.c_str()) == 0 ? copy : std::string();
         }},
        {"its stamp damaged", [](const std::string& folder) {
             for (const auto& entry : std::filesystem::directory_iterator(folder + "/music.mp3.qmc")) {
                 qmtest::Bytes bytes = qmtest::readBytes(entry.path().string());
                 bytes.resize(bytes.size() / 2);
                 qmtest::writeBytes(entry.path().string(), bytes);
             }
             return folder;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = root.path(std::string("music ") + c.name);
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(writeMp3(folder + "/music.mp3", 1, Rate));
        {
            QMsConvertMp3 first;
            ASSERT_TRUE(first.convert((folder + "/music.mp3").c_str(), nullptr, nullptr));
            ASSERT_EQ(first.resultPath(), folder + "/music.aif");
        }
        const std::string opened = c.handle(folder);
        ASSERT_FALSE(opened.empty());
        const std::string mp3 = opened + "/music.mp3";
        const qmtest::Bytes aiff = qmtest::readBytes(opened + "/music.aif");
        const std::string own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();
        for (const bool again : {false, true}) {
            Progress progress;
            QMsConvertMp3 converter;
            EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress)) << converter.failure().c_str();
            EXPECT_EQ(converter.resultPath(), own + "/music.aif");
            EXPECT_EQ(progress.percents.empty(), again) << "converted once, then found";
            EXPECT_EQ(qmtest::soundFileFrames(own + "/music.aif"), Rate);
        }
        EXPECT_EQ(qmtest::readBytes(opened + "/music.aif"), aiff) << "the AIFF beside it is left alone";
    }
}

// Converted beside the MP3 in a folder the user may write, the AIFF is
// known as the player's own: the next open uses it at once, an MP3 replaced
// by another take (an older time, the same second) is converted again over
// it, and an AIFF the user changed since is the user's and kept.
TEST(QMsConvertMp3, ItsOwnAiffIsUsedWhileTheMp3IsAsItWas)
{
    qmtest::TempFolder folder("qmsmp3again");
    const std::string mp3 = folder.path("music.mp3");
    const std::string aif = folder.path("music.aif");
    constexpr int64_t Time = 1700000000;
    ASSERT_TRUE(replaceTake(mp3, 3 * Rate, false, Time, 100000000));
    {
        Progress progress;
        QMsConvertMp3 converter;
        ASSERT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress));
        EXPECT_EQ(converter.resultPath(), aif);
        EXPECT_FALSE(progress.percents.empty());
    }
    EXPECT_EQ(QMsConvertMp3::sourceOf(aif.c_str()), mp3) << "the player made it from the MP3";
    EXPECT_EQ(QMsConvertMp3::sourceOf(mp3.c_str()), "");

    struct Step {
        const char* name;
        int64_t frames;    // of the new take; 0: the MP3 stays
        bool inPlace;
        int64_t seconds;
        long nanoseconds;
        bool converted;
    };
    const Step steps[] = {
        {"opened again", 0, false, 0, 0, false},
        {"a longer take with an older time (unzip)", 7 * Rate, false, Time - 1000, 0, true},
        {"a shorter take with an older time (cp -p)", 2 * Rate, true, Time - 2000, 0, true},
        {"rewritten in the same second", 2 * Rate, true, Time - 2000, 500000000, true},
        {"opened once more", 0, false, 0, 0, false},
    };
    int64_t frames = 3 * Rate;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.frames > 0) {
            ASSERT_TRUE(replaceTake(mp3, step.frames, step.inPlace, step.seconds, step.nanoseconds));
            frames = step.frames;
        }
        Progress progress;
        QMsConvertMp3 converter;
        EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress));
        EXPECT_EQ(converter.resultPath(), aif);
        EXPECT_EQ(!progress.percents.empty(), step.converted);
        EXPECT_EQ(qmtest::soundFileFrames(aif), frames) << "the AIFF holds the MP3 as it is now";
        EXPECT_EQ(QMsConvertMp3::sourceOf(aif.c_str()), mp3) << "and is known as the player's";
    }

    // Changed by the user since, the AIFF is the user's: never replaced;
    // the MP3 is converted into its own folder.
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.path("cache"));
    qmtest::Bytes mine = qmtest::readBytes(aif);
    mine.push_back(0);
    qmtest::writeBytes(aif, mine);
    EXPECT_EQ(QMsConvertMp3::sourceOf(aif.c_str()), "") << "no longer what the conversion made";
    QMsConvertMp3 converter;
    EXPECT_TRUE(converter.convert(mp3.c_str(), nullptr, nullptr));
    EXPECT_EQ(converter.resultPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/music.aif");
    EXPECT_EQ(qmtest::readBytes(aif), mine);
}

// What moves only the change time of the MP3 or of its AIFF (a chmod, a
// backup's hard link of the folder, an access time set) leaves the AIFF the
// player's own, used again as it is; a same-size change of the MP3 with its
// old times restored is converted again.
TEST(QMsConvertMp3, AChangeOfTheChangeTimeAloneKeepsTheConvertedAiff)
{
    qmtest::TempFolder root("qmsmp3ctime");
    const std::string folder = root.path("music");
    std::filesystem::create_directories(folder);
    const std::string mp3 = folder + "/music.mp3";
    const std::string aif = folder + "/music.aif";
    const std::string quoted = "'" + mp3 + "'";
    ASSERT_TRUE(writeMp3(mp3, 1, Rate));
    struct Case {
        const char* name;
        std::string command; // empty: a byte of the MP3 changed, its times restored
        bool converted;
    };
    const Case cases[] = {
        {"chmod back and forth", "chmod 600 " + quoted + " && chmod 644 " + quoted, false},
        {"a hard-linked backup of the folder", "cp -al '" + folder + "' '" + root.path("backup") + "'", false},
        {"touch -a", "touch -a " + quoted, false},
        {"a byte of the MP3 changed with its old times", "", true},
    };
    {
        QMsConvertMp3 first;
        ASSERT_TRUE(first.convert(mp3.c_str(), nullptr, nullptr));
        ASSERT_EQ(first.resultPath(), aif);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        ASSERT_EQ(::stat(mp3.c_str(), &before), 0);
        if (c.command.empty()) {
            qmtest::Bytes bytes = qmtest::readBytes(mp3);
            bytes[bytes.size() / 2] ^= 1;
            qmtest::writeBytes(mp3, bytes);
            ASSERT_TRUE(setModified(mp3, before.st_mtim.tv_sec, before.st_mtim.tv_nsec));
        } else {
            ASSERT_EQ(std::system(c.command.c_str()), 0);
        }
        Progress progress;
        QMsConvertMp3 converter;
        EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress)) << converter.failure().c_str();
        EXPECT_EQ(converter.resultPath(), aif);
        EXPECT_EQ(!progress.percents.empty(), c.converted);
        EXPECT_EQ(QMsConvertMp3::sourceOf(aif.c_str()), mp3) << "the AIFF is known as the player's";
    }
}

// Once the digest proved the MP3 the same after its change time alone moved
// (a chmod), the conversion's stamp keeps the new change time: the open
// after the chmod reads the MP3 for its digest, the next one does not. So
// for the AIFF beside the MP3 and for one in the user's own folder.
TEST(QMsConvertMp3, AnOpenAfterAChangeOfTheChangeTimeAloneReadsTheMp3Once)
{
    qmtest::TempFolder root("qmsmp3proven");
    const std::string music = root.path("music");
    const std::string shared = root.path("shared");
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(shared);
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path("cache"));
    for (const std::string& folder : {music, shared}) {
        SCOPED_TRACE(folder);
        const std::string mp3 = folder + "/music.mp3";
        ASSERT_TRUE(writeMp3(mp3, 1, Rate));
        // An AIFF of the user's own, of that name: the conversion goes to
        // the own folder.
        if (folder == shared)
            qmtest::writeBytes(folder + "/music.aif", {1, 2, 3});
        {
            QMsConvertMp3 first;
            ASSERT_TRUE(first.convert(mp3.c_str(), nullptr, nullptr)) << first.failure().c_str();
            ASSERT_EQ(first.resultPath() == folder + "/music.aif", folder == music);
        }
        ASSERT_EQ(::chmod(mp3.c_str(), 0600), 0);
        // The stamp takes a change time only once a later write would move it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint64_t reads = QMaSourceStamp::sourceReads();
        for (int open = 0; open < 2; ++open) {
            Progress progress;
            QMsConvertMp3 converter;
            EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress)) << converter.failure().c_str();
            EXPECT_TRUE(progress.percents.empty()) << "the AIFF is used again";
        }
        EXPECT_EQ(QMaSourceStamp::sourceReads() - reads, 1u) << "only the open after the chmod reads the MP3";
    }
}

TEST(QMsConvertMp3, FailedWriteLeavesNothing)
{
    qmtest::TempFolder folder("qmsmp3");
    const std::string mp3 = folder.path("long.mp3");
    ASSERT_TRUE(writeMp3(mp3, 2, 3 * Rate));
    bool converted = true;
    {
        // The AIFF needs about 530 kB; writes beyond 100 kB fail.
        const qmasession::FileSizeLimit limit(100000);
        const QMsConvertMp3 converter(mp3.c_str(), nullptr, nullptr);
        converted = converter.resultPath() != mp3;
    }
    EXPECT_FALSE(converted);
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"long.mp3"}));
}

// An MP3 in a folder the user may not write: the AIFF goes into the MP3's
// own folder under the user's cache folder, is used again by the next
// conversion while the MP3 has not changed, and discard() takes away what
// the conversion made.
TEST(QMsConvertMp3, AFolderThatCannotBeWrittenGetsTheAiffInTheUsersOwn)
{
    const qmtest::SharedMusic shelf("qmsmp3own");
    ASSERT_TRUE(shelf.ok());
    const std::string mp3 = shelf.music("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, 3 * Rate));
    ASSERT_TRUE(shelf.share(mp3));
    const std::string own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();

    const std::string answer = qmtest::inChildWithoutPrivileges([&] {
        std::string lines;
        for (int round = 0; round < 2; ++round) {
            Progress progress;
            QMsConvertMp3 converter;
            const bool converted = converter.convert(mp3.c_str(), recordProgress, &progress);
            lines += (converted ? "" : "failed ") + std::string(converter.resultPath().c_str())
                     + (progress.percents.empty() ? " at once" : " converted") + " from "
                     + QMsConvertMp3::sourceOf(converter.resultPath().c_str()).c_str() + "\n";
            if (round == 1) {
                converter.discard();
                lines += std::filesystem::exists(converter.resultPath().c_str()) ? "kept\n" : "gone\n";
            }
        }
        std::filesystem::remove_all(own);
        QMsConvertMp3 fresh;
        fresh.convert(mp3.c_str(), nullptr, nullptr);
        fresh.discard();
        lines += std::filesystem::exists(own) ? "folder kept\n" : "folder gone\n";
        return lines;
    });
    EXPECT_EQ(answer, own + "/song.aif converted from " + mp3 + "\n" + own + "/song.aif at once from " + mp3
                          + "\nkept\nfolder gone\n")
        << "converted once, used again (and not discarded, as not made then); a conversion that made the "
           "folder takes it away";
    EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3"}));
}

// An AIFF name beside the MP3 that is a symbolic link to the user's file in
// another folder is the user's, as a file there is: the MP3 is converted
// into its own folder, in a folder the link leads to that takes no new file
// (a read-only mount) as in one that does, and the conversion's lock file
// lies beside the name in the MP3's folder, never in the folder the link
// leads to.
TEST(QMsConvertMp3, AnAiffNameThatLinksElsewhereSendsTheConversionToTheOwnFolder)
{
    qmtest::TempFolder root("qmsmp3link");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path("cache"));
    const std::string other = root.path("other");
    const std::string view = root.path("view");
    std::filesystem::create_directories(other);
    std::filesystem::create_directories(view);
    const qmtest::Bytes kept(100, 7);
    qmtest::writeBytes(other + "/kept.aif", kept);
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(other, view);
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "into a read-only folder" : "into a writable folder");
        if (readOnly && !mount.ok()) {
            std::cout << "[  SKIPPED ] into a read-only folder: " << mount.why() << std::endl;
            continue;
        }
        const std::string linked = readOnly ? view : other;
        const std::string music = root.path(readOnly ? "music read-only" : "music writable");
        std::filesystem::create_directories(music);
        const std::string mp3 = music + "/song.mp3";
        ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
        std::filesystem::create_symlink(linked + "/kept.aif", music + "/song.aif");

        // What the folder the link leads to holds while the MP3 converts.
        struct Watch {
            std::string folder;
            std::set<std::string> seen;
        } watch{linked, {}};
        const auto look = [](int, const char*, const char*, void* user) {
            auto* watching = static_cast<Watch*>(user);
            for (const std::string& name : filesIn(watching->folder))
                watching->seen.insert(name);
        };
        QMsConvertMp3 converter;
        EXPECT_TRUE(converter.convert(mp3.c_str(), look, &watch)) << converter.failure().c_str();
        EXPECT_EQ(converter.resultPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/song.aif");
        EXPECT_EQ(qmtest::soundFileFrames(converter.resultPath().c_str()), Rate / 2);
        EXPECT_EQ(watch.seen, (std::set<std::string>{"kept.aif"})) << "nothing made where the link leads";
        EXPECT_EQ(filesIn(linked), (std::set<std::string>{"kept.aif"}));
        EXPECT_EQ(qmtest::readBytes(music + "/song.aif"), kept) << "the user's file is left alone";
        EXPECT_TRUE(std::filesystem::is_symlink(music + "/song.aif"));
        EXPECT_EQ(QMsConvertMp3::sourceOf(converter.resultPath().c_str()), mp3);
    }
}

// An AIFF name beside the MP3 that is a symbolic link to nothing is the
// user's too, as is a name that comes there while the MP3 is converted (a
// link to nothing, a file): the MP3 is converted into its own folder, the
// name is left as it is, nothing else stays beside the MP3, and each 5 %
// step is reported once.
TEST(QMsConvertMp3, AnAiffNameThatLeadsNowhereOrComesDuringTheConversionSendsItToTheOwnFolder)
{
    qmtest::TempFolder root("qmsmp3dangling");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path("cache"));
    enum class Name { LinkBefore, LinkDuring, FileDuring };
    const struct {
        const char* name;
        Name made;
    } cases[] = {
        {"a link to nothing", Name::LinkBefore},
        {"a link to nothing made during the conversion", Name::LinkDuring},
        {"a file of the user's made during the conversion", Name::FileDuring},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string music = root.path("music" + std::to_string(++round));
        std::filesystem::create_directories(music);
        const std::string mp3 = music + "/song.mp3";
        const std::string aiff = music + "/song.aif";
        ASSERT_TRUE(writeMp3(mp3, 1, 2 * Rate));
        const std::string nowhere = root.path("gone/song.aif");
        if (c.made == Name::LinkBefore)
            std::filesystem::create_symlink(nowhere, aiff);
        struct Made {
            Name made;
            std::string aiff;
            std::string nowhere;
            Progress progress;
        } made{c.made, aiff, nowhere, {}};
        const auto makeName = [](int percent, const char* input, const char* output, void* user) {
            auto* m = static_cast<Made*>(user);
            recordProgress(percent, input, output, &m->progress);
            // At the first step decoded: while the AIFF is being written.
            if (percent > 0 && m->progress.percents.size() == 1 && m->made == Name::LinkDuring)
                std::filesystem::create_symlink(m->nowhere, m->aiff);
            if (percent > 0 && m->progress.percents.size() == 1 && m->made == Name::FileDuring)
                qmtest::writeBytes(m->aiff, qmtest::Bytes(100, 7));
        };
        QMsConvertMp3 converter;
        EXPECT_TRUE(converter.convert(mp3.c_str(), makeName, &made)) << converter.failure().c_str();
        EXPECT_EQ(converter.resultPath(), QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/song.aif");
        EXPECT_EQ(qmtest::soundFileFrames(converter.resultPath().c_str()), 2 * Rate);
        EXPECT_EQ(QMsConvertMp3::sourceOf(converter.resultPath().c_str()), mp3);
        EXPECT_EQ(std::filesystem::is_symlink(aiff), c.made != Name::FileDuring);
        if (c.made == Name::FileDuring) {
            EXPECT_EQ(qmtest::readBytes(aiff), qmtest::Bytes(100, 7)) << "the user's file is left alone";
        }
        EXPECT_FALSE(std::filesystem::exists(nowhere)) << "nothing written through the link";
        std::set<std::string> beside = filesIn(music);
        beside.erase("song.mp3.qmc");
        EXPECT_EQ(beside, (std::set<std::string>{"song.mp3", "song.aif"}));
        EXPECT_TRUE(std::is_sorted(made.progress.percents.begin(), made.progress.percents.end()));
        EXPECT_EQ(std::adjacent_find(made.progress.percents.begin(), made.progress.percents.end()),
                  made.progress.percents.end())
            << "no step reported twice";

        // The next conversion uses it at once.
        Progress again;
        QMsConvertMp3 next;
        EXPECT_TRUE(next.convert(mp3.c_str(), recordProgress, &again)) << next.failure().c_str();
        EXPECT_EQ(next.resultPath(), converter.resultPath());
        EXPECT_TRUE(again.percents.empty());
    }
}

// A lock file beside the MP3 that the conversion can neither make nor open
// (another user's, left in a shared folder) sends the conversion to the
// MP3's own folder, as a folder that takes no new file does, and leaves it
// alone.
TEST(QMsConvertMp3, ALockFileBesideTheMp3ThatCannotBeOpenedSendsTheConversionToTheOwnFolder)
{
    const qmtest::SharedMusic shelf("qmsmp3lockother");
    ASSERT_TRUE(shelf.ok());
    const std::string mp3 = shelf.music("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
    ASSERT_TRUE(shelf.share(mp3));
    ASSERT_EQ(::chmod(shelf.musicFolder().c_str(), 01777), 0) << "a shared folder";
    const std::string lockFile = shelf.music("song.aif.lck");
    qmtest::writeBytes(lockFile, {});
    ASSERT_EQ(::chmod(lockFile.c_str(), 0600), 0);
    const std::string own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();

    const std::string answer = qmtest::inChildWithoutPrivileges([&] {
        QMsConvertMp3 converter;
        const bool converted = converter.convert(mp3.c_str(), nullptr, nullptr);
        return std::string(converted ? "" : "failed ") + converter.resultPath().c_str() + " "
               + converter.failure().c_str();
    });
    EXPECT_EQ(answer, own + "/song.aif ");
    EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3", "song.aif.lck"}));
}

// An MP3 of the longest name the file system takes (255 bytes, ASCII or
// CJK) converts beside itself, or into its own folder from a read-only
// one: the names made for its AIFF (its stamp, its working folder, its
// lock, its temporary) take a shortened form where they would pass the
// limit, and the next conversion finds the AIFF there at once.
TEST(QMsConvertMp3, AnMp3OfTheLongestNameConverts)
{
    qmtest::TempFolder root("qmsmp3long");
    const std::string music = root.path("music");
    const std::string view = root.path("view");
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(view);
    std::string cjk = "xx";
    while (cjk.size() < 251)
        cjk += "\xE9\x8C\xB2";
    const std::string names[] = {std::string(251, 'm') + ".mp3", cjk + ".mp3"};
    for (const std::string& name : names) {
        ASSERT_EQ(name.size(), 255u);
        ASSERT_TRUE(writeMp3(music + "/" + name, 1, Rate / 2));
    }
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(music, view);
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only folder" : "writable folder");
        if (readOnly && !mount.ok()) {
            std::cout << "[  SKIPPED ] read-only folder: " << mount.why() << std::endl;
            continue;
        }
        const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path(readOnly ? "cache view" : "cache"));
        for (const std::string& name : names) {
            const std::string mp3 = (readOnly ? view : music) + "/" + name;
            const std::string aiff = mp3.substr(0, mp3.size() - 4) + ".aif";
            const std::string expected = readOnly ? QMsWorkingFolder::ownFolderFor(mp3.c_str()) + "/"
                                                        + std::filesystem::path(aiff).filename().string()
                                                  : aiff;
            for (const bool again : {false, true}) {
                Progress progress;
                QMsConvertMp3 converter;
                EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress))
                    << converter.failure().c_str();
                EXPECT_EQ(converter.resultPath(), expected);
                EXPECT_EQ(progress.percents.empty(), again) << "converted once, then found";
                EXPECT_EQ(QMsConvertMp3::sourceOf(converter.resultPath().c_str()), mp3);
            }
        }
    }
}

// A conversion holds the MP3's working folder as an open does, also one
// that uses again what another made. Discarded (its open cancelled) while
// another open of the same MP3 holds that folder, a conversion leaves the
// AIFF and its stamp, which the other uses; with no other open, what it made
// goes, with the working folder it made. Beside the MP3, and in its own
// folder where the AIFF beside it is the user's.
TEST(QMsConvertMp3, ADiscardedConversionKeepsWhatAnotherOpenHolds)
{
    qmtest::TempFolder root("qmsmp3held");
    const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", root.path("cache"));
    for (const bool usersAiff : {false, true}) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(usersAiff ? "in its own folder" : "beside the MP3")
                         + (held ? ", another open holds it" : ", no other open"));
            const std::string folder = root.path(std::string(usersAiff ? "own" : "beside") + (held ? " held" : ""));
            std::filesystem::create_directories(folder);
            const std::string mp3 = folder + "/song.mp3";
            ASSERT_TRUE(writeMp3(mp3, 1, Rate));
            const qmtest::Bytes mine(100, 7);
            if (usersAiff)
                qmtest::writeBytes(folder + "/song.aif", mine);
            const std::set<std::string> before = filesIn(folder);

            QMsConvertMp3 made;
            ASSERT_TRUE(made.convert(mp3.c_str(), nullptr, nullptr)) << made.failure().c_str();
            const std::string aiff = made.resultPath().c_str();
            QMsConvertMp3 other;
            if (held) {
                Progress progress;
                ASSERT_TRUE(other.convert(mp3.c_str(), recordProgress, &progress));
                EXPECT_EQ(other.resultPath(), aiff);
                EXPECT_TRUE(progress.percents.empty()) << "the other open uses the AIFF made";
            }
            made.discard();
            EXPECT_EQ(std::filesystem::exists(aiff), held);
            EXPECT_EQ(QMsConvertMp3::sourceOf(aiff.c_str()), held ? mp3 : "") << "its stamp with it";
            // The other open made nothing: its discard leaves all.
            other.discard();
            EXPECT_EQ(std::filesystem::exists(aiff), held);
            if (!held) {
                EXPECT_EQ(filesIn(folder), before) << "no AIFF, no working folder";
                EXPECT_FALSE(std::filesystem::exists(QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str()));
            }
            if (usersAiff) {
                EXPECT_EQ(qmtest::readBytes(folder + "/song.aif"), mine);
            }
        }
    }
}

// In the user's own folder too, the AIFF is used again only while the MP3
// is as it was: a take with an older time put in its place is converted
// again.
TEST(QMsConvertMp3, AnOwnFolderAiffOfAnotherTakeIsMadeAgain)
{
    const qmtest::SharedMusic shelf("qmsmp3take");
    ASSERT_TRUE(shelf.ok());
    const std::string mp3 = shelf.music("song.mp3");
    constexpr int64_t Time = 1700000000;
    ASSERT_TRUE(replaceTake(mp3, 3 * Rate, false, Time, 0));
    ASSERT_TRUE(shelf.share(mp3));
    const auto open = [&] {
        return qmtest::inChildWithoutPrivileges([&] {
            Progress progress;
            QMsConvertMp3 converter;
            const bool converted = converter.convert(mp3.c_str(), recordProgress, &progress);
            return std::string(converted ? "" : "failed ") + (progress.percents.empty() ? "at once " : "converted ")
                   + std::to_string(qmtest::soundFileFrames(converter.resultPath().c_str()));
        });
    };
    EXPECT_EQ(open(), "converted " + std::to_string(3 * Rate));
    EXPECT_EQ(open(), "at once " + std::to_string(3 * Rate));
    ASSERT_TRUE(replaceTake(mp3, 7 * Rate, true, Time - 1000, 0));
    ASSERT_TRUE(shelf.share(mp3));
    EXPECT_EQ(open(), "converted " + std::to_string(7 * Rate)) << "the new take, not the old AIFF";
    EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3"}));
}

// Stopped after its first piece of sound, a conversion fails at once saying
// so, and leaves nothing.
TEST(QMsConvertMp3, AStoppedConversionLeavesNothing)
{
    qmtest::TempFolder folder("qmsmp3stop");
    const std::string mp3 = folder.path("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 2, 6 * Rate));
    int asked = 0;
    QMsConvertMp3 converter;
    converter.stopWhen([&] { return ++asked == 1; });
    EXPECT_FALSE(converter.convert(mp3.c_str(), nullptr, nullptr));
    EXPECT_TRUE(converter.stopped());
    EXPECT_TRUE(converter.failure().empty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(converter.resultPath(), mp3);
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"song.mp3"}));
}

// A conversion that meets another open's clean-up of the MP3's working
// folder, held stopped in the middle with the folder held alone, waits for
// it and hears its Cancel: it ends stopped, with no failure and nothing made.
TEST(QMsConvertMp3, AConversionWaitingForAStoppedCleanUpHearsItsCancel)
{
    qmtest::TempFolder folder("qmsmp3stopped");
    const std::string mp3 = folder.path("song.mp3");
    ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
    const std::string working = QMsWorkingFolder::besideFor(mp3.c_str()).c_str();
    const std::string left = working + "/left";
    ASSERT_TRUE(std::filesystem::create_directory(working));
    qmtest::writeBytes(left, {1});
    qmtest::StoppedChild cleanUp([&] {
        QMsWorkingFolder cancelled;
        QMsWorkingFolder::AfterLook = [](const char*) { ::raise(SIGSTOP); };
        return cancelled.holdExisting(working.c_str()) && cancelled.removeMadeUnlessUsed({left.c_str()}).empty();
    });
    ASSERT_TRUE(cleanUp.stopped());
    QMsConvertMp3 converter;
    int asked = 0;
    converter.stopWhen([&asked] { return ++asked == 3; });
    bool converted = true;
    EXPECT_TRUE(cleanUp.endsWhileStopped([&] { converted = converter.convert(mp3.c_str(), nullptr, nullptr); }))
        << "the Cancel ends the wait";
    EXPECT_TRUE(cleanUp.succeeded()) << "the clean-up goes on and ends";
    EXPECT_FALSE(converted);
    EXPECT_TRUE(converter.stopped());
    EXPECT_TRUE(converter.failure().empty()) << converter.failure().c_str();
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"song.mp3", "song.mp3.qmc"}));
    EXPECT_TRUE(filesIn(working).empty()) << "the clean-up went on";
}

// A write that fails is named with the file and the system's reason.
TEST(QMsConvertMp3, AFailedWriteNamesItsCause)
{
    qmtest::TempFolder folder("qmsmp3cause");
    const std::string mp3 = folder.path("long.mp3");
    ASSERT_TRUE(writeMp3(mp3, 2, 3 * Rate));
    const qmasession::FileSizeLimit limit(100000);
    QMsConvertMp3 converter;
    EXPECT_FALSE(converter.convert(mp3.c_str(), nullptr, nullptr));
    EXPECT_EQ(converter.failure(), "\"" + folder.path("long.aif") + "\" could not be written: File too large.");
}

// Ends the seam that fails reads and status of files with the test.
struct FailingFile {
    FailingFile(const char* ending, int error) { QMaSourceStamp::failingFile(ending, error); }
    ~FailingFile() { QMaSourceStamp::failingFile(nullptr, 0); }
};

// An MP3, AIFF or stamp whose state cannot be read where the conversion
// checks its stamp (the seam fails it as the system would) is no sign of a
// change: the conversion fails naming the file and the system's reason, and
// the AIFF it made stays as it was, beside the MP3 or in its own folder.
TEST(QMsConvertMp3, AStateThatCannotBeReadWhereTheStampIsCheckedDeletesNothing)
{
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "in its own folder" : "beside the MP3");
        qmtest::TempFolder folder("qmsmp3eio");
        const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.path("cache"));
        const std::string mp3 = folder.path("song.mp3");
        ASSERT_TRUE(writeMp3(mp3, 1, Rate / 2));
        if (own)
            qmtest::writeBytes(folder.path("song.aif"), qmtest::Bytes(100, 7));
        std::string aif;
        {
            QMsConvertMp3 converter;
            ASSERT_TRUE(converter.convert(mp3.c_str(), nullptr, nullptr));
            aif = converter.resultPath().c_str();
        }
        const std::string ownFolder = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();
        ASSERT_EQ(aif, own ? ownFolder + "/song.aif" : folder.path("song.aif"));
        const qmtest::Bytes made = qmtest::readBytes(aif);
        const std::vector<std::string> endings = own ? std::vector<std::string>{"/song.mp3", "/song.aif.stamp"}
                                                     : std::vector<std::string>{"/song.mp3", "/song.aif"};
        for (const std::string& ending : endings) {
            SCOPED_TRACE(ending);
            {
                const FailingFile failing(ending.c_str(), EIO);
                Progress progress;
                QMsConvertMp3 converter;
                EXPECT_FALSE(converter.convert(mp3.c_str(), recordProgress, &progress));
                const std::string failure = converter.failure().c_str();
                const std::string told = ending + "\" reported an input/output error.";
                EXPECT_EQ(failure.rfind("The device that holds \"" + folder.dir() + "/", 0), 0u) << failure;
                EXPECT_TRUE(failure.size() > told.size() && failure.substr(failure.size() - told.size()) == told)
                    << failure;
                EXPECT_TRUE(progress.percents.empty()) << "nothing converted";
            }
            EXPECT_TRUE(qmtest::readBytes(aif) == made);
            EXPECT_EQ(QMsConvertMp3::sourceOf(aif.c_str()), mp3) << "its stamp stays";
        }
        Progress progress;
        QMsConvertMp3 converter;
        EXPECT_TRUE(converter.convert(mp3.c_str(), recordProgress, &progress));
        EXPECT_EQ(converter.resultPath(), aif);
        EXPECT_TRUE(progress.percents.empty()) << "used again as it is";
    }
}

// An open of the MP3 in a child process (one that file permissions bind,
// with unprivileged), which begins delayMs after start[0] reads its end
// (the child closes start[1]).
// It answers the AIFF's path and length as its conversion returned, and
// whether it converted the MP3 itself, waited for another, or found the AIFF.
class OpenInChild {
public:
    static constexpr int StepPauseMs = 25;

    OpenInChild(const std::string& mp3, const int start[2], int delayMs, bool unprivileged)
    {
        int answer[2];
        if (::pipe(answer) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(answer[0]);
            ::close(start[1]);
            char go = 0;
            if ((unprivileged && ::geteuid() == 0
                 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                || ::read(start[0], &go, 1) < 0)
                ::_exit(3);
            ::usleep(useconds_t(delayMs) * 1000);
            // Each 5 % takes a while, as on a slow machine, so that the
            // opens meet at every gap.
            const auto paced = [](int percent, const char* input, const char* output, void* user) {
                recordProgress(percent, input, output, user);
                ::usleep(StepPauseMs * 1000);
            };
            Progress progress;
            QMsConvertMp3 converter;
            std::string text;
            if (converter.convert(mp3.c_str(), paced, &progress)) {
                const bool waited = !progress.percents.empty() && progress.percents.front() == 0;
                const bool converted = !progress.percents.empty() && progress.percents.back() == 100;
                text = std::string(converter.resultPath().c_str()) + " "
                       + std::to_string(qmtest::soundFileFrames(converter.resultPath().c_str()))
                       + (converted ? " converted" : " found") + (waited ? " after a wait" : "");
            } else {
                text = "failed: " + std::string(converter.failure().c_str());
            }
            ::_exit(::write(answer[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
        }
        ::close(answer[1]);
        answer_ = answer[0];
    }
    OpenInChild(const OpenInChild&) = delete;
    OpenInChild& operator=(const OpenInChild&) = delete;
    ~OpenInChild() { answer(); }

    std::string answer()
    {
        if (answer_ >= 0) {
            char piece[256];
            for (ssize_t n; (n = ::read(answer_, piece, sizeof piece)) > 0;)
                text_.append(piece, std::size_t(n));
            ::close(answer_);
            answer_ = -1;
        }
        if (child_ > 0) {
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        return text_;
    }

private:
    pid_t child_ = -1;
    int answer_ = -1;
    std::string text_;
};

// Two windows or programs open one new MP3 at once, or a moment apart, in a
// folder the user may write and in one they may not: one converts it, the
// other waits for that conversion and uses its AIFF. Both answer the one
// AIFF, whole as their open returns, and no second AIFF is made.
TEST(QMsConvertMp3, TwoOpensOfOneNewMp3AtOnceMakeOneAiff)
{
    constexpr int64_t Frames = 30 * int64_t(Rate);
    const qmtest::Bytes bytes = monoMp3(Frames);
    ASSERT_FALSE(bytes.empty());
    struct Case {
        bool writable;
        int gapMs;   // between the two opens
    };
    const Case cases[] = {{true, 0}, {true, 50}, {true, 300}, {false, 0}, {false, 50}, {false, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.writable ? "a folder the user may write" : "a read-only folder") + ", "
                     + std::to_string(c.gapMs) + " ms apart");
        const qmtest::SharedMusic shelf("qmsmp3twice");
        ASSERT_TRUE(shelf.ok());
        const std::string mp3 = shelf.music("song.mp3");
        qmtest::writeBytes(mp3, bytes);
        ASSERT_TRUE(shelf.share(mp3));
        const std::string own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();
        const std::string aiff = c.writable ? shelf.music("song.aif") : own + "/song.aif";
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        OpenInChild first(mp3, start, 0, !c.writable);
        OpenInChild second(mp3, start, c.gapMs, !c.writable);
        ::close(start[0]);
        ::close(start[1]);
        const std::string answers[] = {first.answer(), second.answer()};
        int converted = 0;
        for (const std::string& answer : answers) {
            EXPECT_EQ(answer.rfind(aiff + " " + std::to_string(Frames) + " ", 0), 0u) << answer;
            converted += answer.find(" converted") != std::string::npos;
        }
        EXPECT_EQ(converted, 1) << answers[0] << "\n" << answers[1];
        if (c.writable) {
            EXPECT_EQ(QMsConvertMp3::sourceOf(aiff.c_str()), mp3);
            EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3", "song.aif", "song.mp3.qmc"}));
            EXPECT_EQ(filesIn(mp3 + ".qmc"), (std::set<std::string>{"song.aif.stamp"}));
            EXPECT_FALSE(std::filesystem::exists(own)) << "no second AIFF in the own folder";
        } else {
            EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3"}));
            EXPECT_EQ(filesIn(own), (std::set<std::string>{"song.aif", "song.aif.stamp"}));
        }
    }
}

// One MP3 reached by two paths (through a symbolic link to its folder, and
// by its folder's own path) is one file: opened by both at once, or one
// after another by each in turn, in a folder the user may write and in one
// they may not, it is converted once. Every open answers that one AIFF,
// whole, by the path it was asked by; no second AIFF is made beside it or
// in an own folder, and the AIFF is never made again.
TEST(QMsConvertMp3, OneMp3ReachedByTwoPathsIsConvertedOnce)
{
    constexpr int64_t Frames = 20 * int64_t(Rate);
    const qmtest::Bytes bytes = monoMp3(Frames);
    ASSERT_FALSE(bytes.empty());
    for (const bool writable : {true, false}) {
        for (const bool atOnce : {true, false}) {
            SCOPED_TRACE(std::string(writable ? "a folder the user may write" : "a read-only folder")
                         + (atOnce ? ", at once" : ", one after another"));
            const qmtest::SharedMusic shelf("qmsmp3paths");
            ASSERT_TRUE(shelf.ok());
            const std::string mp3 = shelf.music("song.mp3");
            qmtest::writeBytes(mp3, bytes);
            ASSERT_TRUE(shelf.share(mp3));
            const std::string linked = shelf.musicFolder() + ".link";
            ASSERT_EQ(::symlink(shelf.musicFolder().c_str(), linked.c_str()), 0);
            const std::string paths[] = {mp3, linked + "/song.mp3", mp3, linked + "/song.mp3"};
            const std::string own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();
            const auto aiffFor = [&](const std::string& path) {
                return writable ? path.substr(0, path.size() - 4) + ".aif" : own + "/song.aif";
            };
            std::vector<std::string> answers;
            if (atOnce) {
                int start[2];
                ASSERT_EQ(::pipe(start), 0);
                OpenInChild first(paths[0], start, 0, !writable);
                OpenInChild second(paths[1], start, 0, !writable);
                ::close(start[0]);
                ::close(start[1]);
                answers = {first.answer(), second.answer()};
            } else {
                for (const std::string& path : paths) {
                    int start[2];
                    ASSERT_EQ(::pipe(start), 0);
                    OpenInChild open(path, start, 0, !writable);
                    ::close(start[0]);
                    ::close(start[1]);
                    answers.push_back(open.answer());
                }
            }
            int converted = 0;
            for (std::size_t i = 0; i < answers.size(); ++i) {
                EXPECT_EQ(answers[i].rfind(aiffFor(paths[i]) + " " + std::to_string(Frames) + " ", 0), 0u)
                    << answers[i];
                converted += answers[i].find(" converted") != std::string::npos;
            }
            EXPECT_EQ(converted, 1) << "one conversion of the one file";
            if (writable) {
                EXPECT_EQ(filesIn(shelf.musicFolder()),
                          (std::set<std::string>{"song.mp3", "song.aif", "song.mp3.qmc"}));
                EXPECT_EQ(filesIn(mp3 + ".qmc"), (std::set<std::string>{"song.aif.stamp"}));
                EXPECT_FALSE(std::filesystem::exists(own)) << "no second AIFF in an own folder";
            } else {
                EXPECT_EQ(filesIn(shelf.musicFolder()), (std::set<std::string>{"song.mp3"}));
                EXPECT_EQ(filesIn(own), (std::set<std::string>{"song.aif", "song.aif.stamp"}));
                EXPECT_EQ(filesIn(shelf.cache() + "/Quimer/Working").size(), 1u) << "one own folder";
            }
        }
    }
}

// Two MP3s whose names differ only in the extension's case make one AIFF
// name (song.mp3 and song.MP3 both make song.aif). Opened at once, or a
// moment apart, both are served: one conversion takes the name beside them,
// the other, finding an AIFF there it did not make, makes its own in its
// own folder; each answers the AIFF of its own MP3, whole.
TEST(QMsConvertMp3, TwoMp3sThatMakeOneAiffOpenedAtOnceAreBothServed)
{
    constexpr int64_t LowerFrames = 20 * int64_t(Rate);
    constexpr int64_t UpperFrames = 15 * int64_t(Rate);
    const qmtest::Bytes lowerBytes = monoMp3(LowerFrames);
    const qmtest::Bytes upperBytes = monoMp3(UpperFrames);
    ASSERT_FALSE(lowerBytes.empty() || upperBytes.empty());
    for (const int gapMs : {0, 50}) {
        SCOPED_TRACE(std::to_string(gapMs) + " ms apart");
        qmtest::TempFolder folder("qmsmp3cases");
        const qmtest::ScopedEnvironment cache("XDG_CACHE_HOME", folder.path("cache"));
        const std::string lower = folder.path("song.mp3");
        const std::string upper = folder.path("song.MP3");
        qmtest::writeBytes(lower, lowerBytes);
        qmtest::writeBytes(upper, upperBytes);
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        OpenInChild first(lower, start, 0, false);
        OpenInChild second(upper, start, gapMs, false);
        ::close(start[0]);
        ::close(start[1]);
        const std::string answers[] = {first.answer(), second.answer()};
        const std::string mp3s[] = {lower, upper};
        const int64_t frames[] = {LowerFrames, UpperFrames};
        int beside = 0;
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(mp3s[i]);
            const std::string& answer = answers[i];
            const std::size_t space = answer.find(' ');
            ASSERT_NE(answer.rfind("failed", 0), 0u) << answer;
            ASSERT_NE(space, std::string::npos) << answer;
            const std::string aiff = answer.substr(0, space);
            EXPECT_EQ(answer.substr(space + 1, answer.find(' ', space + 1) - space - 1), std::to_string(frames[i]))
                << answer;
            EXPECT_EQ(QMsConvertMp3::sourceOf(aiff.c_str()), mp3s[i]) << "the AIFF of its own MP3";
            if (aiff == folder.path("song.aif"))
                ++beside;
            else
                EXPECT_EQ(aiff, std::string(QMsWorkingFolder::ownFolderFor(mp3s[i].c_str()).c_str()) + "/song.aif");
        }
        EXPECT_EQ(beside, 1) << answers[0] << "\n" << answers[1];
    }
}

// A conversion of an MP3 that another program is converting waits for it,
// saying so (0 first), and a stop ends the wait with nothing made. Once
// that program is killed half-way, the next conversion takes its place:
// it removes the AIFF the killed one left half written and converts the MP3
// itself.
TEST(QMsConvertMp3, AConversionWaitsForAnotherAndTakesTheKilledOnesPlace)
{
    qmtest::TempFolder folder("qmsmp3killed");
    const std::string mp3 = folder.path("song.mp3");
    const std::string aiff = folder.path("song.aif");
    constexpr int64_t Frames = 10 * int64_t(Rate);
    ASSERT_TRUE(writeMp3(mp3, 1, Frames));
    int converting[2];
    ASSERT_EQ(::pipe(converting), 0);
    const pid_t other = ::fork();
    ASSERT_NE(other, -1);
    if (other == 0) {
        const auto halfWay = [](int, const char*, const char*, void* user) {
            (void)!::write(*static_cast<int*>(user), "c", 1);
            for (;;)
                ::pause();
        };
        QMsConvertMp3 converter;
        converter.convert(mp3.c_str(), halfWay, &converting[1]);
        ::_exit(1);
    }
    char byte = 0;
    ASSERT_EQ(::read(converting[0], &byte, 1), 1);
    ::close(converting[0]);
    ::close(converting[1]);
    const auto temporaries = [&] {
        std::set<std::string> found;
        for (const std::string& name : filesIn(folder.dir()))
            if (name.find(".qmtmp") != std::string::npos)
                found.insert(name);
        return found;
    };
    ASSERT_EQ(temporaries().size(), 1u) << "the other program's AIFF, half written";

    Progress progress;
    int asked = 0;
    QMsConvertMp3 waiting;
    waiting.stopWhen([&] { return ++asked == 3; });
    EXPECT_FALSE(waiting.convert(mp3.c_str(), recordProgress, &progress));
    EXPECT_TRUE(waiting.stopped());
    EXPECT_EQ(progress.percents, std::vector<int>{0}) << "it said that it waits, and converted nothing";
    EXPECT_EQ(progress.input, mp3);
    EXPECT_EQ(progress.output, aiff);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(temporaries().size(), 1u);

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // What it would have left had it been killed while it wrote the AIFF's
    // stamp: the stamp's temporary folder, young as it is.
    const std::string stampLeft = mp3 + ".qmc/song.aif.stamp.qmtmp" + std::to_string(other) + "-Killed";
    ASSERT_TRUE(std::filesystem::create_directory(stampLeft));
    Progress next;
    QMsConvertMp3 converter;
    ASSERT_TRUE(converter.convert(mp3.c_str(), recordProgress, &next)) << converter.failure().c_str();
    EXPECT_EQ(converter.resultPath(), aiff);
    ASSERT_FALSE(next.percents.empty());
    EXPECT_EQ(next.percents.front(), 5) << "no wait for a program that ended";
    EXPECT_EQ(qmtest::soundFileFrames(aiff), Frames);
    EXPECT_TRUE(temporaries().empty()) << "what the killed conversion left went";
    EXPECT_EQ(filesIn(folder.dir()), (std::set<std::string>{"song.mp3", "song.aif", "song.mp3.qmc"}));
    EXPECT_EQ(filesIn(mp3 + ".qmc"), (std::set<std::string>{"song.aif.stamp"}));
}

} // namespace
