// The full-mode session engine with the real QMAnalyser (the other programs
// are fakes): opening an audio file that has no analysis asks the open
// analysis service for one, its progress comes back as analysis messages of
// the session, and once it has ended the session opens and can be edited.
// A batch request reports as mode 2. Skipped while QMAnalyser is not staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmsfakeservices.h"
#include "qmsprotocol.h"
#include "qmsquimerapp.h"

namespace {

struct Analysed {
    int32_t mode;
    int32_t id;
};

bool observe(void* user, QMsQuimerAppMsg* message)
{
    if (message->kind == QMsQuimerAppMsg::AnalysisNotification) {
        auto* data = static_cast<QMsQuimerAppAnalysisMsg*>(message->data);
        static_cast<std::vector<Analysed>*>(user)->push_back({data->mode, data->id});
    }
    return false;
}

bool ended(const std::vector<Analysed>& seen, int32_t mode)
{
    for (const Analysed& message : seen)
        if (message.mode == mode && (message.id == QmsJobEnd || message.id == QmsJobFailed))
            return true;
    return false;
}

} // namespace

TEST(QMsQuimerAppAnalysis, UnanalysedSessionIsAnalysedThroughTheServiceThenOpensAndEdits)
{
    const std::string analyser = std::string(QM_STAGE_DIR) + "/bin/QMAnalyser";
    if (!std::filesystem::exists(analyser))
        GTEST_SKIP() << "QMAnalyser is not staged";

    qmsfake::Folder fakes;
    std::filesystem::remove(fakes.path + "QMAnalyser");
    std::filesystem::create_symlink(analyser, fakes.path + "QMAnalyser");
    QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
    qmtest::TempFolder work("qmsanalyse");
    const std::string audio = work.dir() + "/fresh.wav";
    const std::string batch = work.dir() + "/batch.wav";
    qmasession::BurstSignal signal;
    signal.frames = 2 * signal.rate;
    ASSERT_TRUE(qmasession::writeBursts(audio, signal));
    ASSERT_TRUE(qmasession::writeBursts(batch, signal));

    std::vector<Analysed> seen;
    QMsQuimerAppMsgCallbackInstance observer(&observe, &seen);
    auto* engine = new QMsQuimerApp(fakes.path.c_str(), false);
    observer.link(&engine->MessageCallbacks);
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        return qmsfake::waitUntil(done, [&] { engine->backgroundTask(); });
    };

    EXPECT_FALSE(engine->open(audio.c_str(), nullptr, -1));
    EXPECT_FALSE(engine->SessionOpen);
    ASSERT_TRUE(pumpUntil([&] { return ended(seen, 0); }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().id, QmsJobNewJob);
    for (const Analysed& message : seen)
        EXPECT_EQ(message.mode, 0);

    ASSERT_TRUE(engine->open(audio.c_str(), nullptr, -1));
    EXPECT_TRUE(engine->playableSession());
    EXPECT_TRUE(engine->splitAtTime(10));
    EXPECT_EQ(engine->selectedTimeStep(15), engine->SessionAnalysis->tree()->subAnalyses().at(1));

    EXPECT_TRUE(engine->analyze(batch.c_str()));
    ASSERT_TRUE(pumpUntil([&] { return ended(seen, 2); }));
    EXPECT_FALSE(ended(seen, 1));
    engine->removeReference();
}
