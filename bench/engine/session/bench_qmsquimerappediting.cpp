// Time of the engine's split and merge on a session whose tree holds 200
// nodes: a split of the last node and the merge that undoes it, each with
// the engine's selection and complex-selection bookkeeping. The edits run
// inside one update bracket, so that the realisation they queue (a copy of
// the realisation file, measured elsewhere) stays out of the figure. The
// engine runs in full mode against the tests' fake service program.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "qmadocument.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmsfakeservices.h"
#include "qmsquimerapp.h"

#ifdef QM_FAKE_SERVICE
namespace {

constexpr int Nodes = 200;

struct TreeSession {
    explicit TreeSession(benchmark::State& state)
    {
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        qmasession::SessionSettings settings;
        // 12 s at 44100 Hz is 258 time steps: room for 199 splits one step
        // apart under the root.
        settings.audio.frames = 12 * settings.audio.rate;
        settings.splits.clear();
        for (int step = 1; step < Nodes; ++step)
            settings.splits.push_back(step);
        ready = qmasession::createSession(work.dir(), session, settings);
        if (!ready)
            state.SkipWithError("no session");
        step = session.timeSteps - 20;
    }
    qmtest::TempFolder work{"qmsbenchedit"};
    qmasession::Session session;
    bool ready = false;
    int step = 0;
};

// The engine's split and merge: the tree's work and the engine's bookkeeping.
void BM_EngineSplitAndMerge(benchmark::State& state)
{
    TreeSession tree(state);
    if (!tree.ready)
        return;
    qmsfake::Folder fakes;
    auto* engine = new QMsQuimerApp(fakes.path.c_str(), false);
    if (!engine->open(tree.session.audio.c_str(), tree.session.filterFile.c_str(), -1)) {
        engine->removeReference();
        state.SkipWithError("the session does not open");
        return;
    }
    engine->selectedTimeStep(tree.step);
    engine->beginUpdate();
    for (auto _ : state) {
        if (!engine->splitAtTime(tree.step) || !engine->mergeAtTime(tree.step)) {
            state.SkipWithError("split or merge refused");
            break;
        }
    }
    engine->endUpdate();
    state.counters["nodes"] = static_cast<double>(engine->SessionAnalysis->tree()->subAnalyses().size());
    engine->removeReference();
}
BENCHMARK(BM_EngineSplitAndMerge)->Unit(benchmark::kMillisecond);

// The same pair on the document alone: the tree's share of the figure above.
void BM_TreeSplitAndMerge(benchmark::State& state)
{
    TreeSession tree(state);
    if (!tree.ready)
        return;
    QMaAnalysisFile* document = tree.session.document.get();
    for (auto _ : state) {
        void* removed[2] = {};
        int count = 0;
        if (!document->splitAtTime(tree.step, removed, &count)
            || !document->mergeAtTime(tree.step, removed, &count)) {
            state.SkipWithError("split or merge refused");
            break;
        }
    }
}
BENCHMARK(BM_TreeSplitAndMerge)->Unit(benchmark::kMillisecond);

} // namespace
#endif
