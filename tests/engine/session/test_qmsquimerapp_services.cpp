// The session engine with the real QMUtil, QMPlayer and QMRender: a player
// session opened from a WAV file and its ".qmfr" is realised, opened in the
// player with its step count, and rendered to a file of the source's length.
// Skipped while the programs are not staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "qmasession_fixture.h"
#include "qmsfakeservices.h"
#include "qmsoundfile.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"

namespace {

bool staged(const char* program)
{
    return std::filesystem::exists(std::string(QM_STAGE_DIR) + "/bin/" + program);
}

struct Observed {
    std::vector<std::pair<int32_t, int32_t>> messages; // kind, id
    QMPN_Open_Session_Data opened{};
    QMPN_Error_Data error{};
};

bool observe(void* user, QMsQuimerAppMsg* message)
{
    auto* observed = static_cast<Observed*>(user);
    int32_t id = 0;
    if (message->kind == QMsQuimerAppMsg::PlayerNotification
        || message->kind == QMsQuimerAppMsg::UtilitiesNotification) {
        auto* data = static_cast<QMsQuimerAppServiceMsg*>(message->data);
        id = data->id;
        if (id == QMPN_Open_Session)
            std::memcpy(&observed->opened, data->payload, sizeof observed->opened);
        else if (id == QMPN_Error && message->kind == QMsQuimerAppMsg::PlayerNotification)
            std::memcpy(&observed->error, data->payload, sizeof observed->error);
    } else if (message->kind == QMsQuimerAppMsg::RenderNotification) {
        id = static_cast<QMsQuimerAppJobMsg*>(message->data)->id;
    }
    observed->messages.push_back({message->kind, id});
    return false;
}

// A library folder in work that links the staged programs and module, as
// the engine finds them; the module is loaded. Answers the folder's path.
std::string stageLibrary(const qmtest::TempFolder& work)
{
    const std::string library = work.path("lib") + "/";
    std::filesystem::create_directories(library);
    for (const char* program : {"QMUtil", "QMPlayer", "QMRender"})
        std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/bin/" + program, library + program);
    std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0",
                                    library + "libqmdsp.so.0");
    QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
    return library;
}

// An analysed session and an engine in player mode on the staged programs,
// whose messages are observed.
class QMsQuimerAppServices : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"QMUtil", "QMPlayer", "QMRender"})
            if (!staged(program))
                GTEST_SKIP() << program << " is not staged";
        const std::string library = stageLibrary(work_);
        ASSERT_TRUE(qmasession::createSession(work_.dir(), session_));
        engine_ = new QMsQuimerApp(library.c_str(), true);
        observer_.link(&engine_->MessageCallbacks);
    }
    void TearDown() override
    {
        if (engine_)
            engine_->removeReference();
    }

    // Index of the first message of that kind and id; -1 when none came.
    int indexOf(int32_t kind, int32_t id) const
    {
        for (std::size_t i = 0; i < observed_.messages.size(); ++i)
            if (observed_.messages[i] == std::pair<int32_t, int32_t>(kind, id))
                return int(i);
        return -1;
    }
    bool seen(int32_t kind, int32_t id) const { return indexOf(kind, id) >= 0; }
    bool pumpUntil(const std::function<bool()>& done)
    {
        return qmsfake::waitUntil(done, [&] { engine_->backgroundTask(); });
    }

    qmtest::TempFolder work_{"qmsroad"};
    qmasession::Session session_;
    Observed observed_;
    QMsQuimerAppMsgCallbackInstance observer_{&observe, &observed_};
    QMsQuimerApp* engine_ = nullptr;
};

} // namespace

TEST_F(QMsQuimerAppServices, PlayerSessionIsRealisedOpenedAndRendered)
{
    ASSERT_TRUE(engine_->openPlayer(session_.audio.c_str(), session_.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return seen(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session); }));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::FilterUpdateEnd, 0));
    EXPECT_EQ(observed_.opened.ok, 1);
    EXPECT_EQ(observed_.opened.numberOfTimeSteps, session_.timeSteps);
    EXPECT_TRUE(std::filesystem::exists(engine_->ProcessDesignFile.c_str()));

    const std::string output = work_.path("rendered.wav");
    engine_->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(pumpUntil([&] {
        return seen(QMsQuimerAppMsg::RenderNotification, QmsJobEnd)
            || seen(QMsQuimerAppMsg::RenderNotification, QmsJobFailed);
    }));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobNewJob));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobProgress));
    ASSERT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobEnd));
    EXPECT_EQ(qmtest::soundFileFrames(output), qmtest::soundFileFrames(session_.audio));
}

// A ".qmfr" made for a 3 s file opened with a 45 s file of the same format:
// the player refuses the open, and the reason reaches the engine's observers
// (the windows) before the failed answer.
TEST_F(QMsQuimerAppServices, ARealisationOfAnotherFileIsRefusedWithItsReason)
{
    const std::string longer = work_.path("longer.wav");
    qmasession::BurstSignal bursts;
    bursts.frames = 15 * qmtest::soundFileFrames(session_.audio);
    ASSERT_TRUE(qmasession::writeBursts(longer, bursts));

    ASSERT_TRUE(engine_->openPlayer(longer.c_str(), session_.realisationFile.c_str(), 0));
    const int32_t player = QMsQuimerAppMsg::PlayerNotification;
    ASSERT_TRUE(pumpUntil([&] { return seen(player, QMPN_Open_Session); }));
    EXPECT_EQ(observed_.opened.ok, 0);
    ASSERT_TRUE(seen(player, QMPN_Error));
    EXPECT_LT(indexOf(player, QMPN_Error), indexOf(player, QMPN_Open_Session));
    EXPECT_EQ(observed_.error.requestId, QMPR_Open_Session);
    EXPECT_STREQ(observed_.error.message,
                 "The filter realisation is shorter than the audio file: it was made for another file.");
}
