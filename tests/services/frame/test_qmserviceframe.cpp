// The loop every service program shares: a program that idles sleeps until
// a request arrives and answers it then, and a program that cannot listen on
// its port ends at once with the status that tells its client to try
// another; a text made to fit a record keeps its reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>

#include "cofile.h"
#include "cofilelock.h"
#include "qmservice_fixture.h"
#include "qmserviceframe.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"
#include "qmwakes.h"

using qmservice::Client;
using qmservice::Program;

namespace {

// A request each program answers at once although its files are missing,
// and the id of its first answer.
struct ProgramCase {
    const char* program;
    std::function<void(Client&)> send;
    int32_t answer;
};

// The files the requests name: none of them exists, in a folder that does.
struct MissingFiles {
    qmtest::TempFolder folder{"qmframe"};
    std::string audio = folder.path("missing.wav");
    std::string realisation = folder.path("missing.qmfr");
    std::string design = folder.path("missing.qmir");
    std::string destination = folder.path("never.wav");
};

const MissingFiles& missing()
{
    static const MissingFiles files;
    return files;
}

std::vector<ProgramCase> programCases()
{
    return {
        {"QMUtil",
         [](Client& client) {
             QMUtilRealiseIRsRequest request{};
             QmsCopyText(request.audioPath, missing().audio.c_str());
             QmsCopyText(request.realisationPath, missing().realisation.c_str());
             QmsCopyText(request.designPath, missing().design.c_str());
             client.sendRecord(QMUR_Realise_IRs, request);
         },
         QMUN_File_Update_Failed},
        {"QMRender",
         [](Client& client) {
             QMRenderRequest request{};
             QmsCopyText(request.sourcePath, missing().audio.c_str());
             QmsCopyText(request.designPath, missing().design.c_str());
             QmsCopyText(request.destinationPath, missing().destination.c_str());
             client.sendRecord(QMRR_Render, request);
         },
         QmsJobNewJob},
        {"QMAnalyser",
         [](Client& client) {
             QMAnalyserAnalyseRequest request{};
             QmsCopyText(request.audioPath, missing().audio.c_str());
             client.sendRecord(QMAR_Analyse, request);
         },
         QmsJobNewJob},
        {"QMPlayer", [](Client& client) { client.sendRecord(QMPR_Query_Drivers, QmsIntRecord{0}); },
         QMPN_Query_Drivers_Begin},
    };
}

TEST(ServiceFrame, AnIdleServiceAnswersARequestAsItArrives)
{
    for (const ProgramCase& c : programCases()) {
        SCOPED_TRACE(c.program);
        Program program(qmservice::stagedProgram(c.program));
        ASSERT_TRUE(program.started());
        Client client;
        ASSERT_TRUE(client.connectTo(program.port));
        // Several requests, each after the program has had time to settle
        // into waiting for the next.
        for (int round = 0; round < 3; ++round) {
            const size_t from = client.records.size();
            client.waitUntil([] { return false; }, 250);
            c.send(client);
            EXPECT_GE(client.waitFor(c.answer, from), 0) << "round " << round;
        }
        // Idle, the program sleeps until a request comes: over a second (the
        // client answering meanwhile) its threads wake a few times at most,
        // where a loop that looked for requests every 100 ms would wake ten.
        client.waitUntil([] { return false; }, 250);
        const long before = qmtest::processVoluntarySwitches(program.pid);
        client.waitUntil([] { return false; }, 1000);
        const long after = qmtest::processVoluntarySwitches(program.pid);
        ASSERT_GE(before, 0);
        EXPECT_LE(after - before, 3);
        EXPECT_TRUE(client.close(qmservice::PatienceMs));
        EXPECT_EQ(program.exitStatus(), 0);
    }
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

TEST(ServiceFrame, AProgramThatCannotListenEndsWithItsStatus)
{
    // A port held by this test.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = qmservice::loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    for (const ProgramCase& c : programCases()) {
        SCOPED_TRACE(c.program);
        const std::string path = qmservice::stagedProgram(c.program);
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("127.0.0.1"),
                              const_cast<char*>(port.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        int status = -1;
        const auto start = qmservice::Clock::now();
        while (waitpid(pid, &status, WNOHANG) != pid && qmservice::msSince(start) < qmservice::PatienceMs)
            msSleep(5);
        if (qmservice::msSince(start) >= qmservice::PatienceMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OsiServiceCannotListenStatus) << "status " << status;
    }
    ::close(holder);
}

// A text longer than its record: the folders of the files it names give
// way in their middle, the longest first, never inside a UTF-8 character;
// the reason after them stays.
TEST(ServiceFrame, AFittedTextShortensItsFileNamesAndKeepsTheReason)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::string longName = "/home/me/" + std::string(200, 'x') + "/song.wav";
    std::string accented = "/m";
    for (int i = 0; i < 60; ++i)
        accented += "\xc3\xa9";
    accented += "/s.wav";
    struct Case {
        const char* name;
        std::string text;
        size_t bytes;
        std::vector<const char*> paths;
    };
    const Case cases[] = {
        {"one long name", "\"" + longName + "\" could not be read: Permission denied.", 100, {longName.c_str()}},
        {"two names, the longer shortened first",
         "\"/a/short.qmir\" and \"" + longName + "\" cannot both be held: No such file or directory.", 120,
         {"/a/short.qmir", longName.c_str()}},
        {"a name of two-byte characters", "\"" + accented + "\" could not be read: Input/output error.", 66,
         {accented.c_str()}},
        {"fits as it is", "\"/a/b.wav\" could not be read: Permission denied.", 254, {"/a/b.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fitted = QMServiceFitText(c.text.c_str(), c.bytes, c.paths);
        EXPECT_LE(fitted.size(), c.bytes);
        const std::string reason = c.text.substr(c.text.rfind('"'));
        ASSERT_GE(fitted.size(), reason.size());
        EXPECT_EQ(fitted.substr(fitted.size() - reason.size()), reason) << fitted;
        EXPECT_EQ(fitted.substr(0, 4), c.text.substr(0, 4));
        EXPECT_EQ(fitted.find(ellipsis) != std::string::npos, c.text.size() > c.bytes) << fitted;
    }
    // The two-byte characters on either side of the cut are whole.
    const std::string fitted = QMServiceFitText(cases[2].text.c_str(), cases[2].bytes, cases[2].paths);
    const size_t cut = fitted.find(ellipsis);
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(fitted[cut + ellipsis.size()]) & 0xC0, 0x80) << "a character split";
    EXPECT_NE(static_cast<unsigned char>(fitted[cut - 1]), 0xC3) << "a character split";
    // A text with no file name to shorten is cut at its end.
    EXPECT_EQ(QMServiceFitText(std::string(300, 'y').c_str(), 254, {}), std::string(254, 'y'));
}

// Whether text is whole UTF-8: every character complete.
bool wholeUtf8(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        at += length;
    }
    return true;
}

// The answers of a render (a record of 1024 bytes, under paths of 599 and 899) and
// of the player (a record of 256 with its mark's byte, under paths of 199 to
// 299), built as they are built, under a folder whose name holds what a
// folder's name may (a quote mark as in `12" singles`, an apostrophe, an
// ellipsis, letters of two bytes), near the path's start or near its end.
// The answer fits its record and is whole UTF-8; its cause, the text between
// the files and the files' names (the kept file's among them) arrive whole,
// and each path shows as itself or as its beginning and end around an
// ellipsis.
TEST(ServiceFrame, AFittedAnswerKeepsTheCauseAndTheNamesWhateverThePathsHold)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    // The path of length bytes ending in leaf, with the folder name near its
    // start or its end.
    const auto pathOf = [](const std::string& name, bool nearStart, size_t length, const std::string& leaf) {
        const std::string root = "/tmp/qmtest-Ab12Cd/";
        const size_t filler = length - root.size() - name.size() - 1 - leaf.size() - 1;
        const std::string other(filler, 'x');
        return root + (nearStart ? name + "/" + other : other + "/" + name) + "/" + leaf;
    };
    // Whether shown is path, or its beginning and its end around an
    // ellipsis (the path may hold one of its own).
    const auto shows = [&](const std::string& shown, const std::string& path) {
        if (shown == path)
            return true;
        for (size_t cut = shown.find(ellipsis); cut != std::string::npos; cut = shown.find(ellipsis, cut + 1)) {
            const std::string tail = shown.substr(cut + ellipsis.size());
            if (cut + tail.size() < path.size() && path.compare(0, cut, shown, 0, cut) == 0
                && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        }
        return false;
    };
    struct Answer {
        const char* what;
        size_t bytes;
        std::vector<size_t> lengths;
        std::string leaf;
        std::string head, between, end; // the text around the path, and the kept file's where it names one
        bool kept;
    };
    OsiOldFileKept old;
    old.at = "/kept.wav.old";
    const std::string keptSentence = OsiOldFileKeptText(old, "recording").c_str();
    const Answer answers[] = {
        {"a render whose old file could not be put back", QmsMessageSize - 1, {599, 899}, "kept.wav",
         "No space left on the device that holds \"",
         "\"." + keptSentence.substr(0, keptSentence.find('"') + 1), "\".", true},
        {"a player's open of missing audio", QmsErrorMarkByte - 1, {199, 249, 299}, "missing.wav",
         "The audio file cannot be opened: \"", "", "\" could not be read: No such file or directory.", false},
    };
    const std::string names[] = {"12\" singles", "it's mine", "more\xe2\x80\xa6", "Kl\xc3\xa4nge", "singles"};
    // Fits the answer about path and checks it; an ASSERT ends this case
    // alone.
    const auto check = [&](const Answer& answer, const std::string& path) {
        const std::string keptPath = path + ".old";
        const std::string text = answer.kept ? answer.head + path + answer.between + keptPath + answer.end
                                             : answer.head + path + answer.end;
        ASSERT_GT(text.size(), answer.bytes);
        const std::string fitted = QMServiceFitText(text.c_str(), answer.bytes, {path.c_str()});
        EXPECT_LE(fitted.size(), answer.bytes);
        EXPECT_TRUE(wholeUtf8(fitted)) << fitted;
        ASSERT_EQ(fitted.compare(0, answer.head.size(), answer.head), 0) << fitted;
        ASSERT_GE(fitted.size(), answer.head.size() + answer.end.size());
        ASSERT_EQ(fitted.substr(fitted.size() - answer.end.size()), answer.end) << fitted;
        const std::string shown =
            fitted.substr(answer.head.size(), fitted.size() - answer.head.size() - answer.end.size());
        const std::string leaf = "/" + answer.leaf;
        if (!answer.kept) {
            EXPECT_TRUE(shows(shown, path)) << shown;
            EXPECT_EQ(shown.substr(shown.size() - leaf.size()), leaf) << shown;
            return;
        }
        const size_t between = shown.find(answer.between);
        ASSERT_NE(between, std::string::npos) << fitted;
        const std::string shownPath = shown.substr(0, between);
        const std::string shownKept = shown.substr(between + answer.between.size());
        EXPECT_TRUE(shows(shownPath, path)) << shownPath;
        EXPECT_TRUE(shows(shownKept, keptPath)) << shownKept;
        EXPECT_EQ(shownKept.substr(shownKept.size() - leaf.size() - 4), leaf + ".old") << shownKept;
    };
    for (const Answer& answer : answers) {
        for (const size_t length : answer.lengths) {
            for (const std::string& name : names) {
                for (const bool nearStart : {true, false}) {
                    const std::string path = pathOf(name, nearStart, length, answer.leaf);
                    SCOPED_TRACE(std::string(answer.what) + ", " + path);
                    check(answer, path);
                }
            }
        }
    }
}

// Whether shown is path with pieces of it cut out in their middles: the
// pieces between its ellipses stand in path in order, each cut taking out
// at least a byte, the first at its start and the last at its end.
bool showsCut(const std::string& shown, const std::string& path)
{
    static const std::string ellipsis = "\xe2\x80\xa6";
    std::vector<std::string> pieces;
    for (size_t from = 0;;) {
        const size_t cut = shown.find(ellipsis, from);
        pieces.push_back(shown.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
        if (cut == std::string::npos)
            break;
        from = cut + ellipsis.size();
    }
    if (pieces.size() == 1)
        return shown == path;
    if (path.compare(0, pieces.front().size(), pieces.front()) != 0)
        return false;
    size_t at = pieces.front().size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        at = path.find(pieces[i], at + 1);
        if (at == std::string::npos)
            return false;
        at += pieces[i].size();
    }
    const std::string& last = pieces.back();
    return last.size() < path.size() && path.size() - last.size() > at
           && path.compare(path.size() - last.size(), last.size(), last) == 0;
}

// A file's name too long for its folder alone to make room (from about 160
// bytes: a classical track's full title, 54 CJK letters, Arabic, emoji, a
// name with quote marks and apostrophes), in a short folder and in a long
// one: the name too gives way in its middle, never inside a UTF-8
// character, keeping its first letters and its extension, and the player's
// answer keeps its cause whole.
TEST(ServiceFrame, AFittedAnswerShortensALongNameTooAndKeepsTheCauseWhole)
{
    const auto repeated = [](const std::string& piece, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    const std::string names[] = {
        "Symphony No. 9 in D minor, Op. 125 \"Choral\" - IV. Presto; Allegro assai; "
        "Allegro molto assai (Alla marcia); Andante maestoso - Schiller's \"An die Freude\" (live, 1951).wav",
        // 54 CJK letters, 162 bytes; 14 Arabic words; 40 emoji of 4 bytes.
        repeated("\xe4\xba\xa4\xe9\x9f\xbf\xe6\x9b\xb2\xe7\xac\xac\xe4\xb9\x9d\xe7\x95\xaa", 9) + ".flac",
        repeated("\xd8\xb3\xd9\x85\xd9\x81\xd9\x88\xd9\x86\xd9\x8a\xd8\xa9 ", 14) + ".wav",
        repeated("\xf0\x9f\x8e\xbb\xf0\x9f\x8e\xb9\xf0\x9f\x8e\xba\xf0\x9f\xa5\x81", 10) + ".mp3",
    };
    const std::string folders[] = {"/home/me/Music", "/home/me/" + std::string(150, 'f') + "/Beethoven's \"9th\""};
    struct Answer {
        const char* what;
        std::string head, end;
    };
    const std::string opened = "The audio file cannot be opened: \"";
    const Answer answers[] = {
        {"a file that is not sound", opened, "\" is not a sound file that can be played."},
        {"a file that may not be read", opened, "\" could not be read: Permission denied."},
        {"a lock file that cannot be made", "The lock file \"", ".lck\" can't be made: Permission denied."},
    };
    const size_t bytes = QmsErrorMarkByte - 1;
    for (const Answer& answer : answers) {
        for (const std::string& folder : folders) {
            for (const std::string& name : names) {
                const std::string path = folder + "/" + name;
                SCOPED_TRACE(std::string(answer.what) + ", " + path);
                ASSERT_GE(name.size(), 160u);
                const std::string text = answer.head + path + answer.end;
                const std::string fitted = QMServiceFitText(text.c_str(), bytes, {path.c_str()});
                EXPECT_LE(fitted.size(), bytes);
                EXPECT_TRUE(wholeUtf8(fitted)) << fitted;
                ASSERT_EQ(fitted.compare(0, answer.head.size(), answer.head), 0) << fitted;
                ASSERT_GE(fitted.size(), answer.head.size() + answer.end.size()) << fitted;
                ASSERT_EQ(fitted.substr(fitted.size() - answer.end.size()), answer.end) << fitted;
                const std::string shown =
                    fitted.substr(answer.head.size(), fitted.size() - answer.head.size() - answer.end.size());
                EXPECT_TRUE(showsCut(shown, path)) << shown;
                const std::string extension = name.substr(name.rfind('.'));
                EXPECT_EQ(shown.substr(shown.size() - extension.size()), extension) << shown;
                EXPECT_EQ(shown.compare(0, 6, path, 0, 6), 0) << shown;
            }
        }
    }
}

// A design reached through a symbolic link, in a short folder, to a file in
// a long one: the lock file lies beside the file the link leads to, and the
// answer saying it cannot be had keeps its cause and the lock file's name
// although only the link was handed to the fitter.
TEST(ServiceFrame, AFittedAnswerAboutALinksLockFileKeepsTheCause)
{
    qmtest::TempFolder folder("qmframelink");
    const std::string deep = qmservice::longFolder(folder.dir(), 240);
    ASSERT_FALSE(deep.empty());
    const std::string target = deep + "/song.qmir";
    const std::string link = folder.path("song.qmir");
    qmtest::writeBytes(target, {1, 2, 3});
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A folder where the lock file would be: it can be neither made nor
    // tested.
    ASSERT_EQ(::mkdir((target + ".lck").c_str(), 0700), 0);
    OsiFileLock lock;
    ASSERT_FALSE(lock.tryLock(link.c_str()));
    const std::string text = lock.failure().c_str();
    const std::string end = ".lck\" can't be tested or taken over: Is a directory.";
    ASSERT_EQ(text, "The lock file \"" + target + end);

    const size_t bytes = QmsErrorMarkByte - 1;
    ASSERT_GT(text.size(), bytes);
    const std::string fitted = QMServiceFitText(text.c_str(), bytes, {link.c_str()});
    EXPECT_LE(fitted.size(), bytes);
    ASSERT_GE(fitted.size(), end.size());
    EXPECT_EQ(fitted.substr(fitted.size() - end.size()), end) << fitted;
    EXPECT_NE(fitted.find("/song.qmir.lck\""), std::string::npos) << fitted;
}

} // namespace
