// QMPlayer as a real process on the null audio device: device and channel
// lists, opening a session on a sound file and its process design, playing
// with statuses and their acknowledgement window, cue, loop, stop and close
// while playing, the reference track, the three start failures, a refused
// driver selection, a device that fails while playing, a client that goes
// while playing, and the device's recording against the render service's
// file of the same session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qmafixtures.h"
#include "qmasession_fixture.h"
#include "qmaudiorecording.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor_fixture.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"
#include "qmtestfiles.h"
#include "../../common/transport_test_util.h"

using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMPlayer");

// 44.1 kHz in blocks of 512 frames: 86 blocks a second, so a status comes
// at every fourth block (about 21 a second).
constexpr int SmallBlock = 512;
constexpr int SmallSteps = 200;
constexpr int TickEvery = 4;
// 44.1 kHz in blocks of 2048 frames: a status at every block.
constexpr int Block = 2048;
constexpr int Steps = 40;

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
    ASSERT_TRUE(program.started());
    Client client;
    ASSERT_TRUE(client.connectTo(program.port));
    QMPlayerOpenSessionRequest open{};
    QmsCopyText(open.audioPath, folder.path("long.wav").c_str());
    QmsCopyText(open.designPath, folder.path("long.qmir").c_str());
    client.sendRecord(QMPR_Open_Session, open);
    ASSERT_GE(client.waitFor(QMPN_Open_Session), 0);
    QMPlayerSelectDriverRequest select{};
    QmsCopyText(select.device, "null");
    select.count = 2;
    select.channels[1] = 1;
    client.sendRecord(QMPR_Select_Driver, select);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t from = client.records.size();
        QMPlayerPlayRequest play{};
        play.cueEnd = -1;
        client.sendRecord(QMPR_Play, play);
        const int error = client.waitFor(QMPN_Error, from);
        ASSERT_GE(error, 0);
        const auto record = client.records[size_t(error)].as<QMPN_Error_Data>();
        EXPECT_EQ(record.requestId, QMPR_Play);
        EXPECT_EQ(std::string(record.message), "The audio device failed during playback");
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

// The null device's recording of a real session against the render
// service's file of the same session, which has the chain's latency removed: after the ring's
// silent start and that latency they agree sample for sample, except where
// the player takes a segment's responses a block or two later than the
// renderer does (its design is updated on a thread of its own).
TEST(PlayerServiceRecording, TheDeviceHearsWhatARenderWrites)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::TempFolder folder("qmplayer");
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(folder.dir(), session));
    const std::string qmir = folder.path("session.qmir");
    {
        qmsprocessor::Ref<QMaFilterRealisationFile> file(
            new QMaFilterRealisationFile(session.realisationFile.c_str()));
        qmsprocessor::Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
        design->synchronise(file.get(), nullptr, 0, true);
    }

    // The chain's block and latency.
    int block = 0;
    int delay = 0;
    {
        QMsWaveStreamProcessor stream;
        ASSERT_TRUE(stream.open(session.audio.c_str(), qmir.c_str(), nullptr, -1, -1));
        block = stream.blockLength();
        delay = stream.processor()->delayLength();
    }
    // The render service renders the same file through the same design with
    // the same switches, as the engine asks it to.
    const std::string rendered = folder.path("rendered.wav");
    {
        Program renderer(qmservice::stagedProgram("QMRender"));
        ASSERT_TRUE(renderer.started());
        Client client;
        ASSERT_TRUE(client.connectTo(renderer.port));
        QMRenderRequest request{};
        QmsCopyText(request.sourcePath, session.audio.c_str());
        QmsCopyText(request.designPath, qmir.c_str());
        QmsCopyText(request.destinationPath, rendered.c_str());
        request.format = -1;
        request.eq = 1;
        request.air = 1;
        request.bitDepth = -1;
        client.sendRecord(QMRR_Render, request);
        const int end = client.waitFor(QmsJobEnd);
        ASSERT_GE(end, 0);
        ASSERT_EQ(client.records[size_t(end)].as<QMRenderJobEndData>().success, 1);
    }
    const qmsprocessor::Sound render = qmsprocessor::readSound(rendered);
    ASSERT_TRUE(render.ok);

    qmtest::NullRecording recording;
    {
        Program program(kProgram);
        ASSERT_TRUE(program.started());
        Client client;
        ASSERT_TRUE(client.connectTo(program.port));
        QMPlayerOpenSessionRequest open{};
        QmsCopyText(open.audioPath, session.audio.c_str());
        QmsCopyText(open.designPath, qmir.c_str());
        client.sendRecord(QMPR_Open_Session, open);
        const int opened = client.waitFor(QMPN_Open_Session);
        ASSERT_GE(opened, 0);
        ASSERT_EQ(client.records[size_t(opened)].as<QMPN_Open_Session_Data>().ok, 1);
        QMPlayerSelectDriverRequest select{};
        QmsCopyText(select.device, "null");
        select.count = 2;
        select.channels[1] = 1;
        client.sendRecord(QMPR_Select_Driver, select);
        QMPlayerPlayRequest play{};
        play.settings.eq = 1;
        play.settings.air = 1;
        play.cueEnd = -1;
        client.sendRecord(QMPR_Play, play);
        int statuses = 0;
        bool ended = false;
        ASSERT_TRUE(client.waitUntil([&] {
            for (; size_t(statuses) < client.records.size(); ++statuses) {
                const Record& r = client.records[size_t(statuses)];
                ended = ended || (r.id == QMPN_Status && r.as<QMPN_Status_Data>().code == QMPS_Ended);
                if (r.id == QMPN_Status && statuses % 10 == 9) {
                    const QmsIntRecord ten{10};
                    client.sendRecord(QMPR_Acknowledge_Status, ten);
                }
            }
            return ended;
        }));
    }
    const qmtest::RecordedSound heard = qmtest::readRecording(recording.path());
    ASSERT_TRUE(heard.ok);
    ASSERT_EQ(heard.channels, 2);
    ASSERT_EQ(heard.rate, render.rate);

    // The ring starts with its silent buffers (all but one of a ring that
    // covers two device cycles, at least three); the first block follows.
    const int ring = std::max(2 * int(OsxAudioFramesPerCycle) / block + 1, 3);
    const std::size_t ringStart = std::size_t(ring - 1) * std::size_t(block);
    const std::size_t wholeBlocks = render.frames() / std::size_t(block);
    for (std::size_t i = 0; i < ringStart + std::size_t(delay) && i < heard.frames(); ++i)
        ASSERT_EQ(heard.samples[2 * i], 0.0f) << "frame " << i;
    // Played block k holds output frames k * block onwards; output frame o
    // is rendered frame o - delay (silence before the chain's latency). The
    // player plays the whole blocks and the one flushed block after them. A
    // loaded machine may leave the device a cycle with nothing queued: the
    // device then plays silence from the end of a ring buffer to the end of
    // its cycle, and perhaps whole cycles more, and the audio goes on after
    // it. Such silence is stepped over (and counted) at block starts.
    const std::size_t cycle = OsxAudioFramesPerCycle;
    const std::size_t frames = std::size_t(block);
    const auto heardZero = [&](std::size_t f) { return heard.samples[2 * f] == 0.0f && heard.samples[2 * f + 1] == 0.0f; };
    // Rendered sample of output frame o, channel c; false past the render.
    const auto expected = [&](std::size_t o, int c, float& value) {
        if (o < std::size_t(delay)) {
            value = 0.0f;
            return true;
        }
        if (o - std::size_t(delay) >= render.frames())
            return false;
        value = float(render.channels[std::size_t(c)][o - std::size_t(delay)]);
        return true;
    };
    // The player takes the second segment's responses from its update
    // thread, some blocks after the renderer, which reads them at the
    // boundary block itself: the two may differ from the boundary block until
    // the player has switched too, and agree everywhere else.
    const int boundary = qmasession::SessionSettings().splits.front();
    std::vector<int> differing;
    double largest = 0.0;
    int gaps = 0;
    std::size_t at = ringStart;
    for (std::size_t k = 0; k <= wholeBlocks; ++k) {
        std::size_t leading = 0;
        float value = 0.0f;
        for (float other = 0.0f; leading < frames && expected(k * frames + leading, 0, value) &&
                                 expected(k * frames + leading, 1, other) && value == 0.0f && other == 0.0f;)
            ++leading;
        std::size_t zeros = 0;
        while (at + zeros < heard.frames() && heardZero(at + zeros) && zeros < 64 * cycle)
            ++zeros;
        std::size_t gap = 0;
        for (std::size_t candidate = (cycle - at % cycle) % cycle; candidate + leading <= zeros; candidate += cycle)
            gap = candidate;
        if (gap > 0) {
            ++gaps;
            at += gap;
        }
        ASSERT_LE(at + frames, heard.frames()) << "the recording ends in block " << k;
        for (std::size_t j = 0; j < frames; ++j)
            for (int c = 0; c < 2; ++c) {
                if (!expected(k * frames + j, c, value))
                    continue;
                const double difference = std::fabs(double(heard.samples[2 * (at + j) + std::size_t(c)]) - value);
                largest = std::max(largest, difference);
                if (difference > 1e-6 && (differing.empty() || differing.back() != int(k)))
                    differing.push_back(int(k));
            }
        at += frames;
    }
    ::testing::Test::RecordProperty("device_cycles_without_audio", gaps);
    std::string blocks;
    for (int b : differing)
        blocks += " " + std::to_string(b);
    const bool oneRunFromTheBoundary =
        differing.empty() ||
        (differing.front() >= boundary && differing.back() - differing.front() + 1 == int(differing.size()));
    EXPECT_TRUE(oneRunFromTheBoundary) << "differing blocks:" << blocks << "; largest " << largest << "; gaps "
                                       << gaps;
}

} // namespace
