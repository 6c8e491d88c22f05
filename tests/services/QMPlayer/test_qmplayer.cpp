// QMPlayer as a real process on the null audio device: device and channel
// lists, opening a session on a sound file and its process design, playing
// with statuses and their acknowledgement window, cue, loop, stop and close
// while playing, the reference track, the three start failures, a refused
// driver selection, a device that fails while playing, a source cut short
// while it plays, a client that goes while playing, the real-time
// scheduling of the thread that fills the ring, and the device's recording
// against the render service's file of the same session, to its last frame,
// with every combination of the switches and while the design's lock file
// cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>

#include "copath.h"
#include "qmafixtures.h"
#include "qmasession_fixture.h"
#include "qmaudiorecording.h"
#include "qmrealtime.h"
#include "qmiofaultsweep.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor_fixture.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"
#include "qmtestfiles.h"
#include "qmtestbuild.h"
#include "qmtestlock.h"
#include "../../common/transport_test_util.h"

using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMPlayer");
// The tests' build of the player whose streams are patient (see
// patient/qmplayerpatient.cpp).
const std::string kPatientProgram = std::string(QM_STAGE_DIR) + "/testbin/qmplayerpatient";

// 44.1 kHz in blocks of 512 frames: 86 blocks a second, so a status comes
// at every fourth block (about 21 a second).
constexpr int SmallBlock = 512;
constexpr int SmallSteps = 200;
constexpr int TickEvery = 4;
// 44.1 kHz in blocks of 2048 frames: a status at every block.
constexpr int Block = 2048;
constexpr int Steps = 40;

// The first and one past the last frame of a recording that sound.
std::pair<size_t, size_t> soundSpan(const qmtest::RecordedSound& heard)
{
    const auto silent = [&heard](size_t frame) {
        for (int c = 0; c < heard.channels; ++c)
            if (heard.samples[frame * size_t(heard.channels) + size_t(c)] != 0.0f)
                return false;
        return true;
    };
    size_t first = 0;
    size_t end = heard.frames();
    while (first < end && silent(first))
        ++first;
    while (end > first && silent(end - 1))
        --end;
    return {first, end};
}

// The longest run of frames within [from, to) in which every channel is 0.
size_t longestSilence(const qmtest::RecordedSound& heard, size_t from, size_t to)
{
    size_t longest = 0;
    size_t run = 0;
    for (size_t frame = from; frame < to; ++frame) {
        bool silent = true;
        for (int c = 0; c < heard.channels; ++c)
            silent = silent && heard.samples[frame * size_t(heard.channels) + size_t(c)] == 0.0f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Root mean square of channel 0 over frames [from, to).
double levelOf(const qmtest::RecordedSound& heard, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t frame = from; frame < to; ++frame) {
        const double x = heard.samples[frame * size_t(heard.channels)];
        sum += x * x;
    }
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

// Asks the player behind client to open a session of audio under design;
// the index of its answer, -1 when none came.
int askToOpen(Client& client, const std::string& audio, const std::string& design)
{
    const size_t from = client.records.size();
    QMPlayerOpenSessionRequest open{};
    QmsCopyText(open.audioPath, audio.c_str());
    QmsCopyText(open.designPath, design.c_str());
    client.sendRecord(QMPR_Open_Session, open);
    return client.waitFor(QMPN_Open_Session, from);
}

class PlayerServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qmafixture::loadModule());
        folder_ = new qmtest::TempFolder("qmplayer");
        ASSERT_TRUE(qmsprocessor::makeDesign(path("song.qmir"), qmsprocessor::flat(2, Steps), true));
        ASSERT_TRUE(qmsprocessor::writeSines(path("song.wav"), 2, int64_t(Steps) * Block));
        qmsprocessor::Realisation small = qmsprocessor::flat(2, SmallSteps);
        small.step = SmallBlock;
        ASSERT_TRUE(qmsprocessor::makeDesign(path("small.qmir"), small, true));
        ASSERT_TRUE(qmsprocessor::writeSines(path("small.wav"), 2, int64_t(SmallSteps) * SmallBlock));
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static std::string path(const std::string& name) { return folder_->path(name); }

    void SetUp() override
    {
        ASSERT_TRUE(program_.started());
        ASSERT_TRUE(client_.connectTo(program_.port));
    }

    // Selects the null device, left and right on its channels 0 and 1.
    void selectNull(int32_t interfaceIndex = 0, int32_t rightStream = 0)
    {
        QMPlayerSelectDriverRequest request{};
        request.interfaceIndex = interfaceIndex;
        QmsCopyText(request.device, "null");
        request.count = 2;
        request.streams[1] = rightStream;
        request.channels[1] = 1;
        client_.sendRecord(QMPR_Select_Driver, request);
    }

    // Opens the session and answers the player's reply.
    QMPN_Open_Session_Data openSession(const std::string& audio, const std::string& design, int32_t start = 0)
    {
        QMPlayerOpenSessionRequest request{};
        QmsCopyText(request.audioPath, audio.c_str());
        QmsCopyText(request.designPath, design.c_str());
        request.startStep = start;
        const size_t from = client_.records.size();
        client_.sendRecord(QMPR_Open_Session, request);
        const int at = client_.waitFor(QMPN_Open_Session, from);
        EXPECT_GE(at, 0);
        return at < 0 ? QMPN_Open_Session_Data{} : client_.records[size_t(at)].as<QMPN_Open_Session_Data>();
    }

    // The error record of an open that fails, which comes before its answer.
    QMPN_Error_Data refusedOpen(const std::string& audio, const std::string& design)
    {
        const size_t from = client_.records.size();
        EXPECT_EQ(openSession(audio, design).ok, 0);
        const int error = client_.waitFor(QMPN_Error, from);
        EXPECT_GE(error, 0);
        return error < 0 ? QMPN_Error_Data{} : client_.records[size_t(error)].as<QMPN_Error_Data>();
    }

    // Opens audio with design and plays it, then asks for a switch to other
    // while it plays: the error record of the switch's refusal. The records
    // from `from` on follow the switch.
    QMPN_Error_Data refusedSwitch(const std::string& audio, const std::string& design, const std::string& other,
                                  size_t& from)
    {
        EXPECT_EQ(openSession(audio, design).ok, 1);
        selectNull();
        play();
        EXPECT_GE(waitForStatus(QMPS_Playing, 0), 0);
        from = client_.records.size();
        EXPECT_EQ(openSession(audio, other).filterOnlyReloaded, 1);
        const int error = client_.waitFor(QMPN_Error, from);
        EXPECT_GE(error, 0);
        const QMPN_Error_Data record =
            error < 0 ? QMPN_Error_Data{} : client_.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Open_Session);
        return record;
    }

    static QMPlayerPlayRequest playRequest(int32_t cueStart = 0, int32_t cueEnd = -1)
    {
        QMPlayerPlayRequest request{};
        request.settings.eq = 1;
        request.settings.air = 1;
        request.settings.volume = 0.0;
        request.settings.gain = 0.0;
        request.cueStart = cueStart;
        request.cueEnd = cueEnd;
        request.window = 0x1234;
        return request;
    }

    void play(const QMPlayerPlayRequest& request) { client_.sendRecord(QMPR_Play, request); }
    void play(int32_t cueStart = 0, int32_t cueEnd = -1) { play(playRequest(cueStart, cueEnd)); }

    void sendEmpty(int32_t id)
    {
        const QmsIntRecord zero{0};
        client_.sendRecord(id, zero);
    }

    // Acknowledges statuses as the engine does: 10 after every tenth.
    void acknowledgeAsTheEngine()
    {
        int statuses = 0;
        for (const Record& r : client_.records)
            statuses += r.id == QMPN_Status ? 1 : 0;
        while (statuses - acknowledged_ >= 10) {
            const QmsIntRecord ten{10};
            client_.sendRecord(QMPR_Acknowledge_Status, ten);
            acknowledged_ += 10;
        }
    }

    // Waits, acknowledging, for the first status from index `from` on with
    // that code; -1 when none came.
    int waitForStatus(int32_t code, size_t from, bool acknowledge = true)
    {
        int found = -1;
        client_.waitUntil([&] {
            if (acknowledge)
                acknowledgeAsTheEngine();
            for (size_t i = from; i < client_.records.size(); ++i)
                if (client_.records[i].id == QMPN_Status && client_.records[i].as<QMPN_Status_Data>().code == code) {
                    found = int(i);
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<QMPN_Status_Data> statuses(size_t from = 0, size_t to = SIZE_MAX) const
    {
        std::vector<QMPN_Status_Data> found;
        for (size_t i = from; i < std::min(to, client_.records.size()); ++i)
            if (client_.records[i].id == QMPN_Status)
                found.push_back(client_.records[i].as<QMPN_Status_Data>());
        return found;
    }

    std::vector<int32_t> ids(size_t from = 0) const
    {
        std::vector<int32_t> found;
        for (size_t i = from; i < client_.records.size(); ++i)
            found.push_back(client_.records[i].id);
        return found;
    }

    // How many records from index `from` on have that id.
    long countOf(int32_t id, size_t from = 0) const
    {
        const std::vector<int32_t> all = ids(from);
        return std::count(all.begin(), all.end(), id);
    }

    // A query whose answer marks that every request sent before it was read.
    void roundTrip()
    {
        const size_t from = client_.records.size();
        const QmsIntRecord index{0};
        client_.sendRecord(QMPR_Query_Drivers, index);
        ASSERT_GE(client_.waitFor(QMPN_Query_Drivers_End, from), 0);
    }

    static qmtest::TempFolder* folder_;
    qmtest::NullRecording recording_;
    Program program_{kProgram};
    Client client_;
    int acknowledged_ = 0;
};

qmtest::TempFolder* PlayerServiceTest::folder_ = nullptr;

TEST_F(PlayerServiceTest, ListsTheOutputDevicesAndTheChannelsOfOne)
{
    const QmsIntRecord index{0};
    client_.sendRecord(QMPR_Query_Drivers, index);
    ASSERT_GE(client_.waitFor(QMPN_Query_Drivers_End), 0);
    ASSERT_GE(client_.records.size(), 3u);
    EXPECT_EQ(client_.records.front().id, QMPN_Query_Drivers_Begin);
    EXPECT_EQ(client_.records.front().payload.size(), sizeof(QmsIntRecord));
    // The null device is always there, listed first.
    EXPECT_EQ(client_.records[1].id, QMPN_Query_Drivers_Data);
    EXPECT_EQ(client_.records[1].payload.size(), sizeof(QMPN_Query_Drivers_Record));
    EXPECT_EQ(std::string(client_.records[1].as<QMPN_Query_Drivers_Record>().device), "null");
    for (size_t i = 1; i + 1 < client_.records.size(); ++i)
        EXPECT_EQ(client_.records[i].id, QMPN_Query_Drivers_Data);

    struct Case {
        const char* name;
        int32_t index;
        const char* device;
        std::vector<std::pair<int, int>> channels; // nullopt: no answer
        bool answered;
    };
    const Case cases[] = {
        {"the null device", 4, "null", {{0, 0}, {0, 1}}, true},
        {"an unknown device", 0, "no such device", {}, true},
        {"interface 5", 5, "null", {}, false},
        {"a negative interface", -1, "null", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = client_.records.size();
        QMPlayerQueryChannelsRequest request{};
        request.interfaceIndex = c.index;
        QmsCopyText(request.device, c.device);
        client_.sendRecord(QMPR_Query_Channels, request);
        roundTrip();
        std::vector<int32_t> got = ids(from);
        std::vector<int32_t> expected;
        if (c.answered) {
            expected.push_back(QMPN_Query_Channels_Begin);
            expected.insert(expected.end(), c.channels.size(), QMPN_Query_Channels_Data);
            expected.push_back(QMPN_Query_Channels_End);
        }
        expected.push_back(QMPN_Query_Drivers_Begin);
        got.resize(std::min(got.size(), expected.size()));
        EXPECT_EQ(got, expected);
        for (size_t i = 0; i < c.channels.size(); ++i) {
            const auto channel = client_.records[from + 1 + i].as<QMPN_Query_Channels_Record>();
            EXPECT_EQ(std::string(channel.label), "") << "one stream: no label";
            EXPECT_EQ(channel.stream, c.channels[i].first);
            EXPECT_EQ(channel.channel, c.channels[i].second);
        }
    }
    // Indices out of range get no device list either.
    for (int32_t bad : {5, 7, -1}) {
        const size_t from = client_.records.size();
        const QmsIntRecord query{bad};
        client_.sendRecord(QMPR_Query_Drivers, query);
        roundTrip();
        EXPECT_EQ(client_.records[from].id, QMPN_Query_Drivers_Begin);
        EXPECT_EQ(countOf(QMPN_Query_Drivers_Begin, from), 1);
    }
}

TEST_F(PlayerServiceTest, OpensASessionAndAnswersWhatItFound)
{
    const QMPN_Open_Session_Data opened = openSession(path("song.wav"), path("song.qmir"), 5);
    EXPECT_EQ(opened.ok, 1);
    EXPECT_EQ(opened.newlyOpened, 1);
    EXPECT_EQ(opened.filterOnlyReloaded, 0);
    EXPECT_DOUBLE_EQ(double(opened.samplingFrequency), 44100.0);
    EXPECT_EQ(opened.samplesPerTimeStep, Block);
    EXPECT_EQ(opened.numberOfTimeSteps, Steps);
    EXPECT_EQ(opened.timeStep, 5);
    EXPECT_EQ(opened.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(client_.records.back().payload.size(), sizeof(QMPN_Open_Session_Data));

    const QMPN_Open_Session_Data again = openSession(path("song.wav"), path("song.qmir"));
    EXPECT_EQ(again.ok, 1);
    EXPECT_EQ(again.newlyOpened, 0);

    // A design that does not exist: not open, no framework.
    const QMPN_Open_Session_Data failed = openSession(path("song.wav"), path("missing.qmir"));
    EXPECT_EQ(failed.ok, 0);
    EXPECT_EQ(failed.samplesPerTimeStep, 0);
    EXPECT_EQ(failed.numberOfTimeSteps, 0);
    EXPECT_EQ(double(failed.samplingFrequency), 0.0);

    // A request of the wrong size is dropped without an answer.
    const size_t from = client_.records.size();
    QmsIntRecord wrong{0};
    client_.sendRecord(QMPR_Open_Session, wrong);
    roundTrip();
    EXPECT_EQ(client_.records[from].id, QMPN_Query_Drivers_Begin);
}

// Designs that cannot serve the audio: each open is refused with ok 0 after
// an error record that says why, in the window's words, and the next valid
// open is served.
TEST_F(PlayerServiceTest, DesignsThatCannotServeTheAudioAreRefusedWithTheirReason)
{
    const qmtest::Bytes good = qmtest::readBytes(path("song.qmir"));
    qmtest::writeBytes(path("cut.qmir"), qmtest::Bytes(good.begin(), good.begin() + good.size() / 2));
    qmtest::Bytes pastEnd = good;
    {
        qmsprocessor::Ref<QMsProcessDesign> design(new QMsProcessDesign(path("song.qmir").c_str()));
        const int64_t beyond = int64_t(good.size()) + 4096;
        std::memcpy(pastEnd.data() + design->segmentTablePosition(), &beyond, sizeof beyond);
    }
    qmtest::writeBytes(path("past-end.qmir"), pastEnd);
    // Fifteen times the design's length, in the design's format.
    ASSERT_TRUE(qmsprocessor::writeSines(path("fifteen.wav"), 2, int64_t(15 * Steps) * Block));
    ASSERT_TRUE(qmsprocessor::writeSines(path("mono.wav"), 1, int64_t(Steps) * Block));
    // Within the margin for a slightly older state of the same audio.
    ASSERT_TRUE(qmsprocessor::writeSines(path("longer.wav"), 2, int64_t(Steps + 2) * Block));

    const std::string damaged = "The filter realisation's design file is missing, incomplete or damaged";
    struct Case {
        const char* name;
        std::string audio, design, message;
        bool realisation; // marked as a failure of the filter realisation
    };
    // The text the window knows first, then the file and the reason.
    const auto isDamaged = [&](const std::string& design) {
        return damaged + ": \"" + design + "\" is damaged or not a file of this kind.";
    };
    const Case cases[] = {
        {"design cut to half", path("song.wav"), path("cut.qmir"), isDamaged(path("cut.qmir")), true},
        {"table past the end", path("song.wav"), path("past-end.qmir"), isDamaged(path("past-end.qmir")), true},
        {"missing design", path("song.wav"), path("missing.qmir"),
         damaged + ": \"" + path("missing.qmir") + "\" could not be read: No such file or directory.", true},
        {"short design for long audio", path("fifteen.wav"), path("song.qmir"),
         "The filter realisation is shorter than the audio file: it was made for another file.", true},
        {"another channel count", path("mono.wav"), path("song.qmir"),
         "The filter realisation was made for audio of another sampling rate or channel count.", true},
        {"missing audio", path("missing.wav"), path("song.qmir"),
         "The audio file cannot be opened: \"" + path("missing.wav") + "\" could not be read: No such file or "
         "directory.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = client_.records.size();
        EXPECT_EQ(openSession(c.audio, c.design).ok, 0);
        const int error = client_.waitFor(QMPN_Error, from);
        ASSERT_GE(error, 0);
        const auto record = client_.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Open_Session);
        EXPECT_EQ(std::string(record.message), c.message);
        EXPECT_EQ(qmsErrorMarked(record, QmsRealisationErrorMark), c.realisation);
        EXPECT_FALSE(qmsIsDeviceFailure(record));
        EXPECT_LT(error, client_.waitFor(QMPN_Open_Session, from)) << "the reason comes before the answer";
        EXPECT_EQ(openSession(path("song.wav"), path("song.qmir")).ok, 1);
    }
    EXPECT_EQ(openSession(path("longer.wav"), path("song.qmir")).ok, 1);

    // The reference's open says why it failed in the same way.
    QMPlayerOpenReferenceRequest reference{};
    QmsCopyText(reference.audioPath, path("song.wav").c_str());
    QmsCopyText(reference.designPath, path("cut.qmir").c_str());
    const size_t from = client_.records.size();
    client_.sendRecord(QMPR_Open_Reference, reference);
    const int answer = client_.waitFor(QMPN_Open_Reference, from);
    ASSERT_GE(answer, 0);
    EXPECT_EQ(client_.records[size_t(answer)].as<QMPN_Open_Reference_Data>().ok, 0);
    const int error = client_.waitFor(QMPN_Error, from);
    ASSERT_GE(error, 0);
    EXPECT_LT(error, answer);
    const auto record = client_.records[size_t(error)].as<QMPN_Error_Data>();
    EXPECT_EQ(record.requestId, QMPR_Open_Reference);
    EXPECT_EQ(std::string(record.message), isDamaged(path("cut.qmir")));
}

// A file name long enough to fill the error record is shortened in its
// middle, so that the reason after it always arrives whole, whatever its
// folders' names hold (a quote mark, as in `12" singles`); the record keeps
// its mark's byte free.
TEST_F(PlayerServiceTest, AnOpenOfALongPathKeepsItsReason)
{
    const std::string deep = path(std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(60, 'c'));
    std::filesystem::create_directories(deep);
    const std::string quoted = path("12\" singles/" + std::string(80, 'a') + "/" + std::string(80, 'b'));
    std::filesystem::create_directories(quoted);
    struct Case {
        const char* name;
        std::string audio, design, start, end;
    };
    const Case cases[] = {
        {"missing design", path("song.wav"), deep + "/missing.qmir",
         "The filter realisation's design file is missing, incomplete or damaged: \"" + path("") ,
         "/missing.qmir\" could not be read: No such file or directory."},
        {"missing audio", deep + "/missing.wav", path("song.qmir"), "The audio file cannot be opened: \"" + path(""),
         "/missing.wav\" could not be read: No such file or directory."},
        {"missing design under a folder with a quote mark", path("song.wav"), quoted + "/missing.qmir",
         "The filter realisation's design file is missing, incomplete or damaged: \"" + path(""),
         "/missing.qmir\" could not be read: No such file or directory."},
        {"missing audio under a folder with a quote mark", quoted + "/missing.wav", path("song.qmir"),
         "The audio file cannot be opened: \"" + path(""), "/missing.wav\" could not be read: No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QMPN_Error_Data record = refusedOpen(c.audio, c.design);
        const std::string message(record.message, strnlen(record.message, sizeof record.message));
        EXPECT_LT(message.size(), QmsErrorMarkByte) << message;
        EXPECT_EQ(message.rfind(c.start.substr(0, 40), 0), 0u) << message;
        ASSERT_GE(message.size(), c.end.size());
        EXPECT_EQ(message.substr(message.size() - c.end.size()), c.end) << message;
        EXPECT_NE(message.find("\xe2\x80\xa6"), std::string::npos) << "shortened in its middle: " << message;
    }
}

// A long file name (54 CJK letters) of a file that is not sound, and a
// design reached through a link in a short folder to a file in a long one
// whose lock file (beside the link's target) cannot be made: the answer
// gives way in the name and in the lock file's folder, and keeps its cause
// whole.
TEST_F(PlayerServiceTest, AnOpenOfALongNameOrALinkedDesignKeepsItsCause)
{
    std::string letters;
    for (int i = 0; i < 9; ++i)
        letters += "\xe4\xba\xa4\xe9\x9f\xbf\xe6\x9b\xb2\xe7\xac\xac\xe4\xb9\x9d\xe7\x95\xaa";
    const std::string noise = path(letters + ".wav");
    qmtest::writeBytes(noise, qmtest::Bytes(4096, 0x5a));
    ASSERT_TRUE(std::filesystem::create_directory(path("linked")));
    const std::string deep = qmservice::longFolder(path("linked"), 240);
    ASSERT_FALSE(deep.empty());
    const std::string target = deep + "/song.qmir";
    std::filesystem::copy_file(path("song.qmir"), target);
    std::filesystem::create_directory(target + ".lck");
    std::filesystem::create_symlink(target, path("linked.qmir"));
    struct Case {
        const char* name;
        std::string audio, design, start, end;
    };
    const Case cases[] = {
        {"a long name of a file that is not sound", noise, path("song.qmir"), "The audio file cannot be opened: \"",
         "\" is not a sound file that can be played."},
        {"a linked design whose lock file cannot be made", path("song.wav"), path("linked.qmir"), "The lock file \"",
         "/song.qmir.lck\" can't be tested or taken over: Is a directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QMPN_Error_Data record = refusedOpen(c.audio, c.design);
        const std::string message(record.message, strnlen(record.message, sizeof record.message));
        EXPECT_LT(message.size(), QmsErrorMarkByte) << message;
        EXPECT_EQ(message.rfind(c.start, 0), 0u) << message;
        ASSERT_GE(message.size(), c.end.size());
        EXPECT_EQ(message.substr(message.size() - c.end.size()), c.end) << message;
        EXPECT_NE(message.find("\xe2\x80\xa6"), std::string::npos) << "shortened in its middle: " << message;
    }

    // A switch to the linked design while playing is refused between the
    // blocks that feed the device, with the same whole cause.
    size_t from = 0;
    const QMPN_Error_Data record = refusedSwitch(path("song.wav"), path("song.qmir"), path("linked.qmir"), from);
    const std::string message(record.message, strnlen(record.message, sizeof record.message));
    const std::string& end = cases[1].end;
    ASSERT_GE(message.size(), end.size());
    EXPECT_EQ(message.substr(message.size() - end.size()), end) << message;
    EXPECT_GE(waitForStatus(QMPS_Ended, from), 0);
}

// A design named with any length up to the longest the folder takes, whose
// lock file cannot be made (a folder stands at its name): the answer keeps
// its cause whole, also where the lock file's name was shortened to fit
// (a design of 252 bytes and more), by shortening the names in it.
TEST_F(PlayerServiceTest, TheCauseOfALockFileThatCannotBeMadeIsWholeForEveryDesignName)
{
    const std::string end = "\" can't be tested or taken over: Is a directory.";
    for (size_t bytes = 240; bytes <= 255; ++bytes) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        const std::string design = path(std::string(bytes - 5, 'd') + ".qmir");
        std::filesystem::copy_file(path("song.qmir"), design);
        const std::string lockFile = OsiFittedPath((design + ".lck").c_str()).c_str();
        ASSERT_TRUE(std::filesystem::create_directory(lockFile));
        const QMPN_Error_Data record = refusedOpen(path("song.wav"), design);
        const std::string message(record.message, strnlen(record.message, sizeof record.message));
        EXPECT_LT(message.size(), QmsErrorMarkByte) << message;
        EXPECT_EQ(message.rfind("The lock file \"", 0), 0u) << message;
        ASSERT_GE(message.size(), end.size()) << message;
        EXPECT_EQ(message.substr(message.size() - end.size()), end) << message;
        std::filesystem::remove(lockFile);
        std::filesystem::remove(design);
    }
}

// A child process that waits until a reader has read path (closed it after
// opening it) and then takes its lock at once and holds it while `hold`
// runs, as another reader of a shared design (a render, another player) may.
// The call returns once the child watches the file. The child exits with 0
// when it held the lock after a read, 1 when no read came within a minute
// or the lock could not be taken.
pid_t holdLockAfterARead(const std::string& path, const std::function<void()>& hold)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        const bool watching =
            watch >= 0 && ::inotify_add_watch(watch, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
        const char flag = watching ? 1 : 0;
        (void)::write(ready[1], &flag, 1);
        pollfd event{watch, POLLIN, 0};
        if (!watching || ::poll(&event, 1, 60 * 1000) != 1)
            ::_exit(1);
        OsiFileLock lock;
        if (!lock.lock(path.c_str(), 0, 1 << 20))
            ::_exit(1);
        hold();
        lock.unlock();
        ::_exit(0);
    }
    char flag = 0;
    (void)::read(ready[0], &flag, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (flag != 1 && child > 0)
        qmtest::exitCode(child);
    return flag == 1 ? child : -1;
}

// Holds the lock for `ms` milliseconds.
pid_t holdLockAfterARead(const std::string& path, int ms)
{
    return holdLockAfterARead(path, [ms] { ::usleep(useconds_t(ms) * 1000); });
}

// A holder of the lock that the test lets go: it says when it holds the lock
// and holds it until the test closes its side.
class HeldLock {
public:
    explicit HeldLock(const std::string& path)
    {
        if (::pipe(taken_) != 0 || ::pipe(letGo_) != 0)
            return;
        const int taken = taken_[1];
        const int letGo = letGo_[0];
        const int keep = letGo_[1];
        pid = holdLockAfterARead(path, [taken, letGo, keep] {
            ::close(keep);
            const char held = 1;
            (void)::write(taken, &held, 1);
            char none = 0;
            while (::read(letGo, &none, 1) > 0) {
            }
        });
        ::close(taken_[1]);
        ::close(letGo_[0]);
        taken_[1] = letGo_[0] = -1;
    }
    ~HeldLock()
    {
        letGo();
        if (taken_[0] >= 0)
            ::close(taken_[0]);
    }
    // Whether the holder holds the lock now; never waits.
    bool holds() const
    {
        char held = 0;
        pollfd ready{taken_[0], POLLIN, 0};
        held_ = held_ || (::poll(&ready, 1, 0) == 1 && ::read(taken_[0], &held, 1) == 1 && held == 1);
        return held_;
    }
    void letGo()
    {
        if (letGo_[1] >= 0)
            ::close(letGo_[1]);
        letGo_[1] = -1;
    }

    pid_t pid = -1;

private:
    int taken_[2] = {-1, -1};
    int letGo_[2] = {-1, -1};
    mutable bool held_ = false;
};

// Another reader that takes the design's lock just after the open read its
// header holds up the read of the first segment, which the open waits for:
// the player answers its client's heartbeat all the while the lock is held,
// and the open is answered.
TEST_F(PlayerServiceTest, AnOpenWaitingForItsFirstSegmentKeepsAnsweringTheHeartbeat)
{
    HeldLock holder(path("song.qmir"));
    ASSERT_GT(holder.pid, 0);
    const size_t from = client_.records.size();
    QMPlayerOpenSessionRequest request{};
    QmsCopyText(request.audioPath, path("song.wav").c_str());
    QmsCopyText(request.designPath, path("song.qmir").c_str());
    client_.sendRecord(QMPR_Open_Session, request);
    ASSERT_TRUE(client_.waitUntil([&] { return holder.holds(); })) << "the open read no design";
    // Several periods of a heartbeat, every request answered, while the
    // other reader holds the lock.
    EXPECT_TRUE(client_.answersHeartbeats(1000, 6)) << "the player stopped answering while it waited";
    holder.letGo();
    int status = 0;
    pid_t ended = 0;
    client_.waitUntil([&] {
        if (ended == 0)
            ended = ::waitpid(holder.pid, &status, WNOHANG);
        return ended == holder.pid && countOf(QMPN_Open_Session, from) > 0;
    });
    EXPECT_FALSE(client_.isClosed());
    ASSERT_EQ(ended, holder.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was not held after the read";
    const int answer = client_.waitFor(QMPN_Open_Session, from);
    ASSERT_GE(answer, 0);
    EXPECT_EQ(client_.records[size_t(answer)].as<QMPN_Open_Session_Data>().ok, 1);
}

// A design switch for the session that plays while another process holds
// the new design file's lock: from before the switch (for 5 s), or taken
// just after the player read the new file's header (for 1.5 s). The request
// is answered and the sound and the statuses go on with the old design; the
// new one takes over once the lock is free, and the device never hears a gap.
TEST_F(PlayerServiceTest, ADesignSwitchWhileItsFileIsLockedNeverStopsTheSound)
{
    // Long blocks: a reader that comes between two blocks has time to take
    // the lock before the next block is filled.
    constexpr int LongBlock = 8192;
    // The file plays on for seconds after the lock goes, so that the end is
    // heard with the new design; a thread-sanitized build, many times slower
    // to start the holder and to take the switch, gets seconds more.
    constexpr int Long = qmtest::ThreadSanitizedBuild ? 90 : 50;   // 16.7 s or 9.3 s
    qmsprocessor::Realisation plain = qmsprocessor::flat(2, Long);
    plain.step = LongBlock;
    qmsprocessor::Realisation quieter = qmsprocessor::flat(2, Long, 0.0, -6.0);
    quieter.step = LongBlock;
    ASSERT_TRUE(qmsprocessor::makeDesign(path("switch.qmir"), plain, true));
    ASSERT_TRUE(qmsprocessor::makeDesign(path("quieter.qmir"), quieter, true));
    ASSERT_TRUE(qmsprocessor::writeSines(path("switch.wav"), 2, int64_t(Long) * LongBlock));
    selectNull();
    struct Case {
        const char* name;
        bool afterTheHeader;
    };
    for (const Case& c : {Case{"held before the switch", false}, Case{"taken after the header was read", true}}) {
        SCOPED_TRACE(c.name);
        const size_t started = client_.records.size();
        ASSERT_EQ(openSession(path("switch.wav"), path("switch.qmir")).ok, 1);
        play();
        ASSERT_GE(waitForStatus(QMPS_Playing, started), 0);

        const pid_t holder = c.afterTheHeader ? holdLockAfterARead(path("quieter.qmir"), 1500)
                                              : qmtest::holdLock(path("quieter.qmir"), 5000);
        ASSERT_GT(holder, 0);
        EXPECT_EQ(openSession(path("switch.wav"), path("quieter.qmir")).filterOnlyReloaded, 1);
        const size_t from = client_.records.size();
        if (!c.afterTheHeader) {
            ASSERT_TRUE(client_.waitUntil([&] {
                acknowledgeAsTheEngine();
                return statuses(from).size() >= 5;
            }));
            // The answer and the statuses came while the lock was still held.
            EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0);
        }
        ASSERT_GE(waitForStatus(QMPS_Ended, from), 0);
        EXPECT_EQ(qmtest::exitCode(holder), 0);
        EXPECT_EQ(countOf(QMPN_Error, started), 0);

        const qmtest::RecordedSound heard = qmtest::readRecording(recording_.path());
        ASSERT_TRUE(heard.ok);
        const auto [first, end] = soundSpan(heard);
        const size_t second = size_t(heard.rate);
        ASSERT_GT(end, first + 6 * second);
        // A wait for the lock would leave the device silent for as long as
        // the lock is held; a loaded machine may leave it a cycle or two
        // short.
        EXPECT_LT(longestSilence(heard, first, end), second / 4);
        // The switch was made once the lock was free: the end is quieter.
        EXPECT_LT(levelOf(heard, end - 2 * second, end - second / 2),
                  levelOf(heard, first + second / 5, first + second) / 2.0);
    }
}

// A switch to a design file that cannot be read is refused with its reason;
// the old design goes on loading its segments from its own file.
// An open whose design another process holds locked waits for it, and the
// player answers its client meanwhile: a heartbeat request that travels
// behind the open is answered before the open is. Once the holder has gone
// the session opens.
TEST_F(PlayerServiceTest, AnOpenWaitingForTheDesignsLockKeepsAnsweringAndOpensOnceItGoes)
{
    auto holder = std::make_unique<qmtest::LockHolder>(path("song.qmir"));
    ASSERT_TRUE(holder->holds());
    Program program(kProgram);
    ASSERT_TRUE(program.started());
    const int raw = program.connectRaw();
    ASSERT_GE(raw, 0);
    QMPlayerOpenSessionRequest request{};
    QmsCopyText(request.audioPath, path("song.wav").c_str());
    QmsCopyText(request.designPath, path("song.qmir").c_str());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
    ASSERT_TRUE(writeAll(raw, packetBytes({{QMPR_Open_Session, Bytes(bytes, bytes + sizeof request)},
                                           {OsiIPCommsHeartbeatId, intBytes(1)}})));
    // Reads packets until a record with that id comes; the ids read on the way.
    std::vector<int32_t> seen;
    const auto awaitRecord = [&](int32_t id, RawRecord& found) {
        RawPacket packet;
        while (readPacket(raw, packet, qmservice::PatienceMs))
            for (const RawRecord& record : packet.records) {
                seen.push_back(record.id);
                if (record.id == id) {
                    found = record;
                    return true;
                }
            }
        return false;
    };
    RawRecord record;
    ASSERT_TRUE(awaitRecord(OsiIPCommsHeartbeatReplyId, record));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), QMPN_Open_Session), 0) << "the open was answered before the heartbeat";

    holder.reset();
    ASSERT_TRUE(awaitRecord(QMPN_Open_Session, record));
    QMPN_Open_Session_Data opened{};
    std::memcpy(&opened, record.payload.data(), std::min(sizeof opened, record.payload.size()));
    EXPECT_EQ(opened.ok, 1);
    EXPECT_EQ(opened.numberOfTimeSteps, Steps);
    ::close(raw);

    // A wait that could never end (the lock file cannot be made) fails at
    // once with the lock's message.
    const size_t from = client_.records.size();
    EXPECT_EQ(openSession(path("song.wav"), path("no/such/folder/song.qmir")).ok, 0);
    const int error = client_.waitFor(QMPN_Error, from);
    ASSERT_GE(error, 0);
    const std::string message = client_.records[size_t(error)].as<QMPN_Error_Data>().message;
    EXPECT_NE(message.find("can't be made"), std::string::npos) << message;
}

TEST_F(PlayerServiceTest, AFailedDesignSwitchKeepsTheOldDesignWorking)
{
    constexpr int Long = 120;   // two segments of 2.8 s, the second 6 dB down
    qmsprocessor::Realisation two = qmsprocessor::flat(2, Long);
    two.segments = {qmsdesign::Segment{0, Long / 2, 0, 1, 0.0, 0.0, 0.0},
                    qmsdesign::Segment{Long / 2, Long, 1, 1, 0.0, 0.0, -6.0}};
    ASSERT_TRUE(qmsprocessor::makeDesign(path("two.qmir"), two, true));
    ASSERT_TRUE(qmsprocessor::writeSines(path("two.wav"), 2, int64_t(Long) * Block));
    const qmtest::Bytes bytes = qmtest::readBytes(path("two.qmir"));
    qmtest::writeBytes(path("two-cut.qmir"), qmtest::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    size_t from = 0;
    const QMPN_Error_Data record = refusedSwitch(path("two.wav"), path("two.qmir"), path("two-cut.qmir"), from);
    // Refused between the blocks that feed the device, where no file is read
    // again to learn why.
    EXPECT_EQ(std::string(record.message), "The filter realisation's design file is missing, incomplete or damaged");
    const int ended = waitForStatus(QMPS_Ended, from);
    ASSERT_GE(ended, 0);
    EXPECT_LT(statuses(from).front().position, Long / 2) << "the switch came in the first segment";

    const qmtest::RecordedSound heard = qmtest::readRecording(recording_.path());
    ASSERT_TRUE(heard.ok);
    const auto [first, end] = soundSpan(heard);
    const size_t second = size_t(heard.rate);
    ASSERT_GT(end, first + 4 * second);
    EXPECT_LT(levelOf(heard, end - 2 * second, end - second / 2),
              levelOf(heard, first + second / 5, first + second) / 2.0);
}

// The player's thread that fills the ring (its main thread) is scheduled in
// real time while it plays, where the system allows it, and ordinarily again
// once playback has ended.
TEST_F(PlayerServiceTest, TheThreadThatFillsTheRingRunsInRealTimeWhileItPlays)
{
    const int expected = qmtest::realtimeAllowed() ? SCHED_FIFO : SCHED_OTHER;
    ASSERT_EQ(openSession(path("small.wav"), path("small.qmir")).ok, 1);
    selectNull();
    play();
    ASSERT_GE(waitForStatus(QMPS_Playing, 0), 0);
    EXPECT_EQ(sched_getscheduler(program_.pid) & ~SCHED_RESET_ON_FORK, expected);
    ASSERT_GE(waitForStatus(QMPS_Ended, 0), 0);
    EXPECT_EQ(sched_getscheduler(program_.pid) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    EXPECT_EQ(countOf(QMPN_Error), 0);
}

TEST_F(PlayerServiceTest, PlaysToTheEndWithStatusesAtTheTicksAndEndsOnce)
{
    ASSERT_EQ(openSession(path("small.wav"), path("small.qmir")).ok, 1);
    selectNull();
    QMPlayerPlayRequest request = playRequest();
    request.settings.compressor = 1;
    request.settings.solo = 3;
    request.settings.volume = -6.0;
    request.settings.gain = 2.5;
    play(request);
    const int end = waitForStatus(QMPS_Ended, 0);
    ASSERT_GE(end, 0);
    // Nothing failed; every status but the last reports playing.
    const std::vector<QMPN_Status_Data> all = statuses(0, size_t(end) + 1);
    ASSERT_GE(all.size(), 10u);
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].code, QMPS_Playing);
        EXPECT_EQ(all[i].playing, 1);
    }
    const QMPN_Status_Data last = all.back();
    EXPECT_EQ(last.playing, 0);
    EXPECT_EQ(last.eq, 1);
    EXPECT_EQ(last.air, 1);
    EXPECT_EQ(last.compressor, 1);
    EXPECT_EQ(last.roomEQ, 0);
    EXPECT_EQ(last.solo, 3);
    EXPECT_DOUBLE_EQ(double(last.volume), -6.0);
    EXPECT_DOUBLE_EQ(double(last.gain), 2.5);
    EXPECT_EQ(countOf(QMPN_Error), 0);

    // Statuses come at every fourth block: positions step by multiples of
    // four (a status dropped by the window skips four more), mostly by four.
    std::map<int, int> steps;
    for (size_t i = 1; i + 1 < all.size(); ++i) {
        const int step = all[i].position - all[i - 1].position;
        EXPECT_EQ(step % TickEvery, 0) << "at status " << i;
        EXPECT_GT(step, 0) << "at status " << i;
        ++steps[step];
    }
    EXPECT_EQ(std::max_element(steps.begin(), steps.end(),
                               [](auto& a, auto& b) { return a.second < b.second; })->first,
              TickEvery);
    EXPECT_GT(all[all.size() - 2].position, SmallSteps - 3 * TickEvery);
    EXPECT_GT(double(all[all.size() - 2].meter4[0]), 0.0) << "the output meter shows the sines";
    for (const QMPN_Status_Data& s : all) {
        EXPECT_EQ(double(s.meter1[1]), 0.0);
        EXPECT_LE(double(s.gainFactor), 1.0);
    }

    // Exactly one end, and the device is closed: another play starts again.
    const size_t from = client_.records.size();
    play();
    ASSERT_GE(waitForStatus(QMPS_Ended, from), 0);
    roundTrip();
    const std::vector<QMPN_Status_Data> second = statuses(from);
    EXPECT_EQ(std::count_if(second.begin(), second.end(), [](auto& s) { return s.code == QMPS_Ended; }), 1);
    EXPECT_GT(second.size(), 10u);
}

TEST_F(PlayerServiceTest, ProgressStatusesWaitForAcknowledgement)
{
    ASSERT_EQ(openSession(path("small.wav"), path("small.qmir")).ok, 1);
    selectNull();
    play();
    // Unacknowledged, ten statuses come and then no progress status at all.
    ASSERT_TRUE(client_.waitUntil([&] { return statuses().size() >= 10; }));
    const int halfway = (SmallSteps / 2) * SmallBlock * 1000 / 44100;
    client_.waitUntil([] { return false; }, halfway);
    EXPECT_EQ(statuses().size(), 10u);
    // Acknowledging five lets five more through; a record of another size
    // counts as one.
    const QmsIntRecord five{5};
    client_.sendRecord(QMPR_Acknowledge_Status, five);
    ASSERT_TRUE(client_.waitUntil([&] { return statuses().size() >= 15; }));
    const uint8_t odd[3] = {9, 9, 9};
    client_.send(QMPR_Acknowledge_Status, 3, odd);
    ASSERT_TRUE(client_.waitUntil([&] { return statuses().size() >= 16; }));
    // The stop is reported whatever the window.
    const size_t from = client_.records.size();
    sendEmpty(QMPR_Stop);
    const int stopped = waitForStatus(QMPS_Ended, from, false);
    ASSERT_GE(stopped, 0);
    EXPECT_EQ(client_.records[size_t(stopped)].as<QMPN_Status_Data>().playing, 0);
    EXPECT_LE(statuses().size(), 17u);
}

TEST_F(PlayerServiceTest, CuesLoopsAndEndsWhenTheLoopIsCleared)
{
    ASSERT_EQ(openSession(path("song.wav"), path("song.qmir")).ok, 1);
    selectNull();
    // A loop over steps 10 to 20: the end cues back to 10, playing on.
    play(10, 20);
    int wraps = 0;
    size_t seen = 0;
    int previous = -1;
    ASSERT_TRUE(client_.waitUntil([&] {
        acknowledgeAsTheEngine();
        const std::vector<QMPN_Status_Data> now = statuses();
        for (; seen < now.size(); ++seen) {
            EXPECT_EQ(now[seen].code, QMPS_Playing);
            EXPECT_LE(now[seen].position, 21);
            EXPECT_GE(now[seen].position, 9);
            if (now[seen].position < previous)
                ++wraps;
            previous = now[seen].position;
        }
        return wraps >= 2;
    }));

    // A play while playing moves the cue: positions go on from 30, with no
    // answer and no stop.
    size_t from = client_.records.size();
    play(30, -1);
    ASSERT_TRUE(client_.waitUntil([&] {
        acknowledgeAsTheEngine();
        const std::vector<QMPN_Status_Data> now = statuses(from);
        return !now.empty() && now.back().position >= 30;
    }));

    // Loop again from 30 to 35, then clear the loop: the data ends once.
    play(30, 35);
    from = client_.records.size();
    ASSERT_TRUE(client_.waitUntil([&] {
        acknowledgeAsTheEngine();
        const std::vector<QMPN_Status_Data> now = statuses(from);
        return now.size() > 12;
    }));
    for (const QMPN_Status_Data& s : statuses(from))
        EXPECT_LE(s.position, 36);
    const QmsIntRecord none{-1};
    client_.sendRecord(QMPR_Set_Loop, none);
    const int end = waitForStatus(QMPS_Ended, from);
    ASSERT_GE(end, 0);
    const std::vector<QMPN_Status_Data> tail = statuses(from);
    EXPECT_EQ(std::count_if(tail.begin(), tail.end(), [](auto& s) { return s.code != QMPS_Playing; }), 1);
    EXPECT_EQ(countOf(QMPN_Error), 0);
}

TEST_F(PlayerServiceTest, StopAndCloseWhilePlayingReportTheirCodes)
{
    ASSERT_EQ(openSession(path("song.wav"), path("song.qmir")).ok, 1);
    QMPlayerOpenReferenceRequest reference{};
    QmsCopyText(reference.audioPath, path("song.wav").c_str());
    QmsCopyText(reference.designPath, path("song.qmir").c_str());
    reference.gain = -3.0;
    client_.sendRecord(QMPR_Open_Reference, reference);
    const int referenceAnswer = client_.waitFor(QMPN_Open_Reference);
    ASSERT_GE(referenceAnswer, 0);
    EXPECT_EQ(client_.records[size_t(referenceAnswer)].payload.size(), 1u);
    EXPECT_EQ(client_.records[size_t(referenceAnswer)].as<QMPN_Open_Reference_Data>().ok, 1);
    selectNull();

    struct Case {
        const char* name;
        int32_t request;
        int32_t code;
    };
    const Case cases[] = {
        {"stop", QMPR_Stop, QMPS_Ended},
        {"close the reference", QMPR_Close_Reference, QMPS_Stopped_By_Close_Reference},
        {"close the session", QMPR_Close_Session, QMPS_Stopped_By_Close_Session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = client_.records.size();
        QMPlayerPlayRequest request = playRequest();
        request.settings.referenceSelected = 1;
        request.settings.roomEQ = 1;
        play(request);
        ASSERT_GE(waitForStatus(QMPS_Playing, from), 0);
        // While playing the same session only re-reads its design; another
        // file gets no answer.
        from = client_.records.size();
        openSession(path("song.wav"), path("song.qmir"));
        const QMPN_Open_Session_Data reloaded = client_.records[size_t(client_.waitFor(QMPN_Open_Session, from))]
                                                    .as<QMPN_Open_Session_Data>();
        EXPECT_EQ(reloaded.filterOnlyReloaded, 1);
        EXPECT_EQ(reloaded.ok, 0);
        EXPECT_EQ(reloaded.numberOfTimeSteps, 0);
        from = client_.records.size();
        QMPlayerOpenSessionRequest other{};
        QmsCopyText(other.audioPath, path("small.wav").c_str());
        QmsCopyText(other.designPath, path("small.qmir").c_str());
        client_.sendRecord(QMPR_Open_Session, other);
        roundTrip();
        EXPECT_EQ(countOf(QMPN_Open_Session, from), 0);

        from = client_.records.size();
        sendEmpty(c.request);
        const int stopped = waitForStatus(c.code, from);
        ASSERT_GE(stopped, 0);
        const auto status = client_.records[size_t(stopped)].as<QMPN_Status_Data>();
        EXPECT_EQ(status.playing, 0);
        EXPECT_EQ(status.referenceSelected, 1);
        // Switches are the session's, reported before the stream closes.
        EXPECT_EQ(status.eq, 1);
        EXPECT_EQ(status.roomEQ, 1);
        roundTrip();
        EXPECT_EQ(statuses(size_t(stopped) + 1).size(), 0u) << "nothing plays after the stop";
    }

    // With the session closed, a play fails to open the driver.
    const size_t from = client_.records.size();
    play();
    const int error = client_.waitFor(QMPN_Error, from);
    ASSERT_GE(error, 0);
    EXPECT_EQ(std::string(client_.records[size_t(error)].as<QMPN_Error_Data>().message), "Failed to open driver");
    ASSERT_GE(waitForStatus(QMPS_Ended, size_t(error)), 0);
    // Stopping or closing when nothing plays says nothing.
    const size_t quiet = client_.records.size();
    sendEmpty(QMPR_Stop);
    sendEmpty(QMPR_Close_Session);
    sendEmpty(QMPR_Close_Reference);
    roundTrip();
    EXPECT_EQ(statuses(quiet).size(), 0u);
}

TEST_F(PlayerServiceTest, FailedStartsReportTheirErrorAndLeaveNothingOpen)
{
    ASSERT_EQ(openSession(path("song.wav"), path("song.qmir"), 3).ok, 1);
    struct Case {
        const char* name;
        int32_t interfaceIndex; // -2: no selection sent
        const char* device;
        int32_t rightStream;
        const char* error;
    };
    const Case cases[] = {
        {"no selection", -2, "", 0, "Failed to open driver"},
        {"interface 7", 7, "null", 0, "Failed to load driver"},
        {"unknown device", 0, "no such device", 0, "Failed to open driver"},
        {"a stream the device lacks", 0, "null", 3, "Failed driver begin play operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.interfaceIndex != -2) {
            QMPlayerSelectDriverRequest request{};
            request.interfaceIndex = c.interfaceIndex;
            QmsCopyText(request.device, c.device);
            request.count = 2;
            request.streams[1] = c.rightStream;
            request.channels[1] = 1;
            client_.sendRecord(QMPR_Select_Driver, request);
        }
        const size_t from = client_.records.size();
        QMPlayerPlayRequest request = playRequest(3);
        request.settings.compressor = 1;
        play(request);
        const int error = client_.waitFor(QMPN_Error, from);
        ASSERT_GE(error, 0);
        const auto record = client_.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Play);
        EXPECT_EQ(std::string(record.message), c.error);
        EXPECT_TRUE(qmsIsDeviceFailure(record)) << "marked as a failure of the device";
        const int status = waitForStatus(QMPS_Ended, from);
        ASSERT_EQ(status, error + 1);
        const auto ended = client_.records[size_t(status)].as<QMPN_Status_Data>();
        EXPECT_EQ(ended.playing, 0);
        EXPECT_EQ(ended.compressor, 1) << "the session's switches";
        EXPECT_EQ(ended.position, 3);
    }
    // After the failed start the device is closed: the channel list and the
    // next start see the device afresh.
    size_t from = client_.records.size();
    QMPlayerQueryChannelsRequest query{};
    QmsCopyText(query.device, "no such device");
    client_.sendRecord(QMPR_Query_Channels, query);
    ASSERT_GE(client_.waitFor(QMPN_Query_Channels_End, from), 0);
    EXPECT_EQ(countOf(QMPN_Query_Channels_Data, from), 0);
    selectNull();
    from = client_.records.size();
    play(Steps - 4);
    ASSERT_GE(waitForStatus(QMPS_Ended, from), 0);
    EXPECT_EQ(countOf(QMPN_Error, from), 0);
}

TEST_F(PlayerServiceTest, AChannelCountOutsideOneToEightIsRefusedAndTheSelectionBeforeStays)
{
    ASSERT_EQ(openSession(path("song.wav"), path("song.qmir")).ok, 1);
    // With nothing selected yet, a refused selection leaves nothing to play.
    for (const int32_t count : {0, 9, -3, 0x40000000, std::numeric_limits<int32_t>::max(), 1, 8}) {
        SCOPED_TRACE(count);
        QMPlayerSelectDriverRequest request{};
        QmsCopyText(request.device, "null");
        request.count = count;
        request.channels[1] = 1;
        const size_t from = client_.records.size();
        client_.sendRecord(QMPR_Select_Driver, request);
        roundTrip();
        if (count >= 1 && count <= 8) {
            EXPECT_EQ(countOf(QMPN_Error, from), 0);
            continue;
        }
        const int error = client_.waitFor(QMPN_Error, from);
        ASSERT_GE(error, 0);
        const auto record = client_.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Select_Driver);
        EXPECT_EQ(std::string(record.message), "Failed to select driver");
    }
    // The last good selection (8 channels of the null device) plays; a bad
    // one sent after it changes nothing.
    QMPlayerSelectDriverRequest bad{};
    QmsCopyText(bad.device, "no such device");
    bad.count = 0;
    client_.sendRecord(QMPR_Select_Driver, bad);
    roundTrip();
    const size_t from = client_.records.size();
    play(Steps - 4);
    ASSERT_GE(waitForStatus(QMPS_Ended, from), 0);
    EXPECT_EQ(countOf(QMPN_Error, from), 0);
}

TEST_F(PlayerServiceTest, SelectingAReferenceThatIsNotOpenPlaysSilence)
{
    ASSERT_EQ(openSession(path("small.wav"), path("small.qmir")).ok, 1);
    selectNull();
    play();
    ASSERT_GE(waitForStatus(QMPS_Playing, 0), 0);
    QMPlayerSettingsBlock settings = playRequest().settings;
    settings.referenceSelected = 1;
    const size_t from = client_.records.size();
    client_.sendRecord(QMPR_Settings, settings);
    // Well after the switch every ring buffer has been filled again.
    ASSERT_TRUE(client_.waitUntil([&] {
        acknowledgeAsTheEngine();
        const std::vector<QMPN_Status_Data> now = statuses(from);
        return now.size() > 8 && now.back().referenceSelected == 1;
    }));
    sendEmpty(QMPR_Stop);
    ASSERT_GE(waitForStatus(QMPS_Ended, from), 0);
    const qmtest::RecordedSound heard = qmtest::readRecording(recording_.path());
    ASSERT_TRUE(heard.ok);
    ASSERT_GT(heard.frames(), size_t(8 * SmallBlock));
    // The session played before the switch; the last blocks are silent
    // rather than the old blocks of the ring played again.
    EXPECT_GT(*std::max_element(heard.samples.begin(), heard.samples.end()), 0.1f);
    const auto tail = heard.samples.end() - 2 * 2 * SmallBlock;
    EXPECT_TRUE(std::all_of(tail, heard.samples.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(PlayerServiceTest, QueryingChannelsWhilePlayingListsThePlayingDevice)
{
    ASSERT_EQ(openSession(path("small.wav"), path("small.qmir")).ok, 1);
    selectNull();
    play();
    ASSERT_GE(waitForStatus(QMPS_Playing, 0), 0);
    const size_t from = client_.records.size();
    QMPlayerQueryChannelsRequest query{};
    QmsCopyText(query.device, "no such device");
    client_.sendRecord(QMPR_Query_Channels, query);
    ASSERT_GE(client_.waitFor(QMPN_Query_Channels_End, from), 0);
    EXPECT_EQ(countOf(QMPN_Query_Channels_Data, from), 2);
    // The listing left the playing device open and running.
    const size_t after = client_.records.size();
    ASSERT_GE(waitForStatus(QMPS_Playing, after), 0);
    sendEmpty(QMPR_Stop);
    ASSERT_GE(waitForStatus(QMPS_Ended, after), 0);
}

TEST(PlayerServiceConnection, AClientThatGoesWhilePlayingEndsPlaybackAndTheService)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    ASSERT_TRUE(qmsprocessor::makeDesign(folder.path("long.qmir"), qmsprocessor::flat(2, 400), true));
    ASSERT_TRUE(qmsprocessor::writeSines(folder.path("long.wav"), 2, int64_t(400) * Block));
    Program program(kProgram);
    ASSERT_TRUE(program.started());
    const int raw = program.connectRaw();
    ASSERT_GE(raw, 0);
    QMPlayerOpenSessionRequest open{};
    QmsCopyText(open.audioPath, folder.path("long.wav").c_str());
    QmsCopyText(open.designPath, folder.path("long.qmir").c_str());
    QMPlayerSelectDriverRequest select{};
    QmsCopyText(select.device, "null");
    select.count = 2;
    select.channels[1] = 1;
    QMPlayerPlayRequest play{};
    play.cueEnd = -1;
    const auto bytes = [](const auto& record) {
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        return Bytes(p, p + sizeof record);
    };
    ASSERT_TRUE(writeAll(raw, packetBytes({{QMPR_Open_Session, bytes(open)}})));
    ASSERT_TRUE(writeAll(raw, packetBytes({{QMPR_Select_Driver, bytes(select)}, {QMPR_Play, bytes(play)}})));
    // Playing: statuses arrive.
    RawPacket packet;
    bool playing = false;
    for (int i = 0; i < 50 && !playing && readPacket(raw, packet, qmservice::PatienceMs); ++i)
        for (const RawRecord& record : packet.records)
            playing = playing || record.id == QMPN_Status;
    ASSERT_TRUE(playing) << "exit " << program.exitStatus(2000);
    // Nine seconds of audio are left; the service ends without playing them.
    ::close(raw);
    EXPECT_EQ(program.exitStatus(), 0);
}

// Starts the player, connects the client to it, opens the session and
// selects the null device, left and right on its channels 0 and 1.
void startOnTheNullDevice(Program& program, Client& client, const std::string& audio, const std::string& design)
{
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(client.connectTo(program.port));
    QMPlayerOpenSessionRequest open{};
    QmsCopyText(open.audioPath, audio.c_str());
    QmsCopyText(open.designPath, design.c_str());
    client.sendRecord(QMPR_Open_Session, open);
    ASSERT_GE(client.waitFor(QMPN_Open_Session), 0);
    QMPlayerSelectDriverRequest select{};
    QmsCopyText(select.device, "null");
    select.count = 2;
    select.channels[1] = 1;
    client.sendRecord(QMPR_Select_Driver, select);
}

// Plays from the start to the end of the audio.
void playToTheEnd(Client& client)
{
    QMPlayerPlayRequest play{};
    play.cueEnd = -1;
    client.sendRecord(QMPR_Play, play);
}

// A device that fails while playing (the null device told to fail after a
// few cycles) stops playback as a driver failure: the error notification,
// then the status with code 6 and playing 0; the next play starts afresh.
TEST(PlayerServiceDevice, ADeviceThatFailsWhilePlayingIsReportedAndPlaybackStops)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    ASSERT_TRUE(qmsprocessor::makeDesign(folder.path("long.qmir"), qmsprocessor::flat(2, 400), true));
    ASSERT_TRUE(qmsprocessor::writeSines(folder.path("long.wav"), 2, int64_t(400) * Block));
    // 40 cycles of 512 frames: about half a second of the 18 s of audio.
    qmtest::NullDeviceFailure failure(40);
    Program program(kProgram);
    Client client;
    ASSERT_NO_FATAL_FAILURE(startOnTheNullDevice(program, client, folder.path("long.wav"), folder.path("long.qmir")));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t from = client.records.size();
        playToTheEnd(client);
        const int error = client.waitFor(QMPN_Error, from);
        ASSERT_GE(error, 0);
        const auto record = client.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Play);
        EXPECT_EQ(std::string(record.message), "The audio device failed during playback");
        EXPECT_TRUE(qmsIsDeviceFailure(record)) << "marked as a failure of the device";
        const int stopped = client.waitFor(QMPN_Status, size_t(error) + 1);
        ASSERT_EQ(stopped, error + 1) << "the status follows the error";
        const Record& next = client.records[size_t(stopped)];
        EXPECT_EQ(next.as<QMPN_Status_Data>().code, QMPS_Ended);
        EXPECT_EQ(next.as<QMPN_Status_Data>().playing, 0);
        // It played before it failed, and stopped well before the end.
        bool played = false;
        for (size_t i = from; i < size_t(error); ++i)
            played = played || (client.records[i].id == QMPN_Status && client.records[i].as<QMPN_Status_Data>().playing);
        EXPECT_TRUE(played);
        EXPECT_LT(next.as<QMPN_Status_Data>().position, 200);
        // Every status is acknowledged, so the next round's come too.
        const QmsIntRecord seen{int32_t(std::count_if(client.records.begin() + long(from), client.records.end(),
                                                      [](const Record& r) { return r.id == QMPN_Status; }))};
        client.sendRecord(QMPR_Acknowledge_Status, seen);
    }
}

// Waits for the error record of a play that fails, checks that it names its
// file and reason and that the stop (code 6, playing 0) follows it at once,
// and answers the stopping status's position (-1 without one).
int32_t failedPlayStop(Client& client, const std::string& message)
{
    const int error = client.waitFor(QMPN_Error);
    EXPECT_GE(error, 0);
    if (error < 0)
        return -1;
    const auto record = client.records[size_t(error)].as<QMPN_Error_Data>();
    EXPECT_EQ(record.requestId, QMPR_Play);
    EXPECT_EQ(std::string(record.message), message);
    EXPECT_FALSE(qmsIsDeviceFailure(record)) << "a file's failure is not the device's";
    const int stopped = client.waitFor(QMPN_Status, size_t(error) + 1);
    EXPECT_EQ(stopped, error + 1) << "the status follows the error";
    if (stopped < 0)
        return -1;
    const auto status = client.records[size_t(stopped)].as<QMPN_Status_Data>();
    EXPECT_EQ(status.code, QMPS_Ended);
    EXPECT_EQ(status.playing, 0);
    return status.position;
}

// A source cut to a quarter in place while it plays (its header still
// announcing the whole length): what was read before the cut plays, then
// playback ends with an error naming the source and a status with code 6,
// instead of playing silence to the announced end.
TEST(PlayerServiceSource, ASourceCutShortWhilePlayingEndsPlaybackWithAMessageNamingIt)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    const std::string audio = folder.path("cut.wav");
    ASSERT_TRUE(qmsprocessor::makeDesign(folder.path("cut.qmir"), qmsprocessor::flat(2, 220), true));
    ASSERT_TRUE(qmsprocessor::writeSines(audio, 2, int64_t(220) * Block));
    Program program(kProgram);
    Client client;
    ASSERT_NO_FATAL_FAILURE(startOnTheNullDevice(program, client, audio, folder.path("cut.qmir")));
    playToTheEnd(client);
    ASSERT_GE(client.waitFor(QMPN_Status), 0);
    std::filesystem::resize_file(audio, std::filesystem::file_size(audio) / 4);

    // It stopped at the cut, well before the announced end.
    EXPECT_LT(failedPlayStop(client, "The source \"" + audio + "\" ended early: it was changed while it was read."),
              110);
}

// The preloaded fault library fails every read of `source` from its 60th
// call on: the reads that open it pass, the disk thread's later ones fail.
struct FailingReads {
    FailingReads(const std::string& source, const std::string& countFile)
        : shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, source, countFile)),
          fault({{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", "60"}, {"QM_IOFAULT_LASTING", "1"}})
    {
    }
    const qmfault::Environment shim;
    const qmfault::Environment fault;
};

// QMPlayer's open while the k-th read of its files fails, alone and lasting
// from it on (the shared sweep): each open succeeds, or its error names the
// file and the cause and comes before the answer.
TEST(PlayerServiceSource, EachOpenUnderAFailingReadSucceedsOrNamesTheFileAndTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayeropen");
    const std::string audio = folder.path("song.wav");
    const std::string design = folder.path("song.qmir");
    ASSERT_TRUE(qmsprocessor::makeDesign(design, qmsprocessor::flat(2, 40), true));
    ASSERT_TRUE(qmsprocessor::writeSines(audio, 2, int64_t(40) * Block));
    const std::string count = folder.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, folder.path(""), count));
    const int64_t reads = qmfault::sweep("read", count, kProgram, [&](const qmfault::Fault& fault, Client& client) {
        SCOPED_TRACE("read " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
        client.records.clear();
        const int answer = askToOpen(client, audio, design);
        ASSERT_GE(answer, 0);
        const bool opened = client.records[size_t(answer)].as<QMPN_Open_Session_Data>().ok == 1;
        EXPECT_TRUE(opened || fault.at > 0);
        if (opened)
            return;
        const int error = client.waitFor(QMPN_Error);
        ASSERT_GE(error, 0);
        EXPECT_LT(error, answer);
        EXPECT_TRUE(qmfault::namesAFileAndACause(client.records[size_t(error)].as<QMPN_Error_Data>().message,
                                                 {audio, design}));
    }, qmfault::NarrowSample);
    EXPECT_GT(reads, 0);
}

// A source whose reads fail (the medium's error) while it plays: playback
// ends with the read error and the system's reason, not as a file that was
// changed.
TEST(PlayerServiceSource, AReadErrorWhilePlayingEndsPlaybackNamingTheSourceAndTheSystemsReason)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    const std::string audio = folder.path("failing.wav");
    ASSERT_TRUE(qmsprocessor::makeDesign(folder.path("failing.qmir"), qmsprocessor::flat(2, 220), true));
    ASSERT_TRUE(qmsprocessor::writeSines(audio, 2, int64_t(220) * Block));
    const FailingReads failing(audio, folder.path("calls"));
    Program program(kProgram);
    Client client;
    ASSERT_NO_FATAL_FAILURE(startOnTheNullDevice(program, client, audio, folder.path("failing.qmir")));
    playToTheEnd(client);

    failedPlayStop(client, "The device that holds \"" + audio + "\" reported an input/output error.");
}

// A design file spoilt while it plays (cut to half in place): the segments
// after the cut cannot be read, and playback ends with an error naming the
// design file instead of playing on with another segment's responses.
TEST(PlayerServiceSource, ADesignSpoiltWhilePlayingEndsPlaybackNamingIt)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    const std::string design = folder.path("spoilt.qmir");
    qmsprocessor::Realisation segmented = qmsprocessor::flat(2, 220);
    segmented.segments.clear();
    for (int32_t begin = 0; begin < 220; begin += 20)
        segmented.segments.push_back({begin, std::min(begin + 20, 220), begin / 20 % 2, 1, 0.0, 0.0, 0.0});
    ASSERT_TRUE(qmsprocessor::makeDesign(design, segmented, true));
    ASSERT_TRUE(qmsprocessor::writeSines(folder.path("spoilt.wav"), 2, int64_t(220) * Block));
    Program program(kProgram);
    Client client;
    ASSERT_NO_FATAL_FAILURE(startOnTheNullDevice(program, client, folder.path("spoilt.wav"), design));
    playToTheEnd(client);
    ASSERT_GE(client.waitFor(QMPN_Status), 0);
    const qmtest::Bytes whole = qmtest::readBytes(design);
    qmtest::writeBytes(design, qmtest::Bytes(whole.begin(), whole.begin() + whole.size() / 2));

    const int32_t position = failedPlayStop(client, "The design file \"" + design + "\" could not be read whole");
    // Well before the end of the audio.
    EXPECT_GE(position, 0);
    EXPECT_LT(position, 150);
}

// A reference whose reads fail while it plays (not the one heard): playback
// ends with the reference's read error, not at the session's end.
TEST(PlayerServiceSource, AReferenceThatFailsToReadWhilePlayingEndsPlaybackNamingIt)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    const std::string reference = folder.path("reference.wav");
    ASSERT_TRUE(qmsprocessor::makeDesign(folder.path("song.qmir"), qmsprocessor::flat(2, 220), true));
    ASSERT_TRUE(qmsprocessor::writeSines(folder.path("song.wav"), 2, int64_t(220) * Block));
    ASSERT_TRUE(qmsprocessor::writeSines(reference, 2, int64_t(220) * Block));
    const FailingReads failing(reference, folder.path("calls"));
    Program program(kProgram);
    Client client;
    ASSERT_NO_FATAL_FAILURE(startOnTheNullDevice(program, client, folder.path("song.wav"), folder.path("song.qmir")));
    QMPlayerOpenReferenceRequest open{};
    QmsCopyText(open.audioPath, reference.c_str());
    QmsCopyText(open.designPath, folder.path("song.qmir").c_str());
    client.sendRecord(QMPR_Open_Reference, open);
    const int opened = client.waitFor(QMPN_Open_Reference);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(client.records[size_t(opened)].as<QMPN_Open_Reference_Data>().ok, 1);
    playToTheEnd(client);

    const int32_t position =
        failedPlayStop(client, "The device that holds \"" + reference + "\" reported an input/output error.");
    EXPECT_GE(position, 0);
    EXPECT_LT(position, 150);
}

// The null device's recording of a real session against the render
// service's file of the same session, which has the chain's latency removed.

// The switches of one run, as the player's settings and the render request
// carry them.
struct Switches {
    uint8_t eq = 0;
    uint8_t air = 0;
    uint8_t roomEQ = 0;
    uint8_t compressor = 0;

    std::string name() const
    {
        return std::string("eq ") + char('0' + eq) + " air " + char('0' + air) + " room " + char('0' + roomEQ)
               + " compressor " + char('0' + compressor);
    }
};

// Renders source through design with the switches into destination.
bool render(const std::string& source, const std::string& design, const std::string& destination, Switches on)
{
    Program renderer(qmservice::stagedProgram("QMRender"));
    Client client;
    if (!renderer.started() || !client.connectTo(renderer.port))
        return false;
    QMRenderRequest request{};
    QmsCopyText(request.sourcePath, source.c_str());
    QmsCopyText(request.designPath, design.c_str());
    QmsCopyText(request.destinationPath, destination.c_str());
    request.format = -1;
    request.eq = on.eq;
    request.air = on.air;
    request.roomEQ = on.roomEQ;
    request.compressor = on.compressor;
    request.bitDepth = -1;
    client.sendRecord(QMRR_Render, request);
    const int end = client.waitFor(QmsJobEnd);
    return end >= 0 && client.records[size_t(end)].as<QMRenderJobEndData>().success == 1;
}

// How a recording compares with the render.
struct Comparison {
    std::vector<int> differing;   // blocks with a sample more than float rounding away
    double largest = 0.0;
    int gaps = 0;                 // device cycles without audio, stepped over
    bool complete = true;         // the recording holds every block
};

// Compares what the device played with the render. The device's first block
// is the first block made; played block k then holds output frames k * block
// onwards, and output frame o is rendered frame o - delay (silence before the
// chain's latency). The player plays the file to its last frame: the blocks
// until that frame has left the chain, the last one partly silence. A loaded
// machine may leave the device without a queued block for a while: it then
// plays silence between two blocks, and the audio goes on after it. Such
// silence is stepped over (and counted) where the block does not match
// without it.
Comparison compare(const qmtest::RecordedSound& heard, const qmsprocessor::Sound& rendered, int block, int delay)
{
    Comparison result;
    const std::size_t frames = std::size_t(block);
    // Rendered sample of output frame o, channel c; false past the render.
    const auto expected = [&](std::size_t o, int c, float& value) {
        if (o < std::size_t(delay)) {
            value = 0.0f;
            return true;
        }
        if (o - std::size_t(delay) >= rendered.frames())
            return false;
        value = float(rendered.channels[std::size_t(c)][o - std::size_t(delay)]);
        return true;
    };
    // The largest difference of block k played from frame `from` on.
    const auto difference = [&](std::size_t k, std::size_t from, double stopAbove) {
        double largest = 0.0;
        float value = 0.0f;
        for (std::size_t j = 0; j < frames && largest <= stopAbove; ++j)
            for (int c = 0; c < 2; ++c)
                if (expected(k * frames + j, c, value))
                    largest = std::max(largest, std::fabs(double(heard.samples[2 * (from + j) + std::size_t(c)]) - value));
        return largest;
    };
    constexpr double Rounding = 1e-6;
    const std::size_t blocks = (rendered.frames() + std::size_t(delay) + frames - 1) / frames;
    std::size_t at = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        if (at + frames > heard.frames()) {
            result.complete = false;
            return result;
        }
        double largest = difference(k, at, Rounding);
        if (largest > Rounding) {
            // Silence the device played for want of a block.
            std::size_t gap = 1;
            for (; at + gap + frames <= heard.frames() && heard.samples[2 * (at + gap - 1)] == 0.0f
                   && heard.samples[2 * (at + gap - 1) + 1] == 0.0f;
                 ++gap)
                if (difference(k, at + gap, Rounding) <= Rounding)
                    break;
            if (at + gap + frames <= heard.frames() && difference(k, at + gap, Rounding) <= Rounding) {
                ++result.gaps;
                at += gap;
                largest = 0.0;
            } else {
                largest = difference(k, at, std::numeric_limits<double>::infinity());
                result.differing.push_back(int(k));
            }
        }
        result.largest = std::max(result.largest, largest);
        at += frames;
    }
    return result;
}

// The block length and the chain's latency (frames) of a stream of audio
// under design; false when it does not open.
bool streamShape(const std::string& audio, const std::string& design, int& block, int& delay)
{
    QMsWaveStreamProcessor stream;
    if (!stream.open(audio.c_str(), design.c_str(), nullptr, -1, -1))
        return false;
    block = stream.blockLength();
    delay = stream.processor()->delayLength();
    return true;
}

// Selects the null device, left and right on its channels 0 and 1.
void selectTheNullDevice(Client& client)
{
    QMPlayerSelectDriverRequest select{};
    QmsCopyText(select.device, "null");
    select.count = 2;
    select.channels[1] = 1;
    client.sendRecord(QMPR_Select_Driver, select);
}

// Plays the open session once with the switches until its status says it
// ended, acknowledging the statuses every tenth as a client does; seen and
// statuses carry the records looked at and the statuses counted from one
// play to the next. False when it does not end.
bool playToItsEnd(Client& client, Switches on, size_t& seen, int& statuses)
{
    QMPlayerPlayRequest request{};
    request.settings.eq = on.eq;
    request.settings.air = on.air;
    request.settings.roomEQ = on.roomEQ;
    request.settings.compressor = on.compressor;
    request.cueEnd = -1;
    client.sendRecord(QMPR_Play, request);
    bool ended = false;
    return client.waitUntil([&] {
        for (; seen < client.records.size(); ++seen) {
            const Record& r = client.records[seen];
            if (r.id != QMPN_Status)
                continue;
            ended = ended || r.as<QMPN_Status_Data>().code == QMPS_Ended;
            if (++statuses % 10 == 0) {
                const QmsIntRecord ten{10};
                client.sendRecord(QMPR_Acknowledge_Status, ten);
            }
        }
        return ended;
    });
}

// A player program on the null device with its recording: opens the session and plays it `plays` times with the switches, comparing each
// recording with the render. The result describes every play that differed
// (empty: all agreed).
std::string playAndCompare(const Program& program, const std::string& audio, const std::string& design,
                           const std::string& recording, Switches on, int plays, const qmsprocessor::Sound& rendered,
                           int block, int delay)
{
    Client client;
    if (!program.started() || !client.connectTo(program.port))
        return "the player did not start";
    const int opened = askToOpen(client, audio, design);
    if (opened < 0 || client.records[size_t(opened)].as<QMPN_Open_Session_Data>().ok != 1)
        return "the session did not open";
    selectTheNullDevice(client);
    std::string failures;
    size_t seen = 0;
    int statuses = 0;
    for (int play = 0; play < plays; ++play) {
        if (!playToItsEnd(client, on, seen, statuses))
            return failures + "play " + std::to_string(play) + " did not end; ";
        const qmtest::RecordedSound heard = qmtest::readRecording(recording);
        if (!heard.ok || heard.channels != 2 || heard.rate != rendered.rate) {
            failures += "play " + std::to_string(play) + ": no recording; ";
            continue;
        }
        const Comparison c = compare(heard, rendered, block, delay);
        if (c.differing.empty() && c.complete)
            continue;
        std::string blocks;
        for (int b : c.differing)
            blocks += " " + std::to_string(b);
        failures += "play " + std::to_string(play) + ": differing blocks" + blocks + ", largest "
                    + std::to_string(c.largest) + ", gaps " + std::to_string(c.gaps)
                    + (c.complete ? "" : ", recording incomplete") + "; ";
    }
    return failures;
}

// Playback equals rendering to float rounding with every combination of the
// switches, over segment changes where the gain, the air and so the stage's
// mode change: the player takes each segment's responses at the same block
// as the renderer, and plays the whole file, its partial last block and the
// chain's tail included. The render filters its runs of blocks through
// longer partitions than playback's, which agree to 1e-10 of full scale
// before either rounds to the float samples compared here (to 1e-6). Each combination is played five times by one player
// program, eight programs at a time, after the renders of all of them were
// made at once.
TEST(PlayerServiceRecording, EverySwitchCombinationPlaysWhatARenderWrites)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    qmasession::SessionSettings settings;
    // Not a whole number of blocks: the last block is partial. The player's
    // update thread reads each segment's responses while the segment before
    // plays; a thread-sanitized build, many times slower beside other work,
    // gets segments three times as long to read them in.
    constexpr int Stretch = qmtest::ThreadSanitizedBuild ? 3 : 1;
    settings.audio.frames = 32 * Stretch * 2048 + 700;
    settings.splits = {10 * Stretch, 20 * Stretch};
    settings.childGains = {-3.0, 4.0, -1.0};
    settings.childAir = {0.0, 30.0, 0.0};
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(folder.dir(), session, settings));
    const std::string qmir = folder.path("session.qmir");
    {
        qmsprocessor::Ref<QMaFilterRealisationFile> file(
            new QMaFilterRealisationFile(session.realisationFile.c_str()));
        qmsprocessor::Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
        // Linear phase: the longer latency.
        design->synchronise(file.get(), nullptr, 0, false);
    }
    int block = 0;
    int delay = 0;
    ASSERT_TRUE(streamShape(session.audio, qmir, block, delay));

    std::vector<Switches> combinations;
    for (int bits = 0; bits < 16; ++bits)
        combinations.push_back(Switches{uint8_t(bits & 1), uint8_t(bits >> 1 & 1), uint8_t(bits >> 2 & 1),
                                        uint8_t(bits >> 3 & 1)});
    // Every combination renders at once, each by a render program of its own.
    std::vector<std::future<bool>> rendering;
    for (std::size_t i = 0; i < combinations.size(); ++i)
        rendering.push_back(std::async(std::launch::async, render, session.audio, qmir,
                                       folder.path("rendered" + std::to_string(i) + ".wav"), combinations[i]));
    std::vector<qmsprocessor::Sound> renders;
    for (std::size_t i = 0; i < combinations.size(); ++i) {
        ASSERT_TRUE(rendering[i].get()) << combinations[i].name();
        renders.push_back(qmsprocessor::readSound(folder.path("rendered" + std::to_string(i) + ".wav")));
        ASSERT_TRUE(renders.back().ok);
    }
    // Air and the room EQ make a difference here, so that a block of one
    // segment played with another's responses shows.
    EXPECT_NE(renders[2].channels, renders[0].channels);

    constexpr int Plays = 5;
    constexpr std::size_t AtOnce = 8;
    for (std::size_t first = 0; first < combinations.size(); first += AtOnce) {
        // Each program records to a file of its own, named in the
        // environment it starts with.
        std::vector<std::unique_ptr<Program>> players;
        std::vector<std::future<std::string>> runs;
        for (std::size_t i = first; i < std::min(first + AtOnce, combinations.size()); ++i) {
            const std::string recording = folder.path("recording" + std::to_string(i) + ".wav");
            ::setenv(OsxAudioNullRecordingVariable, recording.c_str(), 1);
            // Patient: each block plays with its segment's responses, read by
            // the update thread however slowly the machine runs it.
            players.push_back(std::make_unique<Program>(kPatientProgram));
            ::unsetenv(OsxAudioNullRecordingVariable);
            runs.push_back(std::async(std::launch::async, playAndCompare, std::cref(*players.back()), session.audio,
                                      qmir, recording, combinations[i], Plays, std::cref(renders[i]), block, delay));
        }
        for (std::size_t r = 0; r < runs.size(); ++r)
            EXPECT_EQ(runs[r].get(), "") << combinations[first + r].name();
    }
}

// The design's lock file cannot be made (an input/output error, a full disk,
// a quota: a library preloaded into the player fails the open that makes
// it), at each time the player locks the design: the open's read of its
// header, and the update thread's read of each segment. A design of two
// segments whose filters differ by more than 15 dB, played by the patient
// player (each block with its segment's responses): each play either sounds
// as the render of the design writes it, or the open or the play fails with
// an error naming the lock file and the system's reason; no play goes on
// with the first segment's responses in the second.
TEST(PlayerServiceRecording, APlaybackWhoseDesignsLockFileCannotBeMadePlaysTheDesignsSoundOrFailsWithTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayerlock");
    constexpr int32_t Steps = 24;
    qmsprocessor::Realisation two = qmsprocessor::flat(2, Steps);
    two.segments = {qmsdesign::Segment{0, Steps / 2, 0, 1, -3.0, 0.0, 6.0},
                    qmsdesign::Segment{Steps / 2, Steps, 1, 1, 2.0, 0.0, -12.0}};
    const std::string design = folder.path("two.qmir");
    const std::string audio = folder.path("two.wav");
    ASSERT_TRUE(qmsprocessor::makeDesign(design, two, true));
    ASSERT_TRUE(qmsprocessor::writeSines(audio, 2, int64_t(Steps) * Block));
    int block = 0;
    int delay = 0;
    ASSERT_TRUE(streamShape(audio, design, block, delay));
    const Switches on{1, 0, 0, 1};
    ASSERT_TRUE(render(audio, design, folder.path("rendered.wav"), on));
    const qmsprocessor::Sound rendered = qmsprocessor::readSound(folder.path("rendered.wav"));
    ASSERT_TRUE(rendered.ok);
    // The segments sound apart, so that a block played with the other
    // segment's responses shows.
    const std::size_t half = std::size_t(Steps / 2 * Block);
    EXPECT_GT(qmsprocessor::rms(rendered.channels[0], half / 4, half * 3 / 4),
              3.0 * qmsprocessor::rms(rendered.channels[0], half * 5 / 4, half * 7 / 4));

    const std::string recording = folder.path("recording.wav");
    const std::string lockFile = design + ".lck";
    const std::string count = folder.path("calls");
    const qmfault::Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, lockFile, count));
    const qmfault::Environment recorded({{OsxAudioNullRecordingVariable, recording}});
    int failed = 0;
    int played = 0;
    for (const int error : {EIO, ENOSPC, EDQUOT}) {
        SCOPED_TRACE(std::strerror(error));
        const qmfault::Environment cause({{"QM_IOFAULT_ERRNO", std::to_string(error)}});
        // The error names the lock file and the system's reason.
        const auto failedWithTheCause = [&](Client& client, size_t from) {
            ++failed;
            const int reported = client.waitFor(QMPN_Error, from);
            ASSERT_GE(reported, 0);
            const std::string message = client.records[size_t(reported)].as<QMPN_Error_Data>().message;
            EXPECT_NE(message.find('"' + lockFile + '"'), std::string::npos) << message;
            EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
        };
        const int64_t calls = qmfault::sweep("open", count, kPatientProgram, [&](const qmfault::Fault& fault,
                                                                                 Client& client) {
            SCOPED_TRACE("lock file " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
            client.records.clear();
            std::remove(recording.c_str());
            const int answer = askToOpen(client, audio, design);
            ASSERT_GE(answer, 0);
            if (client.records[size_t(answer)].as<QMPN_Open_Session_Data>().ok != 1) {
                failedWithTheCause(client, 0);
                return;
            }
            selectTheNullDevice(client);
            const size_t from = client.records.size();
            size_t seen = from;
            int statuses = 0;
            ASSERT_TRUE(playToItsEnd(client, on, seen, statuses));
            if (client.waitFor(QMPN_Error, from, nullptr, 0) >= 0) {
                failedWithTheCause(client, from);
                return;
            }
            ++played;
            const qmtest::RecordedSound heard = qmtest::readRecording(recording);
            ASSERT_TRUE(heard.ok);
            const Comparison c = compare(heard, rendered, block, delay);
            EXPECT_TRUE(c.complete);
            EXPECT_TRUE(c.differing.empty()) << c.differing.size() << " blocks differ, the first "
                                             << c.differing.front() << ", by up to " << c.largest;
        }, qmfault::NarrowSample);
        // The open's lock and one for each segment at least.
        EXPECT_GE(calls, 3);
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(played, 0) << "the plays without a fault";
}

// A 5.1 file, which renders to six channels: the player plays it to its end
// (the chain's tail included), its first two channels as the render writes
// them, instead of stopping after its first blocks. The file ends on sound,
// so the second play shows that each play starts from a clear input as the
// render does.
TEST(PlayerServiceRecording, ASixChannelFilePlaysItsFirstTwoChannelsAsTheRenderWritesThem)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    const std::string audio = folder.path("surround.wav");
    const std::string qmir = folder.path("surround.qmir");
    constexpr int Steps = 24;
    ASSERT_TRUE(qmsprocessor::makeDesign(qmir, qmsprocessor::flat(6, Steps, 0.0, 3.0, -2.0), true));
    ASSERT_TRUE(qmsprocessor::writeSines(audio, 6, int64_t(Steps) * Block + 300));
    int block = 0;
    int delay = 0;
    ASSERT_TRUE(streamShape(audio, qmir, block, delay));
    const Switches on{1, 0, 0, 1};
    const std::string rendered = folder.path("rendered.wav");
    ASSERT_TRUE(render(audio, qmir, rendered, on));
    const qmsprocessor::Sound sound = qmsprocessor::readSound(rendered);
    ASSERT_TRUE(sound.ok);
    ASSERT_EQ(sound.channels.size(), 6u);

    const std::string recording = folder.path("recording.wav");
    ::setenv(OsxAudioNullRecordingVariable, recording.c_str(), 1);
    Program player(kProgram);
    ::unsetenv(OsxAudioNullRecordingVariable);
    EXPECT_EQ(playAndCompare(player, audio, qmir, recording, on, 2, sound, block, delay), "");
}

} // namespace
