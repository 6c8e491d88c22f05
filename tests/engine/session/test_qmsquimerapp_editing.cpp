// The full-mode session engine (fake service programs) on an analysed
// session: opening it, the selection and target, split and merge with their
// messages, EQ sections and automatic designs, complex selections, the
// realisation that ends every edit (one for an update bracket), undo replay,
// the time text and the session dump.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coiofaults.h"
#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmaframework.h"
#include "qmanotes.h"
#include "qmarecords.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmatimeselection.h"
#include "qmsfakeservices.h"
#include "qmsquimerapp.h"
#include "qmtestlock.h"

namespace {

// Lets the unique_ptr end the engine through removeReference, as the other engine tests do by
// hand, instead of deleting it.
struct EngineDeleter {
    void operator()(QMsQuimerApp* app) const { app->removeReference(); }
};
using Engine = std::unique_ptr<QMsQuimerApp, EngineDeleter>;

// Doubles the magnitude below 1 kHz and stops everything from 1 kHz on.
class StepSection : public QMaGenericFilterSection {
public:
    // Below 1 kHz it answers 2 (about +6.02 dB, as 20·log10 2) and from 1 kHz on it answers 0.
    // With invert the 2 becomes 0.5, while 0 stays 0 because only a positive magnitude is
    // inverted, so no division by zero can happen.
    double magnitude(double frequency, bool invert) const override
    {
        const double m = frequency < 1000.0 ? 2.0 : 0.0;
        return invert && m > 0.0 ? 1.0 / m : m;
    }
};

// Reads the dB level of each band of the named spectrum record, in band order, and stops at the
// first band that band_dB refuses; the band frequency is read and dropped. An unknown name gives a
// null record and so an empty vector, which the tests use to tell that nothing was found.
std::vector<double> bandLevels(const QMaAverageSpectrum* curve, const char* name)
{
    std::vector<double> levels;
    const QMaSpectrumRecord* record = curve->spectrumRecord(curve->SpectrumBuffers, name, false);
    double frequency = 0.0;
    double level = 0.0;
    for (int band = 0; record && record->band_dB(band, frequency, level); ++band)
        levels.push_back(level);
    return levels;
}

// Each test gets its own temporary folder holding a created session, a folder of fake service
// programs and an engine on them. An observer records the engine's messages into the vectors
// below.
class QMsQuimerAppEditingTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp early, and gtest then skips the test body. The module is
    // loaded before the engine that uses it is built, and the observer is linked before isValid,
    // so every message sent from then on is recorded.
    void SetUp() override
    {
        QMsQuimerApp::loadModule(QM_STAGE_DIR "/lib/");
        ASSERT_TRUE(qmasession::createSession(folder.dir(), session));
        engine.reset(new QMsQuimerApp(fakes.path.c_str(), false));
        observer.link(&engine->MessageCallbacks);
        ASSERT_TRUE(engine->isValid());
    }
    // The null check covers a SetUp that failed before the engine was made. Otherwise the queued
    // jobs and their copies are dropped before the unique_ptr releases the engine.
    void TearDown() override
    {
        if (engine)
            dropJobs();
    }

    bool openSession() { return engine->open(session.audio.c_str(), session.filterFile.c_str(), -1); }
    QMaSubAnalysis* root() const { return engine->SessionAnalysis->tree(); }
    // at() throws on an index past the children, so a tree with fewer nodes than a test expects
    // fails that test instead of reading out of range.
    QMaSubAnalysis* child(size_t i) const { return root()->subAnalyses().at(i); }
    // Forgets the queued jobs (and their temporary copies) unsent.
    void dropJobs()
    {
        // Tests call this right before the step whose realisations they count, so a count of one
        // means that step alone queued one realisation.
        for (QMsQuimerRealiseIR_Job& job : engine->RealiseIR_Jobs)
            job.deleteCopy();
        engine->RealiseIR_Jobs.clear();
    }
    // Counts the observed messages of that kind. For example, {SelectedAnalysisReset,
    // ComplexSelectionReleased, SelectedAnalysisReset} gives 2 for SelectedAnalysisReset.
    int kinds(int32_t kind) const
    {
        int n = 0;
        for (int32_t seen : messages)
            n += seen == kind;
        return n;
    }
    // Static, so it fits the callback's plain function form; the user pointer is the fixture, set
    // by the observer's initialiser. It records every message kind in arrival order, along with
    // the before flag of each undo replay and the text of each write failure, and it answers false
    // each time.
    static bool observe(void* user, QMsQuimerAppMsg* message)
    {
        auto* self = static_cast<QMsQuimerAppEditingTest*>(user);
        self->messages.push_back(message->kind);
        if (message->kind == QMsQuimerAppMsg::UndoRedoReplay)
            self->replayBefore.push_back(static_cast<QMsQuimerAppUndoRedoMsg*>(message->data)->before);
        if (message->kind == QMsQuimerAppMsg::WriteFailed)
            self->failures.push_back(static_cast<QMsQuimerAppWriteFailedMsg*>(message->data)->text);
        return false;
    }

    qmtest::TempFolder folder{"qmsedit"};
    qmasession::Session session;
    qmsfake::Folder fakes;
    // Declared after folder, session and fakes. Because members are destroyed in reverse order,
    // the engine is released before the files and programs it uses are removed.
    Engine engine;
    std::vector<int32_t> messages;
    std::vector<bool> replayBefore;
    std::vector<std::string> failures;
    // Built with this as its user pointer, so observe can reach the fixture's vectors; as the last
    // member, it is destroyed first.
    QMsQuimerAppMsgCallbackInstance observer{&QMsQuimerAppEditingTest::observe, this};
};

} // namespace

TEST_F(QMsQuimerAppEditingTest, OpensAnalysedSessionWithRootSelectedAndQueuesItsRealisation)
{
    ASSERT_TRUE(openSession());
    EXPECT_TRUE(engine->SessionOpen);
    EXPECT_TRUE(engine->playableSession());
    EXPECT_EQ(engine->SelectedAnalysis, root());
    EXPECT_EQ(engine->Settings.SubAnalysis, root());
    EXPECT_EQ(engine->Settings.TimeSelection, root()->timeSelection());
    EXPECT_TRUE(engine->Settings.isRootSelected());
    EXPECT_EQ(engine->TargetAnalysis, nullptr);
    // Opening queues exactly one realisation, in session mode and on the session's own audio.
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Mode, UpdateIR_Session);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Audio, session.audio.c_str());

    // The fixture split the session at step 20.
    EXPECT_EQ(engine->selectedTimeStep(30), child(1));
    EXPECT_EQ(engine->Settings.SubAnalysis, child(1));
    EXPECT_FALSE(engine->Settings.isRootSelected());
    // Step 5 falls before the split at 20, so the target is the first child, and the step is kept.
    EXPECT_EQ(engine->selectTargetAnalysis(5), child(0));
    EXPECT_EQ(engine->TargetTimeStep, 5);
    EXPECT_EQ(engine->findAnalysis(child(0)->Id), child(0));
    // -1 clears both the target and its step; for the selection, -1 picks the root.
    EXPECT_EQ(engine->selectTargetAnalysis(-1), nullptr);
    EXPECT_EQ(engine->TargetTimeStep, -1);
    EXPECT_EQ(engine->selectedTimeStep(-1), root());

    // The selection's total air is its own share plus its ancestors'.
    engine->selectedTimeStep(30);
    // With the fixture's values, the second child's air comes to 0.5 and the root's to 0.
    EXPECT_NEAR(engine->air(), 0.5, 1e-12);
    engine->selectedTimeStep(-1);
    EXPECT_NEAR(engine->air(), 0.0, 1e-12);
}

TEST_F(QMsQuimerAppEditingTest, OpeningSessionWhileReferenceIsOpenRequeuesTheReferenceAfterIt)
{
    // The reference is opened first and its queued job dropped. The two jobs counted after the
    // session opens are therefore the session's job and the reference's re-queued job, in that
    // order.
    ASSERT_TRUE(engine->openReference(session.audio.c_str(), session.filterFile.c_str(), 3));
    dropJobs();
    ASSERT_TRUE(openSession());
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 2u);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Mode, UpdateIR_Session);
    EXPECT_EQ(engine->RealiseIR_Jobs.back().Mode, UpdateIR_Reference);
    EXPECT_TRUE(engine->playableReference());
}

TEST_F(QMsQuimerAppEditingTest, WithoutSessionEveryOperationRefuses)
{
    // A file that is not audio has no analysis and cannot be analysed.
    const std::string text = folder.dir() + "/notes.txt";
    std::ofstream(text) << "not audio";
    EXPECT_FALSE(engine->open(text.c_str(), nullptr, -1));
    EXPECT_FALSE(engine->SessionOpen);
    EXPECT_FALSE(engine->open(nullptr, nullptr, -1));

    // With no session, each call below answers its refusal value (null, false or -1), and none of
    // them queues a realisation.
    EXPECT_EQ(engine->selectedTimeStep(3), nullptr);
    EXPECT_EQ(engine->selectTargetAnalysis(3), nullptr);
    EXPECT_FALSE(engine->splitAtTime(10));
    EXPECT_FALSE(engine->mergeAtTime(10));
    EXPECT_EQ(engine->createComplexSelection("mid", 200.0, 1200.0, -20.0, -20.0), -1);
    EXPECT_FALSE(engine->removeComplexSelection(1, "mid"));
    QMsDynamicRangeControlPt point;
    EXPECT_FALSE(engine->addDynamicRangeControlPoint(point, -20.0, -20.0, 0.0));
    EXPECT_FALSE(engine->air(0.3));
    EXPECT_FALSE(engine->Settings.filterOn(false));
    // sensMatch answers nothing, so the empty job list below is the only sign that it did nothing.
    engine->sensMatch("mid", 100.0, 5000.0, 0.3, 1.0, true);
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());

    string_ext<char> text2;
    int m = 0, s = 0, h = 0;
    // The text is filled first to show that the call clears it. With no session the call still
    // answers true, with minutes set to -1 and an empty text.
    text2 = "old";
    EXPECT_TRUE(engine->time(text2, 10, m, s, h, nullptr, nullptr));
    EXPECT_EQ(m, -1);
    EXPECT_TRUE(text2.empty());
}

TEST_F(QMsQuimerAppEditingTest, MergeAndSplitResetSelectionTargetAndComplexSelection)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    engine->selectTargetAnalysis(5);

    // The merge takes out both children: the selection falls back to the
    // root before the target is cleared.
    ASSERT_TRUE(engine->mergeAtTime(20));
    const std::vector<int32_t> resets{QMsQuimerAppMsg::SelectedAnalysisReset,
                                      QMsQuimerAppMsg::TargetAnalysisReset};
    EXPECT_EQ(messages, resets);
    EXPECT_EQ(engine->SelectedAnalysis, root());
    EXPECT_EQ(engine->SelectedTimeStep, -1);
    EXPECT_EQ(engine->TargetAnalysis, nullptr);
    EXPECT_TRUE(root()->subAnalyses().empty());

    // A split of a node whose complex selection is borrowed releases it.
    ASSERT_TRUE(engine->splitAtTime(20));
    engine->selectedTimeStep(30);
    // Made while step 30 is selected, so it belongs to the second child, which the split at 40
    // below replaces.
    const int id = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    ASSERT_GE(id, 0);
    engine->selectComplexSelection("mid", id);
    ASSERT_NE(engine->selectedComplexTimeSelection("mid"), nullptr);
    ASSERT_NE(engine->ComplexSelection, nullptr);
    messages.clear();
    dropJobs();
    // Step 40 lies inside the second child. The split sends one selection reset and one release of
    // the borrowed complex selection, and it queues one realisation.
    ASSERT_TRUE(engine->splitAtTime(40));
    EXPECT_EQ(engine->ComplexSelection, nullptr);
    EXPECT_EQ(kinds(QMsQuimerAppMsg::SelectedAnalysisReset), 1);
    EXPECT_EQ(kinds(QMsQuimerAppMsg::ComplexSelectionReleased), 1);
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);

    // A refused split still re-realises and reports false.
    dropJobs();
    // Step 40 is now a split, so a second split there is refused, yet a realisation is still
    // queued.
    EXPECT_FALSE(engine->splitAtTime(40));
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    // The split at 40 moves to 45; no split sits at 41, so moving from there is refused.
    EXPECT_TRUE(engine->splitMove(40, 45));
    EXPECT_FALSE(engine->splitMove(41, 45));
}

TEST_F(QMsQuimerAppEditingTest, SplitThenUndoWithComplexSelectionPresentRestoresTheTree)
{
    ASSERT_TRUE(openSession());
    // The undo store opens on the session's filter file and uses the test folder.
    ASSERT_TRUE(engine->UndoRedo.open(session.filterFile.c_str(), folder.dir().c_str()));
    engine->selectedTimeStep(30);
    const int id = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    engine->selectComplexSelection("mid", id);
    ASSERT_NE(engine->selectedComplexTimeSelection("mid"), nullptr);

    QMsUndoRedoState state;
    state.selectedTimeStep = 30;
    int64_t block = 0;
    // The record brackets the split: beginAddUndo keeps the tree with step 30 selected, and
    // endAddUndo keeps the tree after the split, which has three children.
    ASSERT_TRUE(engine->UndoRedo.beginAddUndo(root(), state, "Split", block));
    ASSERT_TRUE(engine->splitAtTime(40));
    ASSERT_TRUE(engine->UndoRedo.endAddUndo(root(), state, block, false));
    ASSERT_EQ(root()->subAnalyses().size(), 3u);

    // Borrow a complex selection of the new tree; the replay replaces every
    // node and must not leave it dangling.
    engine->selectedTimeStep(45);
    const int later = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    engine->selectComplexSelection("mid", later);
    ASSERT_NE(engine->selectedComplexTimeSelection("mid"), nullptr);
    messages.clear();
    dropJobs();
    // After the undo, the borrowed pointer is null, two children are back, and step 30 is selected
    // in a node that findAnalysis finds in the restored tree. Only one realisation is queued. The
    // replay messages open with before set and close with it clear.
    engine->UndoRedo.undo(nullptr, 0);
    EXPECT_EQ(engine->ComplexSelection, nullptr);
    EXPECT_EQ(root()->subAnalyses().size(), 2u);
    // The recorded step is selected again in the restored tree.
    ASSERT_NE(engine->SelectedAnalysis, nullptr);
    EXPECT_EQ(engine->SelectedTimeStep, 30);
    EXPECT_EQ(engine->findAnalysis(engine->SelectedAnalysis->Id), engine->SelectedAnalysis);
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    ASSERT_GE(replayBefore.size(), 2u);
    EXPECT_TRUE(replayBefore.front());
    EXPECT_FALSE(replayBefore.back());
}

TEST_F(QMsQuimerAppEditingTest, AdjustFilterAppliesSectionMagnitudeInDecibels)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    const QMaAverageSpectrum* curve = engine->SelectedAnalysis->timeSelection()->filter();
    const std::vector<double> before = bandLevels(curve, "mid");
    ASSERT_FALSE(before.empty());
    // The band centres are read to tell which bands lie below 1 kHz.
    const double* centres = engine->SelectedAnalysis->analysisFramework()->bandCentres();
    ASSERT_NE(centres, nullptr);

    StepSection section;
    dropJobs();
    engine->adjustFilter("mid", &section, false, false);
    const std::vector<double> after = bandLevels(curve, "mid");
    ASSERT_EQ(after.size(), before.size());
    for (size_t band = 0; band < after.size(); ++band) {
        // A band below 1 kHz gains 20·log10(2), about 6.0206 dB. A band from 1 kHz on, whose
        // magnitude is 0, ends exactly 200 dB lower than before.
        const double expected = centres[band] < 1000.0 ? 20.0 * std::log10(2.0) : -200.0;
        EXPECT_NEAR(after[band] - before[band], expected, 1e-9) << "band " << band;
    }
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    // One realisation, in temporary filter mode, is queued, and FilterChangeDepth is back to 0
    // once adjustFilter returns.
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Mode, UpdateIR_TemporaryFilter);
    EXPECT_EQ(engine->SelectedAnalysis->timeSelection()->FilterChangeDepth, 0);

    // An unknown spectrum or a missing section changes nothing.
    engine->adjustFilter("nothing", &section, false, false);
    engine->adjustFilter("mid", nullptr, false, false);
    // Both calls are compared with after, so neither may move any band.
    EXPECT_EQ(bandLevels(curve, "mid"), after);
}

TEST_F(QMsQuimerAppEditingTest, AutomaticDesignsChangeTheCurveAndCloseTheirBracket)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    const QMaTimeSelection* selection = engine->SelectedAnalysis->timeSelection();
    std::vector<double> levels = bandLevels(selection->filter(), "mid");

    struct Design {
        const char* name;
        std::function<void()> run;
        bool changes;
    };
    // The designs run in order on the same curve, and each result is compared with the curve the
    // previous design left. Matching without a target must therefore change nothing, while the
    // same match after choosing step 5 as target must change the curve.
    const std::vector<Design> designs{
        {"smoothing", [&] { engine->sensQ("mid", 100.0, 5000.0, 0.5, 1.0, false, true); }, true},
        {"null", [&] { engine->sensNull("mid", 500.0, 2000.0, 0.5, false); }, true},
        {"match without target", [&] { engine->sensMatch("mid", 100.0, 5000.0, 0.5, 1.0, true); },
         false},
        {"match", [&] {
             engine->selectTargetAnalysis(5);
             engine->sensMatch("mid", 100.0, 5000.0, 0.5, 1.0, true);
         }, true},
    };
    // Jobs are dropped before each design so that its own realisation count is seen: one when the
    // curve changed, none when it did not, and FilterChangeDepth back to 0 either way.
    for (const Design& design : designs) {
        SCOPED_TRACE(design.name);
        dropJobs();
        design.run();
        const std::vector<double> now = bandLevels(selection->filter(), "mid");
        EXPECT_EQ(now != levels, design.changes);
        EXPECT_EQ(engine->RealiseIR_Jobs.size(), design.changes ? 1u : 0u);
        EXPECT_EQ(selection->FilterChangeDepth, 0);
        levels = now;
    }
}

TEST_F(QMsQuimerAppEditingTest, UpdateBracketQueuesOneRealisationForTenEdits)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    dropJobs();
    StepSection section;
    QMsDynamicRangeControlPt point;
    // Two nested brackets hold back realisation. The ten edits below, five per pass, queue
    // nothing, and so does the inner endUpdate; only the outer endUpdate queues a single temporary
    // filter realisation.
    engine->beginUpdate();
    engine->beginUpdate();
    for (int i = 0; i < 2; ++i) {
        engine->adjustFilter("mid", &section, i == 1, false);
        engine->air(0.1 * (i + 1));
        engine->Settings.gain(-1.0 - i);
        engine->Settings.filterOn(i == 1);
        engine->addDynamicRangeControlPoint(point, -30.0 - i, -35.0 - i, 0.0);
    }
    engine->endUpdate();
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
    engine->endUpdate();
    ASSERT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    EXPECT_EQ(engine->RealiseIR_Jobs.front().Mode, UpdateIR_TemporaryFilter);

    // A facade setting that changes nothing queues nothing.
    dropJobs();
    // The loop's last pass set filterOn to true, so setting it again changes nothing and answers
    // false.
    EXPECT_FALSE(engine->Settings.filterOn(true));
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
}

TEST_F(QMsQuimerAppEditingTest, DynamicRangePointsPassTheCurvesAnswerOnAndRealiseOnlyOnSuccess)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    dropJobs();
    QMsDynamicRangeControlPt point;
    // A point the curve accepts queues one realisation; the point is then moved and removed.
    ASSERT_TRUE(engine->addDynamicRangeControlPoint(point, -30.0, -36.0, 0.0));
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
    ASSERT_TRUE(engine->adjustDynamicRangeControlPoint(point, -30.0, -33.0, 0.0));
    ASSERT_TRUE(engine->removeDynamicRangeControlPoint(-30.0));

    dropJobs();
    // No point is left at -30, so the removal answers false and queues nothing.
    EXPECT_FALSE(engine->removeDynamicRangeControlPoint(-30.0));
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
}

TEST_F(QMsQuimerAppEditingTest, ComplexSelectionChoiceAndRemoval)
{
    ASSERT_TRUE(openSession());
    // Before any complex selection is chosen, the answer is -1 both for a null name and for a
    // known one.
    EXPECT_EQ(engine->selectedComplexSelection(nullptr), -1);
    EXPECT_EQ(engine->selectedComplexSelection("mid"), -1);
    engine->selectedTimeStep(30);
    const int id = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    ASSERT_GE(id, 0);
    engine->selectComplexSelection("mid", id);
    EXPECT_EQ(engine->selectedComplexSelection("mid"), id);

    // Looked up from the root, the node is not a child of the base.
    EXPECT_EQ(engine->findComplexSelection(id, false), nullptr);
    // The lookup from the root finds nothing and leaves ComplexSelection null. With true, it finds
    // the node and makes it the borrowed ComplexSelection.
    EXPECT_EQ(engine->ComplexSelection, nullptr);
    EXPECT_NE(engine->findComplexSelection(id, true), nullptr);
    EXPECT_EQ(engine->ComplexSelection->Id, id);

    // An EQ section on the complex selection changes its own curve.
    const QMaAverageSpectrum* curve = engine->ComplexSelection->timeSelection()->filter();
    const std::vector<double> before = bandLevels(curve, "mid");
    StepSection section;
    // The last argument, true, aims the section at the borrowed complex selection's curve instead
    // of the selected node's curve.
    engine->adjustFilter("mid", &section, false, true);
    EXPECT_NE(bandLevels(curve, "mid"), before);

    // Removing it clears both its choice and the borrowed pointer; a second removal of the same id
    // answers false.
    EXPECT_TRUE(engine->removeComplexSelection(id, "mid"));
    EXPECT_EQ(engine->selectedComplexSelection("mid"), -1);
    EXPECT_EQ(engine->ComplexSelection, nullptr);
    EXPECT_FALSE(engine->removeComplexSelection(id, "mid"));

    // A borrowed complex selection removed under another name is not kept.
    const int other = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    ASSERT_NE(engine->findComplexSelection(other, true), nullptr);
    // The removal under the name side still answers true, and the borrowed pointer is cleared.
    EXPECT_TRUE(engine->removeComplexSelection(other, "side"));
    EXPECT_EQ(engine->ComplexSelection, nullptr);
}

TEST_F(QMsQuimerAppEditingTest, NewSingleFilterCutsTheTreeBackAndReselects)
{
    ASSERT_TRUE(openSession());
    engine->selectedTimeStep(30);
    engine->selectTargetAnalysis(5);
    const int id = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    ASSERT_NE(engine->findComplexSelection(id, true), nullptr);
    dropJobs();
    // A single new filter removes every child. The selection, step, target and borrowed complex
    // selection all return to their empty states, and one realisation is queued.
    engine->newFilter(SingleNewFilter, false, false, false, nullptr);
    EXPECT_TRUE(root()->subAnalyses().empty());
    EXPECT_EQ(engine->SelectedAnalysis, root());
    EXPECT_EQ(engine->SelectedTimeStep, -1);
    EXPECT_EQ(engine->TargetAnalysis, nullptr);
    EXPECT_EQ(engine->ComplexSelection, nullptr);
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
}

TEST_F(QMsQuimerAppEditingTest, UndoReplayRestoresCurveGainAndSwitches)
{
    ASSERT_TRUE(openSession());
    ASSERT_TRUE(engine->UndoRedo.open(session.filterFile.c_str(), folder.dir().c_str()));
    engine->selectedTimeStep(30);
    QMaTimeSelection* selection = engine->SelectedAnalysis->timeSelection();
    const std::vector<double> curve = bandLevels(selection->filter(), "mid");
    // Gain records hold the gain in force: the share plus the ancestors'.
    double air = selection->Air;
    // addParentParameters adds the ancestors' air and gain into the copies, so gain holds the
    // value in force while share keeps the node's own part.
    double gain = selection->Gain;
    selection->addParentParameters(air, gain);
    const double share = selection->Gain;
    QMsUndoRedoState state;
    state.selectedTimeStep = 30;

    int64_t block = 0;
    StepSection section;
    // Three records are written in order: the EQ curve, the gain raised by 4 dB, and the filter
    // switched off.
    ASSERT_TRUE(engine->UndoRedo.beginAddUndo(selection->filter(), false, state, "EQ", block));
    engine->adjustFilter("mid", &section, false, false);
    ASSERT_TRUE(engine->UndoRedo.endAddUndo(selection->filter(), state, block, false));
    ASSERT_TRUE(engine->UndoRedo.beginAddGainUndo(gain, state, block));
    engine->gain(gain + 4.0);
    ASSERT_TRUE(engine->UndoRedo.endAddGainUndo(gain + 4.0, state, block, false));
    ASSERT_TRUE(engine->UndoRedo.beginAddFilterEnabledUndo(true, state, block));
    engine->Settings.filterOn(false);
    ASSERT_TRUE(engine->UndoRedo.endAddFilterEnabledUndo(false, state, block, false));

    // The replay selects the recorded step itself.
    engine->selectedTimeStep(-1);
    double buffer[2] = {};
    // Three undos take the records back newest first: the switch goes on, the gain returns to the
    // share, and the curve is restored. Selecting -1 beforehand shows that the replay itself
    // selects the second child.
    for (int i = 0; i < 3; ++i)
        engine->UndoRedo.undo(buffer, sizeof buffer);
    EXPECT_EQ(engine->SelectedAnalysis, child(1));
    EXPECT_TRUE(selection->FilterOn);
    EXPECT_NEAR(selection->Gain, share, 1e-12);
    const std::vector<double> restored = bandLevels(selection->filter(), "mid");
    ASSERT_EQ(restored.size(), curve.size());
    for (size_t band = 0; band < curve.size(); ++band)
        EXPECT_NEAR(restored[band], curve[band], 1e-9) << "band " << band;

    // A switch record that finds the switch already in place queues nothing.
    dropJobs();
    uint8_t on = 1;
    // The record says the switch goes on, and it is already on, so the callback queues nothing.
    QMsQuimerApp::undoRedoCallback(engine->UndoRedo.undoFile(), UndoFilterEnabled, state, nullptr, 0,
                                   false, true, &on, 1, engine.get());
    EXPECT_TRUE(engine->RealiseIR_Jobs.empty());
}

// An edit whose undo record cannot be written (the disk is full): the
// window hears it, and nothing is replayed.
TEST_F(QMsQuimerAppEditingTest, AnEditWhoseUndoCouldNotBeKeptIsToldToTheWindow)
{
    ASSERT_TRUE(openSession());
    ASSERT_TRUE(engine->UndoRedo.open(session.filterFile.c_str(), folder.dir().c_str()));
    const QMsUndoRedoState state;
    int64_t block = 0;
    // The fault is armed only around the begin call, so only that write meets it.
    OsiIoFaults::arm(1);
    const bool begun = engine->UndoRedo.beginAddGainUndo(0.0, state, block);
    OsiIoFaults::disarm();
    EXPECT_FALSE(begun);
    // The end call after a failed begin also answers false. The window hears one failure, which
    // names the test folder given to the undo store; no replay is sent, and nothing can be undone.
    EXPECT_FALSE(engine->UndoRedo.endAddGainUndo(2.0, state, block, false));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Undo for this edit could not be kept: No space left on the device that holds \""
                               + folder.dir() + "\".");
    EXPECT_EQ(kinds(QMsQuimerAppMsg::UndoRedoReplay), 0);
    EXPECT_FALSE(engine->UndoRedo.undoAvailable());
}

TEST_F(QMsQuimerAppEditingTest, ComplexSelectionCurveReplaySelectsItsParentFirst)
{
    ASSERT_TRUE(openSession());
    ASSERT_TRUE(engine->UndoRedo.open(session.filterFile.c_str(), folder.dir().c_str()));
    engine->selectedTimeStep(30);
    const int id = engine->createComplexSelection("mid", 200.0, 1200.0, -60.0, -60.0);
    ASSERT_NE(engine->findComplexSelection(id, true), nullptr);
    const QMaAverageSpectrum* curve = engine->ComplexSelection->timeSelection()->filter();
    const std::vector<double> before = bandLevels(curve, "mid");

    // The record's own selection is the root: the replay has to move it.
    QMsUndoRedoState state;
    // The state names the complex selection and its spectrum but no time step, so the record's own
    // selection is the root.
    state.selectedComplexSelectionId = id;
    state.selectedComplexSelectionSpectrum("mid");
    int64_t block = 0;
    StepSection section;
    ASSERT_TRUE(engine->UndoRedo.beginAddUndo(curve, true, state, "EQ", block));
    engine->adjustFilter("mid", &section, false, true);
    ASSERT_TRUE(engine->UndoRedo.endAddUndo(curve, state, block, false));
    ASSERT_NE(bandLevels(curve, "mid"), before);

    engine->selectedTimeStep(-1);
    dropJobs();
    // The undo selects the second child at its first step, 20, chooses the complex selection again
    // and restores the curve, queuing one realisation.
    engine->UndoRedo.undo(nullptr, 0);
    EXPECT_EQ(engine->SelectedAnalysis, child(1));
    EXPECT_EQ(engine->SelectedTimeStep, 20);
    EXPECT_EQ(engine->selectedComplexSelection("mid"), id);
    const std::vector<double> restored = bandLevels(curve, "mid");
    ASSERT_EQ(restored.size(), before.size());
    for (size_t band = 0; band < before.size(); ++band)
        EXPECT_NEAR(restored[band], before[band], 1e-9) << "band " << band;
    EXPECT_EQ(engine->RealiseIR_Jobs.size(), 1u);
}

TEST_F(QMsQuimerAppEditingTest, TimeTextAndDump)
{
    ASSERT_TRUE(openSession());
    string_ext<char> text;
    int minutes = 7, seconds = 7, hundredths = 7;
    // minutes, seconds and hundredths are both input and output. The first call sets them to 0 for
    // step 0 and writes the text; with the same step and those values, the next call answers false
    // and keeps the text.
    EXPECT_TRUE(engine->time(text, 0, minutes, seconds, hundredths, nullptr, nullptr));
    EXPECT_STREQ(text.c_str(), "  0:00:00");
    text = "kept";
    EXPECT_FALSE(engine->time(text, 0, minutes, seconds, hundredths, nullptr, nullptr));
    EXPECT_STREQ(text.c_str(), "kept");
    // 44100 Hz at 2048 samples per time step: step 3 is 0.1393 s (the
    // hundredths are cut, not rounded), step 1300 is 60.37 s.
    EXPECT_TRUE(engine->time(text, 3, minutes, seconds, hundredths, "[", "]"));
    // Step 3 is 3 × 2048 = 6144 samples, and 6144/44100 = 0.1393 s, giving 13 hundredths, written
    // between the given prefix and suffix.
    EXPECT_STREQ(text.c_str(), "[  0:00:13]");
    // Step 1300 is 1300 × 2048 = 2662400 samples, and 2662400/44100 = 60.371 s, giving 1 minute, 0
    // seconds and 37 hundredths.
    EXPECT_TRUE(engine->time(text, 1300, minutes, seconds, hundredths, nullptr, nullptr));
    EXPECT_STREQ(text.c_str(), "  1:00:37");
    // Step 1323 is exactly 61.44 s.
    EXPECT_TRUE(engine->time(text, 1323, minutes, seconds, hundredths, nullptr, nullptr));
    // 1323 × 2048 = 2709504 samples, and 2709504/44100 gives 1 minute, 1 second and 44 hundredths
    // with nothing to cut.
    EXPECT_STREQ(text.c_str(), "  1:01:44");

    // Before dump runs, an old dump and a killed writer's leftover temporary are placed beside the
    // audio.
    const std::string dumped = session.audio + ".txt";
    std::ofstream(dumped) << "old";
    const std::filesystem::path audioPath(session.audio);
    const std::string left = qmtest::leftTemporaryOfAKilledWriter(audioPath.parent_path().string(),
                                                                  audioPath.filename().string(), ".txt");
    engine->dump();
    EXPECT_FALSE(std::filesystem::exists(left)) << "a killed program's dump goes with the next";
    std::ifstream in(dumped);
    std::stringstream contents;
    contents << in.rdbuf();
    // The new dump has replaced the old text with one that names SessionAnalysisFile.
    EXPECT_NE(contents.str().find("SessionAnalysisFile"), std::string::npos);
    // No file in the folder may carry .txt. in its name, so dump leaves no temporary behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder.dir()))
        EXPECT_EQ(entry.path().string().find(".txt."), std::string::npos) << entry.path();
}
