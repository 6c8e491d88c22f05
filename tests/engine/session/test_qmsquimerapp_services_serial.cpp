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
#include "qmsprotocol.h"
#include "qmsquimerapp.h"
#include "qmsstagedprograms.h"

namespace {

// What the observer callback saw, in arrival order; open-session payload copied out so it stays
// readable after the callback returns.
struct Observed {
    std::vector<std::pair<int32_t, int32_t>> messages; // kind, id
    QMPN_Open_Session_Data opened{};
};

bool observe(void* user, QMsQuimerAppMsg* message)
{
    auto* observed = static_cast<Observed*>(user);
    int32_t id = 0;
    // Player and utilities notifications share one message layout; any other kind is stored with
    // id 0, which is why FilterUpdateEnd is checked below as (kind, 0).
    if (message->kind == QMsQuimerAppMsg::PlayerNotification
        || message->kind == QMsQuimerAppMsg::UtilitiesNotification) {
        auto* data = static_cast<QMsQuimerAppServiceMsg*>(message->data);
        id = data->id;
        // Only the open-session record is kept; a later open overwrites an earlier one, so the
        // checks read the last answer.
        if (id == QMPN_Open_Session)
            std::memcpy(&observed->opened, data->payload, sizeof observed->opened);
    } else if (message->kind == QMsQuimerAppMsg::RenderNotification) {
        // Render notifications use the job layout, so the id is read from a different struct than
        // the service ones.
        id = static_cast<QMsQuimerAppJobMsg*>(message->data)->id;
    }
    observed->messages.push_back({message->kind, id});
    return false;
}

} // namespace

TEST(QMsQuimerAppServices, PlayerSessionIsRealisedOpenedAndRendered)
{
    // Each of the three programs must be staged, or the whole test is skipped rather than failed.
    for (const char* program : {"QMUtil", "QMPlayer", "QMRender"})
        if (!qmstaged::staged(program))
            GTEST_SKIP() << program << " is not staged";

    qmtest::TempFolder work("qmsroad");
    const std::string library = qmstaged::libraryFolder(work, {"QMUtil", "QMPlayer", "QMRender"});
    QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(work.dir(), session));

    Observed observed;
    QMsQuimerAppMsgCallbackInstance observer(&observe, &observed);
    auto* engine = new QMsQuimerApp(library.c_str(), true);
    // Linked before any request is made, so the notifications of the first open are not missed.
    observer.link(&engine->MessageCallbacks);
    // Scans every message seen so far; any earlier match counts, not only the newest.
    auto seen = [&](int32_t kind, int32_t id) {
        for (const auto& message : observed.messages)
            if (message.first == kind && message.second == id)
                return true;
        return false;
    };
    auto pumpUntil = [&](const std::function<bool()>& done) {
        // Each wait step runs the engine's poll, which is what delivers notifications to observe.
        return qmsfake::waitUntil(done, [&] { engine->backgroundTask(); });
    };

    ASSERT_TRUE(engine->openPlayer(session.audio.c_str(), session.realisationFile.c_str(), 0));
    ASSERT_TRUE(pumpUntil([&] { return seen(QMsQuimerAppMsg::PlayerNotification, QMPN_Open_Session); }));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::FilterUpdateEnd, 0));
    EXPECT_EQ(observed.opened.ok, 1);
    EXPECT_EQ(observed.opened.numberOfTimeSteps, session.timeSteps);
    // The realisation must have written the design file the player opened.
    EXPECT_TRUE(std::filesystem::exists(engine->ProcessDesignFile.c_str()));

    const std::string output = work.path("rendered.wav");
    engine->render(output.c_str(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_TRUE(pumpUntil([&] {
        return seen(QMsQuimerAppMsg::RenderNotification, QmsJobEnd)
            || seen(QMsQuimerAppMsg::RenderNotification, QmsJobFailed);
    }));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobNewJob));
    EXPECT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobProgress));
    ASSERT_TRUE(seen(QMsQuimerAppMsg::RenderNotification, QmsJobEnd));
    // The rendered file must have exactly as many frames as the source audio.
    EXPECT_EQ(qmstaged::framesOf(output), qmstaged::framesOf(session.audio));
    engine->removeReference();
}
