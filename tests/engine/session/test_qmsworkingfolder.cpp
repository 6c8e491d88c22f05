// The folders that keep what is made for an audio file: the one beside it
// where it can be written, else the user's own, named so that two sources
// never share one, and removed again only when this choice made it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <sstream>
#include <mutex>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cofilelock.h"
#include "copath.h"
#include "qmadocument.h"
#include "qmasession_fixture.h"
#include "qmasourcestamp.h"
#include "qmsconvertmp3.h"
#include "qmsflatrealisation.h"
#include "qmsoundfile.h"
#include "qmsworkingfolder.h"
#include "qmtestbuild.h"
#include "qmtestfiles.h"

namespace {

namespace fs = std::filesystem;

// What a refused cache folder's text advises in its place, the command last.
const std::string OtherCacheAdvice = "set XDG_CACHE_HOME to a folder only you can write in (made with: mkdir -p "
                                     "~/qmcache && chmod 700 ~/qmcache).";

TEST(QMsWorkingFolder, OneOwnFolderPerSourcePath)
{
    qmtest::TempFolder cache("qmswfcache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache.dir());
    const std::string root = cache.dir() + "/Quimer/Working/";
    const std::string a = QMsWorkingFolder::ownFolderFor("/music/a/take 1.wav").c_str();
    EXPECT_EQ(a.rfind(root + "take 1.wav-", 0), 0u) << a;
    EXPECT_EQ(a.size(), root.size() + std::string("take 1.wav-").size() + 16) << "a readable name and a hash";
    EXPECT_NE(QMsWorkingFolder::ownFolderFor("/music/b/take 1.wav").c_str(), a) << "same name, other folder";
    EXPECT_EQ(QMsWorkingFolder::ownFolderFor("/music/./a/../a/take 1.wav").c_str(), a) << "one path, two spellings";
    // A name too long to keep whole is cut, never inside a character.
    std::string longName;
    for (int i = 0; i < 60; ++i)
        longName += "é";
    const std::string cut = QMsWorkingFolder::ownFolderFor(("/music/" + longName + ".wav").c_str()).c_str();
    const std::string leaf = fs::path(cut).filename().string();
    EXPECT_LE(leaf.size(), 96u + 17u);
    EXPECT_EQ(leaf.substr(0, leaf.size() - 17), longName.substr(0, 96));
    EXPECT_TRUE(QMsWorkingFolder::ownFolderFor("").empty());
}

// A file is known by its folder and its name, not by the text of its path:
// reached through a symbolic link to its folder, or a read-only bind mount
// of it, it has one own folder; a file of that name in another folder, or
// of another name in that folder, has its own.
TEST(QMsWorkingFolder, OneOwnFolderPerFileWhateverItsPath)
{
    qmtest::TempFolder folder("qmswfidentity");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", folder.path("cache"));
    fs::create_directories(folder.path("music"));
    fs::create_directories(folder.path("other"));
    fs::create_directories(folder.path("view"));
    ASSERT_EQ(::symlink(folder.path("music").c_str(), folder.path("linked").c_str()), 0);
    const std::string own = QMsWorkingFolder::ownFolderFor(folder.path("music/take.wav").c_str()).c_str();
    EXPECT_EQ(QMsWorkingFolder::ownFolderFor(folder.path("linked/take.wav").c_str()).c_str(), own);
    EXPECT_NE(QMsWorkingFolder::ownFolderFor(folder.path("other/take.wav").c_str()).c_str(), own);
    EXPECT_NE(QMsWorkingFolder::ownFolderFor(folder.path("music/take 2.wav").c_str()).c_str(), own);
    const qmtest::Mount view = qmtest::Mount::readOnlyView(folder.path("music"), folder.path("view"));
    if (!view.ok())
        GTEST_SKIP() << "the bind mount: " << view.why();
    EXPECT_EQ(QMsWorkingFolder::ownFolderFor(folder.path("view/take.wav").c_str()).c_str(), own);
}

// What one open of a WAV and an MP3 (with its AIFF's analysis) made, as a
// test of the own folders across mounts sees it.
struct MadeOnTheDisk {
    int analysedWav = 0;  // progress reports of the WAV's analysis
    int analysedAiff = 0; // of the AIFF's
    int converted = 0;    // of the MP3's conversion
    std::vector<std::string> files; // the analyses, realisations and the AIFF
    std::string failure;
};

MadeOnTheDisk openTheDisk(const std::string& wav, const std::string& mp3)
{
    MadeOnTheDisk made;
    const auto analysed = [](int, void* user) { ++*static_cast<int*>(user); };
    const auto converted = [](int, const char*, const char*, void* user) { ++*static_cast<int*>(user); };
    QMsConvertMp3 converter;
    if (!converter.convert(mp3.c_str(), converted, &made.converted)) {
        made.failure = converter.failure().c_str();
        return made;
    }
    const std::string aiff = converter.resultPath().c_str();
    for (const std::string& audio : {wav, aiff}) {
        QMsFlatRealisation flat;
        if (!flat.make(audio.c_str(), analysed, audio == wav ? &made.analysedWav : &made.analysedAiff)) {
            made.failure = flat.reason().c_str();
            return made;
        }
        const std::string realisation = flat.path().c_str();
        made.files.push_back(realisation);
        made.files.push_back(QMaAnalysisFile::intermediateFiles(audio.c_str(), fs::path(realisation).parent_path().c_str())
                                 .front()
                                 .c_str());
    }
    made.files.push_back(aiff);
    return made;
}

// The own folders in the cache's folder of own folders, by name.
std::vector<std::string> ownFoldersIn(const std::string& cache)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cache + "/Quimer/Working", error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The inode of each file (0 for one that is not there).
std::vector<ino_t> inodesOf(const std::vector<std::string>& files)
{
    std::vector<ino_t> found;
    for (const std::string& file : files) {
        struct stat status {};
        found.push_back(::lstat(file.c_str(), &status) == 0 ? status.st_ino : 0);
    }
    return found;
}

// The path of the system's program name (e2fsprogs'), empty where it is
// not installed.
std::string systemTool(const std::string& name)
{
    for (const std::string folder : {"/usr/sbin/", "/sbin/"}) {
        if (::access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    }
    return "";
}

// Makes an ext4 disk image of 8 MB with 4 KiB blocks of the content folder;
// empty, or why it cannot (for the skip message).
std::string makeDiskImage(const std::string& content, const std::string& image)
{
    const std::string mkfs = systemTool("mke2fs");
    if (mkfs.empty())
        return "mke2fs, which makes the disk image, is not installed";
    const std::string command =
        mkfs + " -q -F -t ext4 -b 4096 -d '" + content + "' '" + image + "' 8M >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return "mke2fs could not make the disk image from a folder (-d, e2fsprogs 1.43 or later)";
    return "";
}

// Writes the bytes of the file from over the data blocks of the file name
// (of the same size) in the ext4 image, as debugfs lists them: the image
// keeps its layout, inode numbers and times, and holds another content.
// Empty, or why it cannot (for the skip message).
std::string overwriteInImage(const std::string& image, const std::string& name, const std::string& from)
{
    const std::string debugfs = systemTool("debugfs");
    if (debugfs.empty())
        return "debugfs, which finds a file's blocks in the disk image, is not installed";
    const std::string command = debugfs + " -R 'blocks /" + name + "' '" + image + "' 2>/dev/null";
    std::string listed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            listed.append(buffer, got);
        ::pclose(pipe);
    }
    const qmtest::Bytes bytes = qmtest::readBytes(from);
    constexpr std::size_t Block = 4096;
    std::vector<uint64_t> blocks;
    std::istringstream numbers(listed);
    for (uint64_t block = 0; numbers >> block;)
        blocks.push_back(block);
    if (blocks.size() != (bytes.size() + Block - 1) / Block)
        return "debugfs did not list the blocks of " + name + " in the disk image";
    const int written = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    bool whole = written >= 0;
    for (std::size_t i = 0; whole && i < blocks.size(); ++i) {
        const std::size_t size = std::min(Block, bytes.size() - i * Block);
        whole = ::pwrite(written, bytes.data() + i * Block, size, off_t(blocks[i] * Block)) == ssize_t(size);
    }
    if (written >= 0)
        ::close(written);
    return whole ? "" : "the disk image could not be written";
}

// Runs work in a child process whose mounts are its own and go with it, and
// answers what it answers ("skip: " and why where it cannot mount).
std::string withMountsOfItsOwn(const std::function<std::string()>& work)
{
    return qmtest::inChildProcess([&work]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: this machine does not let the test mount (a mount namespace: ")
                   + std::strerror(errno) + ")";
        return work();
    });
}

// Disk images mounted in turn at one folder, each time under a loop device
// of its own (a disk that comes back under another device number, as a USB
// disk after another was plugged in, a network share after a reboot): every
// loop device taken stays until this goes, so that no mount has the device
// number of one before it.
class DisksInTurn {
public:
    DisksInTurn(std::string folder, bool writable) : folder_(std::move(folder)), writable_(writable) {}

    // Mounts image at the folder in place of the one mounted there; empty,
    // or "skip: " and why it cannot.
    std::string mount(const std::string& image)
    {
        loops_.push_back(std::make_unique<qmtest::LoopDevice>(image, writable_));
        if (!loops_.back()->ok())
            return "skip: " + loops_.back()->why();
        mounted_.reset();
        ::sync();
        mounted_ = std::make_unique<qmtest::Mount>(
            qmtest::Mount::ofDevice(loops_.back()->path(), "ext4", folder_, !writable_));
        if (!mounted_->ok())
            return "skip: " + mounted_->why();
        return "";
    }

private:
    std::string folder_;
    bool writable_;
    std::vector<std::unique_ptr<qmtest::LoopDevice>> loops_;
    std::unique_ptr<qmtest::Mount> mounted_;
};

// The disk image of a WAV (take.wav) and an MP3 (song.mp3) for a test that
// mounts it at disk, with a cache folder of the test's own; notMade says why
// the image could not be made (for the skip message).
struct DiskOfTwoFiles {
    explicit DiskOfTwoFiles(const char* prefix)
        : folder(prefix), disk(folder.path("disk")), image(folder.path("disk.img")), cache(folder.path("cache")),
          wav(disk + "/take.wav"), mp3(disk + "/song.mp3"), home("XDG_CACHE_HOME", cache)
    {
        const std::string content = folder.path("content");
        fs::create_directories(content);
        fs::create_directories(disk);
        notMade = qmasession::writeBursts(content + "/take.wav", qmasession::BurstSignal())
                          && qmtest::writeSilentMp3(content + "/song.mp3")
                      ? makeDiskImage(content, image)
                      : "the WAV or the MP3 could not be written";
    }

    qmtest::TempFolder folder;
    std::string disk;
    std::string image;
    std::string cache;
    std::string wav;
    std::string mp3;
    qmtest::ScopedEnvironment home;
    std::string notMade;
};

// Expects work, run with mounts of its own, to answer no fault; skips with
// its reason where the test may not mount.
void expectNoFaultWithMounts(const std::function<std::string()>& work)
{
    const std::string answer = withMountsOfItsOwn(work);
    if (answer.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << answer.substr(6);
    EXPECT_EQ(answer, "");
}

// The same for work on the disk made: skips with its reason where the disk
// image could not be made.
void expectNoFaultOn(const DiskOfTwoFiles& made, const std::function<std::string()>& work)
{
    if (!made.notMade.empty())
        GTEST_SKIP() << made.notMade;
    expectNoFaultWithMounts(work);
}

// The read-only disk of a WAV and an MP3 comes back under another device
// number (a USB disk after another was plugged in, a network share after a
// reboot, here a loop image on another loop device, and back): each file
// keeps one own folder, the one made before taken over under its new name,
// and what was made in it is found again, not made again (its stamps proven
// by the content). One that a hold still uses (a session playing from it)
// stays as it is, and the open makes another.
TEST(QMsWorkingFolder, AReadOnlyDiskMountedAgainUnderAnotherDeviceKeepsOneOwnFolderPerFile)
{
    const DiskOfTwoFiles made("qmswfremount");
    expectNoFaultOn(made, [&]() -> std::string {
        std::string faults;
        const auto fault = [&faults](const std::string& stage, const std::string& what) {
            faults += stage + ": " + what + "\n";
        };

        // First under one loop device: everything is made.
        DisksInTurn disks(made.disk, false);
        const std::string mounted = disks.mount(made.image);
        if (!mounted.empty())
            return mounted;
        MadeOnTheDisk first = openTheDisk(made.wav, made.mp3);
        if (!first.failure.empty())
            return "the first open failed: " + first.failure;
        const std::vector<std::string> firstFolders = ownFoldersIn(made.cache);
        const std::vector<ino_t> firstInodes = inodesOf(first.files);
        struct stat status {};
        ::stat(made.disk.c_str(), &status);
        dev_t device = status.st_dev;

        // Then under another (the first still there while it is taken, so
        // the two differ), and back: the second time a session holds the
        // MP3's own folder meanwhile.
        for (const bool sessionOnTheMp3 : {false, true}) {
            const std::string stage = sessionOnTheMp3 ? "back, a session on the MP3's own folder" : "moved";
            const std::string mp3Own = QMsWorkingFolder::ownFolderFor(made.mp3.c_str()).c_str();
            QMsWorkingFolder session;
            if (sessionOnTheMp3 && !session.holdExisting(mp3Own.c_str()))
                return stage + ": the session's hold: " + session.reason().c_str();
            const std::string again = disks.mount(made.image);
            if (!again.empty())
                return again;
            ::stat(made.disk.c_str(), &status);
            if (status.st_dev == device)
                fault(stage, "the disk came back under the same device number");
            device = status.st_dev;
            const std::vector<std::string> before = ownFoldersIn(made.cache);
            const uint64_t reads = QMaSourceStamp::sourceReads();
            const MadeOnTheDisk reopened = openTheDisk(made.wav, made.mp3);
            if (!sessionOnTheMp3 && QMaSourceStamp::sourceReads() - reads != 2)
                fault(stage, "the WAV and the MP3 read " + std::to_string(QMaSourceStamp::sourceReads() - reads)
                                 + " times in all, not once each");
            if (!reopened.failure.empty()) {
                fault(stage, "the open failed: " + reopened.failure);
                continue;
            }
            const std::vector<ino_t> againInodes = inodesOf(reopened.files);
            const std::string wavOwn = fs::path(QMsWorkingFolder::ownFolderFor(made.wav.c_str()).c_str()).filename();
            const std::string mp3NewOwn = fs::path(QMsWorkingFolder::ownFolderFor(made.mp3.c_str()).c_str()).filename();
            std::vector<std::string> expected = {wavOwn, mp3NewOwn};
            if (sessionOnTheMp3)
                expected.push_back(fs::path(mp3Own).filename());
            std::sort(expected.begin(), expected.end());
            if (ownFoldersIn(made.cache) != expected)
                fault(stage, "own folders " + std::to_string(ownFoldersIn(made.cache).size()) + ", not "
                                 + std::to_string(expected.size()));
            if (std::find(before.begin(), before.end(), wavOwn) != before.end())
                fault(stage, "the WAV's own folder was there before: the device did not count");
            // The WAV's analysis and realisation are the ones made first,
            // and so, where no session holds its folder, the MP3's.
            if (reopened.analysedWav != 0)
                fault(stage, "the WAV was analysed again");
            for (std::size_t i = 0; i < reopened.files.size(); ++i) {
                if ((i < 2 || !sessionOnTheMp3) && againInodes[i] != firstInodes[i])
                    fault(stage, "made again: " + reopened.files[i]);
            }
            if (!sessionOnTheMp3 && (reopened.analysedAiff != 0 || reopened.converted != 0))
                fault(stage, "the MP3 was converted or its AIFF analysed again");
            if (sessionOnTheMp3) {
                // The held folder keeps all that was in it; the MP3 is
                // converted again into a folder of its own.
                if (reopened.converted == 0)
                    fault(stage, "the MP3 was not converted again beside the session's folder");
                if (!fs::exists(mp3Own + "/song.aif"))
                    fault(stage, "the session's AIFF went");
            }
        }
        if (firstFolders.size() != 2)
            fault("first", "own folders " + std::to_string(firstFolders.size()) + ", not 2");
        if (first.analysedWav == 0 || first.analysedAiff == 0 || first.converted == 0)
            fault("first", "nothing analysed or converted");
        return faults;
    });
}

// Two read-only disks of the same layout and file times (as images built
// to be reproducible are), each with its own recordings, used in turn at one
// mount point under other device numbers: each file is converted and
// analysed for its own sound, nothing made for the other disk's file of the
// same name is used or removed, and each disk that comes back finds its own
// work again.
TEST(QMsWorkingFolder, TwoDisksOfOneLayoutAtOneMountPointEachKeepTheirOwnWork)
{
    qmtest::TempFolder folder("qmswftwodisks");
    const std::string disk = folder.path("disk");
    fs::create_directories(disk);
    for (const double frequency : {440.0, 660.0}) {
        const std::string content = folder.path("content " + std::to_string(int(frequency)));
        fs::create_directories(content);
        // A steady tone: no block of it is silent, which the image would
        // keep as a hole.
        qmasession::BurstSignal signal;
        signal.frequency = frequency;
        signal.gapSeconds = 0.0;
        ASSERT_TRUE(qmasession::writeBursts(content + "/take.wav", signal));
        ASSERT_TRUE(qmtest::writeMp3(content + "/song.mp3", frequency, true));
    }
    const std::string first = folder.path("content 440");
    const std::string second = folder.path("content 660");
    ASSERT_EQ(fs::file_size(first + "/song.mp3"), fs::file_size(second + "/song.mp3")) << "a constant bit rate";
    const std::string imageA = folder.path("a.img");
    const std::string imageB = folder.path("b.img");
    std::string notMade = makeDiskImage(first, imageA);
    if (notMade.empty())
        fs::copy_file(imageA, imageB);
    for (const char* name : {"take.wav", "song.mp3"}) {
        if (notMade.empty())
            notMade = overwriteInImage(imageB, name, second + "/" + name);
    }
    if (!notMade.empty())
        GTEST_SKIP() << notMade;
    const std::string cache = folder.path("cache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache);
    const std::string wav = disk + "/take.wav";
    const std::string mp3 = disk + "/song.mp3";

    expectNoFaultWithMounts([&]() -> std::string {
        std::string faults;
        DisksInTurn disks(disk, false);
        std::map<std::string, std::vector<std::string>> made;
        std::map<std::string, std::vector<ino_t>> inodes;
        const struct {
            const char* stage;
            const std::string& image;
            const char* other;
            bool back;
        } turns[] = {
            {"a", imageA, "b", false}, {"b", imageB, "a", false}, {"a back", imageA, "b", true},
            {"b back", imageB, "a", true},
        };
        for (const auto& turn : turns) {
            const std::string mounted = disks.mount(turn.image);
            if (!mounted.empty())
                return mounted;
            const std::string stage = turn.stage;
            const std::string self = stage.substr(0, 1);
            const MadeOnTheDisk opened = openTheDisk(wav, mp3);
            if (!opened.failure.empty()) {
                faults += stage + ": the open failed: " + opened.failure + "\n";
                continue;
            }
            const std::vector<ino_t> now = inodesOf(opened.files);
            if (!turn.back) {
                if (opened.analysedWav == 0 || opened.analysedAiff == 0 || opened.converted == 0)
                    faults += stage + ": not converted and analysed for its own sound\n";
                made[self] = opened.files;
                inodes[self] = now;
            } else {
                if (opened.analysedWav != 0 || opened.analysedAiff != 0 || opened.converted != 0)
                    faults += stage + ": converted or analysed again\n";
                if (now != inodes[self])
                    faults += stage + ": its own work was not used again\n";
                // Its own folder was taken over under the name its folder's
                // new identity gives it.
                made[self] = opened.files;
            }
            // Nothing that was made for the other disk's files is used, and
            // all of it stays.
            const auto other = made.find(turn.other);
            if (other == made.end())
                continue;
            for (std::size_t i = 0; i < opened.files.size(); ++i) {
                if (now[i] == inodes[turn.other][i] && opened.files[i] == other->second[i])
                    faults += stage + ": the other disk's file used: " + opened.files[i] + "\n";
            }
            if (inodesOf(other->second) != inodes[turn.other])
                faults += stage + ": the other disk's work was removed or made again\n";
        }
        return faults;
    });
}

// A writable disk that comes back under another device number keeps what
// was made beside its files (the analysis in the working folder beside the
// WAV, the AIFF beside the MP3 and its analysis): the content proves the
// files the same, and nothing is made again or put into the cache.
TEST(QMsWorkingFolder, AWritableDiskMountedAgainKeepsWhatWasMadeBesideItsFiles)
{
    const DiskOfTwoFiles made("qmswfwritable");
    expectNoFaultOn(made, [&]() -> std::string {
        std::string faults;
        DisksInTurn disks(made.disk, true);
        std::vector<ino_t> firstInodes;
        for (int mount = 0; mount < 3; ++mount) {
            const std::string stage = "mount " + std::to_string(mount + 1);
            const std::string mounted = disks.mount(made.image);
            if (!mounted.empty())
                return mounted;
            const MadeOnTheDisk opened = openTheDisk(made.wav, made.mp3);
            if (!opened.failure.empty()) {
                faults += stage + ": the open failed: " + opened.failure + "\n";
                continue;
            }
            for (const std::string& file : opened.files) {
                if (file.rfind(made.disk + "/", 0) != 0)
                    faults += stage + ": not made beside the files: " + file + "\n";
            }
            if (mount == 0) {
                firstInodes = inodesOf(opened.files);
                continue;
            }
            if (opened.analysedWav != 0 || opened.analysedAiff != 0 || opened.converted != 0)
                faults += stage + ": converted or analysed again\n";
            if (inodesOf(opened.files) != firstInodes)
                faults += stage + ": made again\n";
            if (!ownFoldersIn(made.cache).empty())
                faults += stage + ": own folders made in the cache\n";
        }
        return faults;
    });
}

// The own folder's name follows the identity of the file's folder: a folder
// put back in its place as another (here a new folder of the same path
// with the file linked into it; a disk mounted again under another device
// number alike) gives the file a new own folder name, and the own folder it
// had is taken over under it, with what was made in it. It is not taken
// while another hold uses it, nor where it is still the own folder of the
// file its stamp names (a file of the same name in another folder).
TEST(QMsWorkingFolder, AnOwnFolderLeftByTheFilesFormerFolderIsTakenOverOnlyWhenNoOneUsesIt)
{
    enum class Then { FolderBack, FolderBackWhileHeld, AnotherFilesOpen };
    const struct {
        const char* name;
        Then then;
        bool takenOver;
    } cases[] = {
        {"the folder put back as another", Then::FolderBack, true},
        {"the same while another hold uses the own folder", Then::FolderBackWhileHeld, false},
        {"a file of the same name in another folder", Then::AnotherFilesOpen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempFolder folder("qmswftakeover");
        const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", folder.path("cache"));
        fs::create_directories(folder.path("music"));
        fs::create_directories(folder.path("other"));
        const std::string audio = folder.path("music/take.wav");
        qmtest::writeBytes(audio, {1, 2, 3, 4});
        qmtest::writeBytes(folder.path("other/take.wav"), {5, 6, 7, 8});
        // What an open made for the file in its own folder, with its stamp.
        auto first = std::make_unique<QMsWorkingFolder>();
        ASSERT_TRUE(first->choose("", audio.c_str())) << first->reason().c_str();
        const std::string before = first->path().c_str();
        const std::string made = std::string(first->reach().c_str()) + "/take.wav.qma";
        qmtest::writeBytes(made, {9});
        QMaSourceStamp stamp;
        ASSERT_TRUE(stamp.takeSource(audio.c_str()));
        ASSERT_TRUE(stamp.takeMade(made.c_str()));
        ASSERT_TRUE(stamp.write(QMaSourceStamp::besideMade(made.c_str()).c_str()));
        if (c.then != Then::FolderBackWhileHeld)
            first.reset();
        std::string opened = audio;
        if (c.then == Then::AnotherFilesOpen) {
            opened = folder.path("other/take.wav");
        } else {
            fs::rename(folder.path("music"), folder.path("music before"));
            fs::create_directories(folder.path("music"));
            ASSERT_EQ(::link(folder.path("music before/take.wav").c_str(), audio.c_str()), 0);
        }
        const std::string after = QMsWorkingFolder::ownFolderFor(opened.c_str()).c_str();
        ASSERT_NE(after, before) << "the file's own folder has another name";

        QMsWorkingFolder second;
        ASSERT_TRUE(second.choose("", opened.c_str())) << second.reason().c_str();
        EXPECT_EQ(second.path().c_str(), after);
        EXPECT_EQ(fs::exists(after + "/take.wav.qma"), c.takenOver) << "what was made in it";
        EXPECT_EQ(fs::exists(before), !c.takenOver) << "the own folder it had";
        if (!c.takenOver)
            EXPECT_TRUE(fs::exists(before + "/take.wav.qma")) << "left as it was";
    }
}

TEST(QMsWorkingFolder, BesideWhereItCanBeWrittenAndRemovedOnlyWhenMadeHere)
{
    qmtest::TempFolder folder("qmswf");
    qmtest::TempFolder cache("qmswfcache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache.dir());
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    EXPECT_EQ(beside, audio + ".qmc");

    QMsWorkingFolder made;
    ASSERT_TRUE(made.choose(beside.c_str(), audio.c_str()));
    EXPECT_EQ(made.path(), beside);
    EXPECT_TRUE(made.made());
    EXPECT_FALSE(made.own());
    EXPECT_TRUE(fs::is_directory(beside));
    EXPECT_TRUE(fs::is_empty(beside)) << "the file that tried the folder is gone";
    EXPECT_EQ(QMsWorkingFolder::existingFor(audio.c_str()).size(), 1u);

    // Chosen again, the folder is there already: it stays; and while that
    // other choice holds it, the one that made it does not take it away.
    {
        QMsWorkingFolder found;
        ASSERT_TRUE(found.choose(beside.c_str(), audio.c_str()));
        EXPECT_FALSE(found.made());
        found.removeMadeUnlessUsed({});
        EXPECT_TRUE(fs::is_directory(beside));
        QMsWorkingFolder holding;
        ASSERT_TRUE(holding.choose(beside.c_str(), audio.c_str()));
        QMsWorkingFolder again;
        ASSERT_TRUE(again.choose(beside.c_str(), audio.c_str()));
    }
    // What another open left in it keeps it too; what this open made goes.
    qmtest::writeBytes(beside + "/theirs", {2});
    made.removeMadeUnlessUsed({});
    EXPECT_TRUE(fs::is_regular_file(beside + "/theirs"));
    fs::remove(beside + "/theirs");
    fs::remove(beside);
    QMsWorkingFolder remade;
    ASSERT_TRUE(remade.choose(beside.c_str(), audio.c_str()));
    ASSERT_TRUE(remade.made());
    qmtest::writeBytes(beside + "/mine", {3});
    EXPECT_TRUE(remade.removeMadeUnlessUsed({beside + "/mine"}).empty());
    EXPECT_FALSE(fs::exists(beside));

    // A name taken by a file sends the files to the user's own folder.
    qmtest::writeBytes(beside, {1});
    QMsWorkingFolder own;
    ASSERT_TRUE(own.choose(beside.c_str(), audio.c_str()));
    EXPECT_TRUE(own.own());
    EXPECT_EQ(own.path(), QMsWorkingFolder::ownFolderFor(audio.c_str()));
    EXPECT_EQ(QMsWorkingFolder::existingFor(audio.c_str()), std::vector<string_ext<char>>{own.path()});
    const std::string ownPath = own.path().c_str();
    own.removeMadeUnlessUsed({});
    EXPECT_FALSE(fs::exists(ownPath));
    EXPECT_EQ(qmtest::readBytes(beside), qmtest::Bytes{1});
}

// The clean-up of an open removes what it made but the files another hold
// uses, whether that hold is in this process or in another one, and keeps
// the folder it made while another holds it; it ends the open's hold.
TEST(QMsWorkingFolder, ACleanUpLeavesWhatAnotherHoldUses)
{
    qmtest::TempFolder folder("qmswfuse");
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    QMsWorkingFolder made;
    ASSERT_TRUE(made.choose(beside.c_str(), audio.c_str()));
    ASSERT_TRUE(made.made());
    const std::string ours = beside + "/ours", here = beside + "/here", there = beside + "/there";
    for (const std::string& file : {ours, here, there})
        qmtest::writeBytes(file, {1});
    // Another process holds the folder and uses one file until told to end.
    int ready[2];
    int end[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(end), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(end[1]);
        QMsWorkingFolder held;
        const char ok = held.holdExisting(beside.c_str()) && held.use(there.c_str()) ? 1 : 0;
        char done = 0;
        if (::write(ready[1], &ok, 1) != 1 || ::read(end[0], &done, 1) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(end[0]);
    char ok = 0;
    // Nothing returns before the other process is told to end.
    if (::read(ready[0], &ok, 1) == 1 && ok == 1) {
        const auto held = QMsWorkingFolder::holding(audio.c_str(), beside.c_str(), {here.c_str()});
        EXPECT_TRUE(held);
        EXPECT_EQ(made.removeMadeUnlessUsed({ours.c_str(), here.c_str(), there.c_str()}),
                  (std::vector<string_ext<char>>{here.c_str(), there.c_str()}));
        EXPECT_TRUE(made.path().empty()) << "the clean-up ends the hold";
        EXPECT_FALSE(fs::exists(ours));
        EXPECT_TRUE(fs::exists(here) && fs::exists(there));
        EXPECT_TRUE(fs::is_directory(beside)) << "the folder it made stays while others hold it";
    } else {
        ADD_FAILURE() << "the other process could not hold the folder";
    }
    ::close(end[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Alone, a clean-up takes all it names.
    QMsWorkingFolder again;
    ASSERT_TRUE(again.choose(beside.c_str(), audio.c_str()));
    EXPECT_TRUE(again.removeMadeUnlessUsed({here.c_str(), there.c_str()}).empty());
    EXPECT_TRUE(fs::is_empty(beside));
    for (int descriptor : {ready[0], ready[1]})
        ::close(descriptor);
}

// A file is used or removed, never both: a use that another hold begins
// while a clean-up removes the file (here put right between the clean-up's
// look and its removal) waits for the removal and finds the file gone; it
// never sees a file that then goes under it.
TEST(QMsWorkingFolder, AUseBegunWhileACleanUpRemovesTheFileFindsItGone)
{
    qmtest::TempFolder folder("qmswfgap");
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    const std::string file = beside + "/take.wav.qma";
    QMsWorkingFolder cancelled;
    ASSERT_TRUE(cancelled.choose(beside.c_str(), audio.c_str()));
    qmtest::writeBytes(file, {1});
    QMsWorkingFolder other;
    ASSERT_TRUE(other.holdExisting(beside.c_str()));
    std::mutex lock;
    std::condition_variable changed;
    bool used = false;
    bool sawFile = false;
    std::thread opening;
    QMsWorkingFolder::AfterLook = [&](const char*) {
        opening = std::thread([&] {
            const bool recorded = other.use(file.c_str());
            const bool there = fs::exists(file);
            const std::lock_guard<std::mutex> hold(lock);
            used = recorded;
            sawFile = there;
            changed.notify_all();
        });
        // The use is given time to begin; it cannot end before the removal.
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(1), [&] { return used; });
    };
    const std::vector<string_ext<char>> kept = cancelled.removeMadeUnlessUsed({file.c_str()});
    QMsWorkingFolder::AfterLook = nullptr;
    ASSERT_TRUE(opening.joinable()) << "the clean-up found the file unused and went on to remove it";
    opening.join();
    EXPECT_TRUE(used) << "the use is recorded once the removal is over";
    EXPECT_EQ(sawFile, fs::exists(file)) << "a use that saw the file keeps it";
    EXPECT_FALSE(sawFile) << "the use began during the removal";
    EXPECT_TRUE(kept.empty());
}

// A clean-up held stopped in the middle of a removal (SIGSTOP, a debugger, a
// suspended machine's frozen process) keeps a new open of the file waiting:
// at its exclusive hold of the folder, when it was alone there, or at its
// removal of a file the open then uses, when another hold shared the folder.
// The open sleeps meanwhile, waking no more than once a wait turn once its
// first quick looks are over, and its Cancel (the stop question, asked at
// every wake-up) ends it.
TEST(QMsWorkingFolder, AnOpenWaitingForAStoppedCleanUpSleepsAndHearsItsCancel)
{
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "the clean-up holds the folder alone" : "another hold shares the folder");
        qmtest::TempFolder folder("qmswfstopped");
        const std::string audio = folder.path("take.wav");
        const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
        const std::string analysis =
            QMaAnalysisFile::intermediateFiles(audio.c_str(), beside.c_str()).front().c_str();
        ASSERT_TRUE(fs::create_directory(beside));
        qmtest::writeBytes(analysis, {1});
        QMsWorkingFolder other;
        if (!alone) {
            ASSERT_TRUE(other.holdExisting(beside.c_str()));
        }
        qmtest::StoppedChild cleanUp([&] {
            QMsWorkingFolder cancelled;
            QMsWorkingFolder::AfterLook = [](const char*) { ::raise(SIGSTOP); };
            return cancelled.holdExisting(beside.c_str()) && cancelled.removeMadeUnlessUsed({analysis.c_str()}).empty();
        });
        ASSERT_TRUE(cleanUp.stopped()) << "the clean-up stops inside its removal";

        // The Cancel is pressed once the open has woken a number of times.
        constexpr int CancelAtWakeUp = 15;
        std::atomic<int> wakeUps{0};
        QMsFlatRealisation realisation;
        bool made = true;
        const auto began = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point ended;
        EXPECT_TRUE(cleanUp.endsWhileStopped([&] {
            made = realisation.make(audio.c_str(), nullptr, nullptr,
                                    [&wakeUps] { return ++wakeUps >= CancelAtWakeUp; });
            ended = std::chrono::steady_clock::now();
        })) << "the open's Cancel ends its wait";
        EXPECT_TRUE(cleanUp.succeeded()) << "the clean-up goes on and ends";
        EXPECT_FALSE(made);
        EXPECT_TRUE(realisation.cancelled());
        // A wait that sleeps wakes at most once per turn after its first
        // looks, which come quickly as a clean-up lasts a moment: however
        // loaded the machine, a sleep never ends early, so this holds.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count();
        constexpr int QuickLooks = 8;
        EXPECT_LE(wakeUps.load(), QuickLooks + 1 + waited / QMsWorkingFolder::WaitTurnMs)
            << "in " << waited << " ms";
        EXPECT_FALSE(fs::exists(analysis)) << "the clean-up removed what it was removing";
    }
}

// A wait turn may leave errno set by whatever it did (a stop question that
// looks at a file that is not there): a hold waiting for a clean-up that
// holds the folder alone still judges its lock call's own answer, and waits
// on until the clean-up lets go, never taking the folder for one whose file
// system keeps no locks.
TEST(QMsWorkingFolder, AWaitTurnThatLeavesAnotherErrorKeepsTheHoldWaiting)
{
    for (const bool choosing : {false, true}) {
        SCOPED_TRACE(choosing ? "choose()" : "holdExisting()");
        qmtest::TempFolder folder("qmswfturnerror");
        const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", folder.path("cache"));
        const std::string audio = folder.path("take.wav");
        const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
        ASSERT_TRUE(fs::create_directory(beside));
        // Another open's clean-up holds the folder alone, and lets go of it
        // at the waiting hold's third turn.
        int alone = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(alone, 0);
        ASSERT_EQ(::flock(alone, LOCK_EX | LOCK_NB), 0);
        constexpr int LetGoAtTurn = 3;
        int turns = 0;
        QMsWorkingFolder held;
        bool taken = false;
        {
            const OsiFileLockWaitTurn turn([&] {
                if (++turns == LetGoAtTurn) {
                    ::close(alone);
                    alone = -1;
                }
                struct stat status {};
                EXPECT_NE(::stat(folder.path("no such file").c_str(), &status), 0);
                return true;
            });
            taken = choosing ? held.choose(beside.c_str(), audio.c_str()) : held.holdExisting(beside.c_str());
        }
        if (alone >= 0)
            ::close(alone);
        ASSERT_TRUE(taken) << held.reason().c_str();
        EXPECT_EQ(held.path().c_str(), beside) << "the folder beside, not the own one";
        EXPECT_GE(turns, LetGoAtTurn) << "the hold waited until the clean-up let go";
        // Held with its lock: no clean-up can now take the folder alone.
        const int other = ::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
}

// Two opens of one file overlap again and again: one cleans up the files it
// made while the other begins to use them, in the same order. Whatever
// their order, a use that found a file keeps it, and the clean-up names a
// file as kept exactly when it stays.
TEST(QMsWorkingFolder, OverlappingCleanUpsNeverTakeAFileInUse)
{
    qmtest::TempFolder folder("qmswfrounds");
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    fs::create_directory(beside);
    std::vector<string_ext<char>> files;
    for (const char* name : {".qma", ".qma.qmst", ".qmf", ".qmfs", ".null.qmf", ".null.qmfr", ".null.qmfr.qmst"})
        files.push_back((beside + "/take.wav" + name).c_str());
    constexpr int Rounds = 300;
    int lost = 0;
    int misnamed = 0;
    int kept = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (const string_ext<char>& file : files)
            qmtest::writeBytes(file.c_str(), {1});
        QMsWorkingFolder cancelled;
        ASSERT_TRUE(cancelled.holdExisting(beside.c_str()));
        QMsWorkingFolder other;
        ASSERT_TRUE(other.holdExisting(beside.c_str()));
        std::atomic<int> ready{0};
        std::vector<bool> sawFile(files.size());
        std::thread opening([&] {
            ++ready;
            while (ready.load() < 2) {
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                other.use(files[i].c_str());
                sawFile[i] = fs::exists(files[i].c_str());
            }
        });
        ++ready;
        while (ready.load() < 2) {
        }
        const std::vector<string_ext<char>> named = cancelled.removeMadeUnlessUsed(files);
        opening.join();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const bool there = fs::exists(files[i].c_str());
            lost += sawFile[i] && !there;
            misnamed += (std::find(named.begin(), named.end(), files[i]) != named.end()) != there;
            kept += there;
        }
    }
    EXPECT_EQ(lost, 0) << "of " << Rounds * files.size() << " files";
    EXPECT_EQ(misnamed, 0);
    std::cout << kept << " of " << Rounds * files.size() << " files were kept for the other open" << std::endl;
}

// The last hold to go of a working folder that an open made removes it once
// it is left empty, also where the open that made it went first (cancelled)
// while others held it: one that chose it after, and a session's hold. A
// folder that no open made (the user's own, empty) stays, whoever held it.
TEST(QMsWorkingFolder, TheLastHoldOfAFolderAnOpenMadeRemovesItWhenLeftEmpty)
{
    qmtest::TempFolder folder("qmswflast");
    const std::string audio = folder.path("take.wav");
    const std::string beside = QMsWorkingFolder::besideFor(audio.c_str()).c_str();
    for (const bool usersOwn : {false, true}) {
        SCOPED_TRACE(usersOwn ? "the user's own folder" : "a folder an open made");
        if (usersOwn) {
            ASSERT_TRUE(fs::create_directory(beside));
        }
        auto maker = std::make_unique<QMsWorkingFolder>();
        ASSERT_TRUE(maker->choose(beside.c_str(), audio.c_str()));
        EXPECT_EQ(maker->made(), !usersOwn);
        QMsWorkingFolder later;
        ASSERT_TRUE(later.choose(beside.c_str(), audio.c_str()));
        EXPECT_FALSE(later.made());
        auto session = std::make_unique<QMsWorkingFolder>();
        ASSERT_TRUE(session->holdExisting(beside.c_str()));
        maker->removeMadeUnlessUsed({});
        maker.reset();
        EXPECT_TRUE(fs::is_directory(beside)) << "the others hold it";
        later.removeMadeUnlessUsed({});
        EXPECT_TRUE(fs::is_directory(beside)) << "the session holds it";
        session.reset();
        EXPECT_EQ(fs::is_directory(beside), usersOwn);
    }
}

// The user's own folder and the cache folders above it are the user's
// alone, in a cache folder no other user may write in: a link planted
// there, a folder others may open, or one of another user is not used, and
// the reason says which and why; nothing is made where the link leads.
TEST(QMsWorkingFolder, TheOwnFolderIsTheUsersAlone)
{
    qmtest::TempFolder root("qmsownsafe");
    const std::string cache = root.path("cache");
    const std::string elsewhere = root.path("elsewhere");
    fs::create_directories(elsewhere);
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache);
    const std::string audio = root.path("music/take.wav");
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    ASSERT_EQ(own.rfind(cache + "/Quimer/Working/", 0), 0u) << own;

    struct Case {
        const char* name;
        std::function<bool()> plant;   // false: the case cannot run here
        std::string folder;            // the folder named as refused
        std::string why;
    };
    const std::string working = cache + "/Quimer/Working";
    // The folders down to folder, each made as the user's alone.
    const auto makeOwn = [&](const std::string& folder) {
        fs::create_directories(folder);
        for (fs::path at = folder; at.string().size() > cache.size(); at = at.parent_path())
            ::chmod(at.c_str(), 0700);
    };
    // Adds entry to the access list of path; false where setfacl or the
    // file system takes none.
    const auto letIn = [](const std::string& entry, const std::string& path) {
        return std::system(("setfacl -m " + entry + " '" + path + "' 2>/dev/null").c_str()) == 0;
    };
    const std::string other = std::to_string(qmtest::unusedAccountNumber());
    const Case cases[] = {
        {"a link planted for the cache's folder", [&] {
             fs::create_directories(cache);
             fs::create_directory_symlink(elsewhere, cache + "/Quimer");
             return true;
         },
         cache + "/Quimer", "it is a symbolic link"},
        {"a link planted for the own folder", [&] {
             makeOwn(working);
             fs::create_directory_symlink(elsewhere, own);
             return true;
         },
         own, "it is a symbolic link"},
        {"a cache folder others may write in", [&] {
             fs::create_directories(cache);
             return ::chmod(cache.c_str(), 0777) == 0;
         },
         cache, "other users may write in it (its mode is 0777)"},
        {"a folder others may open", [&] {
             makeOwn(working);
             return ::chmod(working.c_str(), 0705) == 0;
         },
         working, "other users may open it (its mode is 0705, not 0700)"},
        {"an own folder of another user", [&] {
             makeOwn(own);
             return ::geteuid() == 0 && ::chown(own.c_str(), 65534, 65534) == 0 && ::chmod(own.c_str(), 0700) == 0;
         },
         own, "it belongs to another user"},
        {"a cache folder at 0700 whose access list lets in another user", [&] {
             fs::create_directories(cache);
             return ::chmod(cache.c_str(), 0700) == 0 && letIn("u:" + other + ":rwx", cache);
         },
         cache, "its access list lets other users write in it (its mode is 0770 with an access list). Run setfacl "
                "-b on it, or set XDG_CACHE_HOME to a folder only you can write in (made with: mkdir -p ~/qmcache && chmod "
                "700 ~/qmcache)"},
        {"an own folder at 0700 whose access list lets in another user", [&] {
             makeOwn(own);
             return letIn("u:" + other + ":rwx", own);
         },
         own, "its access list lets other users open it (its mode is 0770 with an access list). Run setfacl -b on "
              "it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        if (!c.plant()) {
            std::cout << "[  SKIPPED ] " << c.name << ": needs root to give a folder to another user, or a file "
                      << "system that takes access lists and setfacl (the acl package)" << std::endl;
            continue;
        }
        QMsWorkingFolder folder;
        EXPECT_FALSE(folder.choose("", audio.c_str()));
        const std::string reason = folder.reason().c_str();
        EXPECT_NE(reason.find(c.folder + " is not used for the files made for you: " + c.why + "."),
                  std::string::npos)
            << reason;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made where a link leads";
        EXPECT_TRUE(QMsWorkingFolder::existingFor(audio.c_str()).empty());
    }

    // Made afresh, each is the user's alone and used.
    fs::remove_all(cache);
    QMsWorkingFolder folder;
    ASSERT_TRUE(folder.choose("", audio.c_str())) << folder.reason().c_str();
    EXPECT_EQ(folder.path(), own.c_str());
    for (const std::string& made : {cache + "/Quimer", working, own}) {
        struct stat status {};
        ASSERT_EQ(::lstat(made.c_str(), &status), 0) << made;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
    }

    // An access list that names only the user (its group bits then show the
    // mask) keeps each folder the user's alone.
    const std::string me = "u:" + std::to_string(::getuid()) + ":rwx";
    if (!letIn(me, cache) || !letIn(me, own)) {
        std::cout << "[  SKIPPED ] an access list of the user alone: the file system takes no access lists, or "
                  << "setfacl (the acl package) is missing" << std::endl;
        return;
    }
    QMsWorkingFolder again;
    ASSERT_TRUE(again.choose("", audio.c_str())) << again.reason().c_str();
    EXPECT_EQ(again.path(), own.c_str());
}

// What the probe program answers (the folder chosen for audio, or why none
// is) with the cache folder cache, run under the preloaded fault library
// where faults names its settings (the QM_IOFAULT_ variables).
std::string probeAnswer(const std::string& cache, const std::string& audio, const std::vector<std::string>& faults)
{
    std::vector<std::string> settings = {"XDG_CACHE_HOME=" + cache};
    if (!faults.empty()) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        settings.insert(settings.end(), faults.begin(), faults.end());
        settings.insert(settings.end(),
                        {std::string("LD_PRELOAD=") + QM_IOFAULT_SHIM,
                         "ASAN_OPTIONS=" + (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : std::string())
                             + "verify_asan_link_order=0"});
    }
    std::vector<std::string> environment;
    for (char** setting = environ; *setting; ++setting) {
        const std::string text = *setting;
        const std::string name = text.substr(0, text.find('=') + 1);
        if (std::none_of(settings.begin(), settings.end(),
                         [&](const std::string& set) { return set.compare(0, name.size(), name) == 0; }))
            environment.push_back(text);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& setting : environment)
        envp.push_back(setting.data());
    envp.push_back(nullptr);
    std::string program = QM_WORKING_FOLDER_PROBE;
    std::string argument = audio;
    char* argv[] = {program.data(), argument.data(), nullptr};
    int out[2];
    if (::pipe(out) != 0)
        return "!pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        answer.append(buffer, std::size_t(got > 0 ? got : 0));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// A folder of the cache whose access list cannot be read (the medium reports
// an input/output error) may let anyone in as far as its group bits let: it
// is refused, and the refusal says that the list could not be read and why,
// and asks for what helps, the mode without those bits (its remedy is not
// the list's: no list was read). Run so, the folder is used; the same folders
// are used where the list reads.
TEST(QMsWorkingFolder, AFolderWhoseAccessListCannotBeReadIsRefusedWithTheSystemsReason)
{
    if (qmtest::ThreadSanitizedBuild)
        GTEST_SKIP() << "a preloaded library cannot go before the thread sanitizer's runtime";
    qmtest::TempFolder root("qmsunreadacl");
    const std::string cache = root.path("cache");
    const std::string audio = root.path("music/take.wav");
    const std::string quimer = cache + "/Quimer";
    const std::string own = [&] {
        const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache);
        return std::string(QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str());
    }();
    const std::string cause = "reported an input/output error.";
    // Every read of an extended attribute of a folder under the cache fails
    // with an input/output error.
    const std::vector<std::string> unreadableLists = {"QM_IOFAULT_MARK=" + cache, "QM_IOFAULT_CLASS=xattr",
                                                      "QM_IOFAULT_AT=1", "QM_IOFAULT_LASTING=1"};
    const struct {
        const char* name;
        mode_t cacheMode;
        mode_t quimerMode;
        std::string refusal; // with the faults
        mode_t remedied;     // the refused folder's mode once its remedy is run
    } cases[] = {
        {"a cache folder at 0775", 0775, 0700,
         cache + " is not used for the files made for you: its access list cannot be read, so it may let other "
                 "users write in it (its mode is 0775). The device that holds \"" + cache + "\" " + cause
             + " Run chmod go-w on it, or " + OtherCacheAdvice,
         0755},
        {"the cache's folder at 0750", 0755, 0750,
         quimer + " is not used for the files made for you: its access list cannot be read, so it may let other "
                  "users open it (its mode is 0750). The device that holds \"" + quimer + "\" " + cause
             + " Run chmod 700 on it.",
         0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(quimer);
        ASSERT_EQ(::chmod(cache.c_str(), c.cacheMode), 0);
        ASSERT_EQ(::chmod(quimer.c_str(), c.quimerMode), 0);
        // Where the list reads, the folders are used as their mode and
        // group say (a cache of another group than the user's own is
        // refused for its group, not for its list).
        const std::string read = probeAnswer(cache, audio, {});
        EXPECT_EQ(read.find("access list"), std::string::npos) << read;
        EXPECT_EQ(probeAnswer(cache, audio, unreadableLists),
                  "No folder can take the files made for " + audio + ". " + c.refusal);
        const bool atCache = c.refusal.compare(0, cache.size() + 1, cache + " ") == 0;
        ASSERT_EQ(::chmod((atCache ? cache : quimer).c_str(), c.remedied), 0);
        EXPECT_EQ(probeAnswer(cache, audio, unreadableLists), own) << "its remedy helps";
    }
}

// The search for the own folder a file had before its folder took another
// identity judges each candidate by what the cache holds (its stamps), never
// by the path a stamp names: that path may lie on a share that is gone, where
// every look can hang the open. A candidate of another file of the same name
// stays as it is; one whose stamp proves the file's content is taken over.
// Neither has its old path looked at.
TEST(QMsWorkingFolder, TheSearchForAFormerOwnFolderLooksAtNoOldPath)
{
    if (qmtest::ThreadSanitizedBuild)
        GTEST_SKIP() << "a preloaded library cannot go before the thread sanitizer's runtime";
    const struct {
        const char* name;
        bool sameFile;
    } cases[] = {
        {"another file of the same name", false},
        {"the file itself, its former folder gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempFolder root("qmswfgone");
        const std::string cache = root.path("cache");
        const std::string gone = root.path("gone share");
        const std::string audio = root.path("music/take.wav");
        const std::string former = gone + "/take.wav";
        fs::create_directories(gone);
        fs::create_directories(root.path("music"));
        qmtest::writeBytes(former, {1, 2, 3, 4});
        const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache);
        std::string candidate;
        {
            // What an open made for the file in its folder that is gone.
            QMsWorkingFolder first;
            ASSERT_TRUE(first.choose("", former.c_str())) << first.reason().c_str();
            candidate = first.path().c_str();
            const std::string made = std::string(first.reach().c_str()) + "/take.wav.qma";
            qmtest::writeBytes(made, {9});
            QMaSourceStamp stamp;
            ASSERT_TRUE(stamp.takeSource(former.c_str()));
            ASSERT_TRUE(stamp.takeMade(made.c_str()));
            ASSERT_TRUE(stamp.write(QMaSourceStamp::besideMade(made.c_str()).c_str()));
        }
        if (c.sameFile)
            ASSERT_EQ(::link(former.c_str(), audio.c_str()), 0);
        else
            qmtest::writeBytes(audio, {5, 6, 7, 8});
        fs::remove_all(gone);
        const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
        const std::string looks = root.path("looks at the old path");
        EXPECT_EQ(probeAnswer(cache, audio,
                              {"QM_IOFAULT_MARK=" + gone, "QM_IOFAULT_CLASS=stat", "QM_IOFAULT_AT=0",
                               "QM_IOFAULT_COUNT=" + looks}),
                  own);
        int64_t count = 0;
        if (fs::exists(looks)) {
            const qmtest::Bytes bytes = qmtest::readBytes(looks);
            std::memcpy(&count, bytes.data(), std::min(bytes.size(), sizeof count));
        }
        EXPECT_EQ(count, 0) << "status calls on the old path";
        EXPECT_EQ(fs::exists(own + "/take.wav.qma"), c.sameFile) << "taken over";
        EXPECT_EQ(fs::exists(candidate + "/take.wav.qma"), !c.sameFile) << "the other file's folder stays";
    }
}

// A folder in the user's cache, the own folder of a file or the working
// folder of a file that lies in one (an MP3's converted AIFF), is used
// through the folder that was checked: the cache's folder swapped for a link
// right after the checks leads nothing elsewhere, and a folder made there
// goes again from where it was made.
TEST(QMsWorkingFolder, AFolderSwappedAfterItsChecksIsNotFollowed)
{
    qmtest::TempFolder root("qmsswap");
    const std::string cache = root.path("cache");
    const qmtest::ScopedEnvironment home("XDG_CACHE_HOME", cache);
    const std::string audio = root.path("music/take.aif");
    const std::string own = QMsWorkingFolder::ownFolderFor(audio.c_str()).c_str();
    const std::string leaf = fs::path(own).filename().string();
    const std::string elsewhere = root.path("elsewhere");
    const struct {
        const char* name;
        std::string beside;
        std::string below;  // the folder chosen, below the cache's folder
    } cases[] = {
        {"the own folder", "", "Working/" + leaf},
        {"a working folder in an own folder", own + "/song.aif.qmc", "Working/" + leaf + "/song.aif.qmc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::remove_all(elsewhere);
        // The own folder of the second case, as a conversion left it.
        if (!c.beside.empty()) {
            fs::create_directories(own);
            for (fs::path at = own; at.string().size() > cache.size(); at = at.parent_path())
                ::chmod(at.c_str(), 0700);
        }
        QMsWorkingFolder::AfterChecks = [&](const char*) {
            fs::rename(cache + "/Quimer", cache + "/Quimer.checked");
            fs::create_directories(elsewhere + "/" + c.below);
            fs::permissions(elsewhere, fs::perms::all);
            fs::create_directory_symlink(elsewhere, cache + "/Quimer");
        };
        QMsWorkingFolder folder;
        const bool chosen = folder.choose(c.beside.c_str(), audio.c_str());
        QMsWorkingFolder::AfterChecks = nullptr;
        ASSERT_TRUE(chosen) << folder.reason().c_str();
        EXPECT_EQ(folder.path(), cache + "/Quimer/" + c.below) << "named by its own path";
        qmtest::writeBytes(std::string(folder.reach().c_str()) + "/made", {1});
        EXPECT_TRUE(fs::is_regular_file(cache + "/Quimer.checked/" + c.below + "/made"));
        EXPECT_FALSE(fs::exists(elsewhere + "/" + c.below + "/made"));
        EXPECT_EQ(folder.shown((folder.reach() + "/made").c_str()), folder.path() + "/made");
        folder.removeMadeUnlessUsed({folder.reach() + "/made"});
        EXPECT_FALSE(fs::exists(cache + "/Quimer.checked/" + c.below)) << "made here, removed from there";
        EXPECT_TRUE(fs::is_directory(elsewhere + "/" + c.below));
    }
}

// The primary group of an account other than root whose group is not
// root's and not except's: a group with a member besides any user made up by
// the test; false when the database lists none.
bool groupOfAnotherAccount(gid_t except, gid_t& group)
{
    bool found = false;
    ::setpwent();
    while (const struct passwd* account = ::getpwent()) {
        if (!found && account->pw_uid != 0 && account->pw_gid != 0 && account->pw_gid != except) {
            group = account->pw_gid;
            found = true;
        }
    }
    ::endpwent();
    return found;
}

// An account other than root with a private group, as Debian's adduser and
// useradd -U make one: its primary group is named as it, lists nobody else
// and is no other account's primary group; a user's account (number 1000
// and above) where there is one. False when the database lists none.
bool accountOfItsOwnGroup(uid_t& uid, gid_t& group, std::string& name)
{
    struct Account {
        uid_t uid;
        gid_t group;
        std::string name;
    };
    std::vector<Account> accounts;
    ::setpwent();
    while (const struct passwd* account = ::getpwent())
        accounts.push_back({account->pw_uid, account->pw_gid, account->pw_name});
    ::endpwent();
    bool found = false;
    for (const Account& account : accounts) {
        const bool better = !found || (uid < 1000 && account.uid >= 1000 && account.uid != 65534);
        const struct group* entry = !better || account.uid == 0 ? nullptr : ::getgrgid(account.group);
        if (!entry || account.name != entry->gr_name)
            continue;
        bool others = false;
        for (char** member = entry->gr_mem; member && *member; ++member)
            others = others || account.name != *member;
        for (const Account& other : accounts)
            others = others || (other.group == account.group && other.uid != account.uid);
        if (!others) {
            uid = account.uid;
            group = account.group;
            name = account.name;
            found = true;
        }
    }
    return found;
}

// An ordinary user's cache folder at 0775 in a group of the user's own, as
// mkdir -p or pip leave ~/.cache under umask 002 where each user has a group
// of their own, takes what is made for a WAV in a folder the user may not
// write and for the user's own MP3 beside an AIFF of the user's; the same
// cache in a group that is not the user's private group is refused, also one
// whose other members are not listed (they have it as their primary group),
// and the refusal says what to do. Run as root, the opens run in a child
// that is an ordinary user: a user and group number of no one, with an
// account database made up for it (its private group, or a shared group as
// its primary group), and where the system has one, an account with a
// private group, in that group, in another account's and in a group the
// database does not tell. Otherwise they run as this user, in the group its
// files get, and expect what that group is.
TEST(QMsWorkingFolder, AnOrdinaryUsersCacheOfItsOwnGroupAt0775IsUsed)
{
    ASSERT_TRUE(qmafixture::loadModule());
    const bool root = ::geteuid() == 0;
    qmtest::TempFolder top("qmsordinary");
    ASSERT_EQ(::chmod(top.dir().c_str(), 0755), 0);
    const std::string music = top.path("music");
    const std::string mine = top.path("mine");
    const std::string cache = top.path("cache");
    const qmtest::ScopedEnvironment cacheHome("XDG_CACHE_HOME", cache);
    const std::string wav = music + "/take.wav";
    const std::string mp3 = mine + "/song.mp3";

    struct Case {
        std::string name;
        uid_t user;
        gid_t group;
        // The account database the child sees: made up, or the system's
        // where none.
        std::optional<OsiAccounts> madeUp;
        bool refused;
    };
    std::vector<Case> cases;
    if (root) {
        const uid_t unused = qmtest::unusedAccountNumber();
        // An account of that number whose primary group is that number,
        // and the group's entry by the name given.
        const auto database = [&](const std::string& groupName) {
            return OsiAccounts{{{unused, gid_t(unused), "qm-ordinary"}}, {{gid_t(unused), groupName, {}}}};
        };
        cases.push_back({"a made-up user's private group", unused, gid_t(unused), database("qm-ordinary"), false});
        cases.push_back({"a made-up user's shared primary group, whose members are not listed", unused,
                         gid_t(unused), database("qm-users"), true});
        uid_t account = 0;
        gid_t own = 0;
        gid_t shared = 0;
        std::string name;
        if (accountOfItsOwnGroup(account, own, name)) {
            cases.push_back({"the private group of " + name + ", an account of this system", account, own, {}, false});
            if (groupOfAnotherAccount(own, shared))
                cases.push_back({name + " in another account's group", account, shared, {}, true});
            // As a directory server that lists neither the group nor who has
            // it as their primary group.
            cases.push_back({name + " in a group the database does not tell", account, gid_t(unused), {}, true});
        } else {
            std::cout << "[  SKIPPED ] an account of this system with a private group: the database lists none"
                      << std::endl;
        }
    } else {
        fs::create_directories(cache);
        OsiFolderAccess access;
        ASSERT_EQ(::stat(cache.c_str(), &access.status), 0);
        access.status.st_mode = S_IFDIR | 0775;
        const bool others = OsiOthersMayWrite(access, ::getuid()) != OsiOtherUsers::None;
        cases.push_back({others ? "this user's group, not its private group" : "this user's private group",
                         ::getuid(), access.status.st_gid, {}, others});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& folder : {music, mine, cache}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        qmasession::BurstSignal bursts;
        bursts.frames = 44100;
        ASSERT_TRUE(qmasession::writeBursts(wav, bursts));
        ASSERT_TRUE(qmtest::writeSilentMp3(mp3));
        qmtest::writeBytes(mine + "/song.aif", {1, 2, 3}); // the user's own, never replaced
        // The music is another's, read-only to the user; the MP3 and the
        // cache are the user's.
        ASSERT_EQ(::chmod(wav.c_str(), 0644), 0);
        ASSERT_EQ(::chmod(music.c_str(), 0555), 0);
        for (const std::string& file : {mine, mp3, mine + "/song.aif", cache})
            ASSERT_EQ(::chown(file.c_str(), c.user, c.group), 0) << file;
        ASSERT_EQ(::chmod(cache.c_str(), 0775), 0);

        const std::string answer = qmtest::inChildProcess([&] {
            if (root && (::setgroups(0, nullptr) != 0 || ::setgid(c.group) != 0 || ::setuid(c.user) != 0))
                return std::string("!setuid");
            if (c.madeUp)
                QMsWorkingFolder::Accounts = [&](gid_t, const std::vector<uid_t>&) { return *c.madeUp; };
            QMsFlatRealisation flat;
            std::string lines = flat.make(wav.c_str(), nullptr, nullptr) ? flat.path().c_str() : flat.reason().c_str();
            QMsConvertMp3 converter;
            lines += "\n";
            lines += converter.convert(mp3.c_str(), nullptr, nullptr) ? converter.resultPath().c_str()
                                                                      : converter.failure().c_str();
            return lines;
        });
        const std::string wavOwn = QMsWorkingFolder::ownFolderFor(wav.c_str()).c_str();
        const std::string mp3Own = QMsWorkingFolder::ownFolderFor(mp3.c_str()).c_str();
        if (!c.refused) {
            EXPECT_EQ(answer, wavOwn + "/take.wav.null.qmfr\n" + mp3Own + "/song.aif");
            EXPECT_TRUE(fs::is_regular_file(wavOwn + "/take.wav.null.qmfr"));
            EXPECT_EQ(qmtest::soundFileFrames(mp3Own + "/song.aif"), 44100);
        } else {
            const std::string why = cache + " is not used for the files made for you: other users may write in it "
                                            "(its mode is 0775, and its group is not known to be yours alone). Run "
                                            "chmod go-w on it, or " + OtherCacheAdvice;
            const std::size_t first = answer.find(why);
            EXPECT_NE(first, std::string::npos) << answer;
            EXPECT_NE(answer.find(why, first + why.size()), std::string::npos) << "for the WAV and the MP3";
            EXPECT_FALSE(fs::exists(cache + "/Quimer")) << "nothing made in it";
        }
        EXPECT_EQ(qmtest::readBytes(mine + "/song.aif"), (qmtest::Bytes{1, 2, 3}));
        ::chmod(music.c_str(), 0755);
    }
}

// The advice of a cache folder refused for its group is followed as written
// by a user whose files are made group-writable (umask 002) and whose group
// is not known to be theirs alone (a shared group whose members a directory
// server does not list): the folder its command makes is used, and so is one
// a plain mkdir made before, once the command has run.
TEST(QMsWorkingFolder, TheCacheFolderTheAdviceMakesUnderUmask002IsUsed)
{
    qmtest::TempFolder home("qmscacheadvice");
    ASSERT_EQ(::chmod(home.dir().c_str(), 0755), 0);
    const std::string refused = home.path("cache");
    const std::string advised = home.path("qmcache");
    for (const bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "a folder mkdir made before" : "no folder before");
        fs::remove_all(refused);
        fs::remove_all(advised);
        const std::string answer = qmtest::inChildProcess([&] {
            ::umask(002);
            QMsWorkingFolder::Accounts = [](gid_t group, const std::vector<uid_t>&) {
                return OsiAccounts{{{::getuid(), group, "qm-ordinary"}}, {{group, "qm-users", {}}}};
            };
            setenv("HOME", home.dir().c_str(), 1);
            setenv("XDG_CACHE_HOME", refused.c_str(), 1);
            fs::create_directories(refused);
            if (madeBefore)
                fs::create_directories(advised);
            bool made = false;
            string_ext<char> why;
            if (QMsWorkingFolder::ownFolderSafe((refused + "/Quimer").c_str(), true, made, why))
                return std::string("the group-writable cache was used");
            const std::string text = why.c_str();
            const std::size_t at = text.find("(made with: ");
            const std::size_t end = text.find(')', at);
            if (at == std::string::npos || end == std::string::npos)
                return "no command in: " + text;
            const std::string command = text.substr(at + 12, end - at - 12);
            if (std::system(("sh -c '" + command + "'").c_str()) != 0)
                return "failed: " + command;
            setenv("XDG_CACHE_HOME", advised.c_str(), 1);
            if (!QMsWorkingFolder::ownFolderSafe((advised + "/Quimer").c_str(), true, made, why))
                return std::string(why.c_str());
            return std::string("used");
        });
        EXPECT_EQ(answer, "used");
        EXPECT_TRUE(fs::is_directory(advised + "/Quimer"));
    }
}

} // namespace
