// Undo and redo history: recording groups, replaying them across the two
// files, dropping, the availability notices and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qmadynamics.h"
#include "qmsundoredo.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

struct Call {
    int op;
    QMsUndoRedoState state;
    bool undoAvailable;
    bool redoAvailable;
    int payloadSize;
    bool payloadGiven;
    std::vector<uint8_t> payload;   // the caller's buffer after the call
    std::string header;
    double curveOutputAtZero;       // dynamics records: the curve read back
};

class History : public testing::Test {
protected:
    static void record(OsiStructuredFile& file, int op, const QMsUndoRedoState& state, void* header,
                       int headerSize, bool undoAvailable, bool redoAvailable, void* payload,
                       int payloadSize, void* user)
    {
        auto* self = static_cast<History*>(user);
        Call call{op, state, undoAvailable, redoAvailable, payloadSize, payload != nullptr, {}, {}, 0.0};
        if (payload)
            call.payload.assign(static_cast<uint8_t*>(payload),
                                static_cast<uint8_t*>(payload) + self->bufferSize_);
        if (header)
            call.header.assign(static_cast<char*>(header), std::size_t(headerSize));
        if (op == UndoDynamics) {
            QMsDynamicRangeCharacteristic curve;
            if (curve.read(file))
                call.curveOutputAtZero = curve.dB_Out(0.0);
        }
        if (self->reenter_) {
            int64_t start = 0;
            self->reentryRefused_ = !self->manager_.beginAddGainUndo(0.0, state, start);
            self->manager_.undo(nullptr, 0);
        }
        self->calls_.push_back(call);
    }

    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(manager_.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
    }

    static QMsUndoRedoState stateAt(int step)
    {
        QMsUndoRedoState state;
        state.selectedTimeStep = step;
        state.selectedSpectrum("left");
        return state;
    }

    void recordGain(double before, double after, bool drop = false)
    {
        int64_t start = 0;
        ASSERT_TRUE(manager_.beginAddGainUndo(before, stateAt(int(before)), start));
        ASSERT_TRUE(manager_.endAddGainUndo(after, stateAt(int(after)), start, drop));
    }

    void undo() { buffer_.assign(bufferSize_, 0xEE), manager_.undo(buffer_.data(), bufferSize_); }
    void redo() { buffer_.assign(bufferSize_, 0xEE), manager_.redo(buffer_.data(), bufferSize_); }

    static double doubleOf(const Call& call)
    {
        double value = 0.0;
        std::memcpy(&value, call.payload.data(), sizeof value);
        return value;
    }

    qmtest::TempFolder folder_{"qmsundo"};
    std::vector<Call> calls_;
    std::vector<uint8_t> buffer_;
    int bufferSize_ = 8;
    bool reenter_ = false;
    bool reentryRefused_ = false;
    // Last: its destruction closes the history, which calls back.
    QMsUndoRedoManager manager_{&History::record, this};
};

TEST(QMsUndoRedoState, ResetStateNamesAndComparisons)
{
    QMsUndoRedoState state;
    const std::vector<uint8_t> zero(QMsUndoRedoState::NameSize, 0);
    EXPECT_EQ(state.selectedTimeStep, -1);
    EXPECT_EQ(state.selectedTargetTimeStep, -1);
    EXPECT_EQ(state.selectedView, 0);
    EXPECT_EQ(state.selectedComplexSelectionId, -1);
    EXPECT_EQ(state.selectedComplexSelectionView, 0);
    EXPECT_EQ(0, std::memcmp(state.selectedSpectrumName, zero.data(), zero.size()));
    EXPECT_EQ(0, std::memcmp(state.selectedComplexSelectionSpectrumName, zero.data(), zero.size()));

    // A 40-character name keeps its first 31; a null text changes nothing.
    const std::string longName(40, 'x');
    state.selectedSpectrum(longName.c_str());
    state.selectedComplexSelectionSpectrum("side");
    state.selectedSpectrum(nullptr);
    EXPECT_EQ(std::string(state.selectedSpectrumName), longName.substr(0, 31));
    EXPECT_EQ(state.selectedSpectrumName[31], 0);
    EXPECT_STREQ(state.selectedComplexSelectionSpectrumName, "side");

    struct Case {
        void (*change)(QMsUndoRedoState&);
        bool (QMsUndoRedoState::*changed)(const QMsUndoRedoState&) const;
    };
    const Case cases[] = {
        {[](QMsUndoRedoState& s) { s.selectedTimeStep = 3; }, &QMsUndoRedoState::selectedTimeStepChanged},
        {[](QMsUndoRedoState& s) { s.selectedTargetTimeStep = 3; },
         &QMsUndoRedoState::selectedTargetTimeStepChanged},
        {[](QMsUndoRedoState& s) { s.selectedView = 2; }, &QMsUndoRedoState::selectedViewChanged},
        {[](QMsUndoRedoState& s) { s.selectedSpectrum("right"); },
         &QMsUndoRedoState::selectedSpectrumChanged},
        {[](QMsUndoRedoState& s) { s.selectedComplexSelectionId = 7; },
         &QMsUndoRedoState::selectedComplexSelectionIdChanged},
        {[](QMsUndoRedoState& s) { s.selectedComplexSelectionView = 1; },
         &QMsUndoRedoState::selectedComplexSelectionViewChanged},
        {[](QMsUndoRedoState& s) { s.selectedComplexSelectionSpectrum("mid"); },
         &QMsUndoRedoState::selectedComplexSelectionSpectrumChanged},
    };
    for (const Case& c : cases) {
        QMsUndoRedoState changed = state;
        EXPECT_FALSE((state.*c.changed)(changed));
        c.change(changed);
        EXPECT_TRUE((state.*c.changed)(changed));
    }
}

TEST_F(History, GroupIsUndoneNewestFirstAndRedoneOldestFirst)
{
    int64_t gain = 0, air = 0, filter = 0;
    manager_.beginAddUndo();
    ASSERT_TRUE(manager_.beginAddGainUndo(1.0, stateAt(1), gain));
    ASSERT_TRUE(manager_.endAddGainUndo(2.0, stateAt(2), gain, false));
    ASSERT_TRUE(manager_.beginAddAirUndo(0.5, stateAt(3), air));
    ASSERT_TRUE(manager_.endAddAirUndo(0.7, stateAt(4), air, false));
    ASSERT_TRUE(manager_.beginAddFilterEnabledUndo(false, stateAt(5), filter));
    ASSERT_TRUE(manager_.endAddFilterEnabledUndo(true, stateAt(6), filter, false));
    EXPECT_TRUE(calls_.empty()) << "no notice while the group is open";
    manager_.endAddUndo(false);

    // The first group makes undo available; a second group says nothing.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].op, UndoAvailabilityChanged);
    EXPECT_TRUE(calls_[0].undoAvailable);
    EXPECT_FALSE(calls_[0].redoAvailable);
    recordGain(10.0, 11.0);
    recordGain(11.0, 12.0);
    EXPECT_EQ(calls_.size(), 1u);

    undo();
    undo();
    calls_.clear();
    undo();
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].op, UndoFilterEnabled);
    EXPECT_EQ(calls_[0].state.selectedTimeStep, 5);
    EXPECT_EQ(calls_[0].payloadSize, 1);
    EXPECT_EQ(calls_[0].payload[0], 0);
    EXPECT_EQ(calls_[1].op, UndoAir);
    EXPECT_EQ(calls_[1].state.selectedTimeStep, 3);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[1]), 0.5);
    EXPECT_EQ(calls_[2].op, UndoGain);
    EXPECT_EQ(calls_[2].state.selectedTimeStep, 1);
    EXPECT_STREQ(calls_[2].state.selectedSpectrumName, "left");
    EXPECT_DOUBLE_EQ(doubleOf(calls_[2]), 1.0);
    EXPECT_FALSE(calls_[2].undoAvailable);
    EXPECT_TRUE(calls_[2].redoAvailable);
    EXPECT_FALSE(manager_.undoAvailable());

    calls_.clear();
    redo();
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].op, UndoGain);
    EXPECT_EQ(calls_[0].state.selectedTimeStep, 2);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[0]), 2.0);
    EXPECT_EQ(calls_[1].op, UndoAir);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[1]), 0.7);
    EXPECT_EQ(calls_[2].op, UndoFilterEnabled);
    EXPECT_EQ(calls_[2].payload[0], 1);
    EXPECT_EQ(calls_[2].state.selectedTimeStep, 6);
    EXPECT_TRUE(calls_[2].redoAvailable) << "the two later groups are still redoable";

    // Records undone before a new edit stay redoable after it.
    recordGain(2.0, 3.0);
    calls_.clear();
    redo();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[0]), 11.0);
}

TEST_F(History, ObjectRecordsAreReadByTheCallback)
{
    QMsDynamicRangeCharacteristic curve;
    QMsDynamicRangeControlPt point;
    ASSERT_TRUE(curve.newPt(point, 0.0, -3.0, 0.0));
    int64_t start = 0;
    ASSERT_TRUE(manager_.beginAddUndo(&curve, stateAt(1), "Compress", start));
    ASSERT_TRUE(curve.changePt(point, 0.0, -6.0, 0.0));
    ASSERT_TRUE(manager_.endAddUndo(&curve, stateAt(2), start, false));

    calls_.clear();
    undo();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].op, UndoDynamics);
    EXPECT_FALSE(calls_[0].payloadGiven);
    EXPECT_EQ(calls_[0].payloadSize, 0);
    EXPECT_DOUBLE_EQ(calls_[0].curveOutputAtZero, -3.0);
    calls_.clear();
    redo();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_DOUBLE_EQ(calls_[0].curveOutputAtZero, -6.0);
}

TEST_F(History, OwnRecordsReplayTheirHeaderAndValue)
{
    // An owner's record: a header, then "before" and "after" blocks of its
    // own in the record layout.
    char header[] = "custom header";
    const auto writeValue = [this](int step, int32_t value) {
        OsiStructuredFile& file = manager_.undoFile();
        int64_t block = 0;
        const QMsUndoRedoState state = stateAt(step);
        const int32_t size = sizeof value;
        ASSERT_TRUE(file.beginBlock(block));
        file.stream().write(&state, OsiFileStream::RawBlock, 1, sizeof state);
        file.stream().write(&size, OsiFileStream::Long);
        file.stream().write(&value, OsiFileStream::RawBlock, 1, sizeof value);
        ASSERT_TRUE(file.endBlock(block));
    };
    int64_t start = 0;
    manager_.beginAddUndo();
    ASSERT_TRUE(manager_.beginUndoRecord("Custom", UndoCustomFirst + 5, header, sizeof header, start));
    writeValue(1, 100);
    writeValue(2, 200);
    ASSERT_TRUE(manager_.endUndoRecord(start));
    manager_.endAddUndo(false);

    calls_.clear();
    undo();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].op, UndoCustomFirst + 5);
    EXPECT_EQ(calls_[0].header, std::string(header, sizeof header));
    EXPECT_EQ(calls_[0].state.selectedTimeStep, 1);
    EXPECT_EQ(calls_[0].payloadSize, 4);
    int32_t value = 0;
    std::memcpy(&value, calls_[0].payload.data(), sizeof value);
    EXPECT_EQ(value, 100);
}

TEST_F(History, ValueLargerThanTheCallersBufferIsNotRead)
{
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int64_t start = 0;
    ASSERT_TRUE(manager_.beginAddCustomUndo("Wide", UndoCustomFirst, data, sizeof data, stateAt(1), start));
    ASSERT_TRUE(manager_.endAddCustomUndo(data, sizeof data, stateAt(2), start, false));
    calls_.clear();
    undo();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].payloadGiven);
    EXPECT_EQ(calls_[0].payloadSize, 16);
    EXPECT_EQ(calls_[0].payload, std::vector<uint8_t>(8, 0xEE)) << "buffer left unfilled";
}

TEST_F(History, DroppedGroupLeavesThePreviousOneWholeAndMakesRoom)
{
    recordGain(1.0, 2.0);
    int64_t afterFirst = 0;
    ASSERT_TRUE(manager_.undoFile().markPosition(afterFirst));
    calls_.clear();
    manager_.beginAddUndo();
    recordGain(2.0, 3.0);
    recordGain(3.0, 4.0, true);
    manager_.endAddUndo(false);
    EXPECT_TRUE(calls_.empty()) << "a dropped group sends no notice";
    int64_t afterDrop = 0;
    ASSERT_TRUE(manager_.undoFile().markPosition(afterDrop));
    EXPECT_EQ(afterDrop, afterFirst) << "the next record takes the dropped group's place";

    recordGain(2.0, 5.0);
    undo();
    undo();
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[0]), 2.0);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[1]), 1.0);
    EXPECT_EQ(calls_[1].state.selectedTimeStep, 1);
    EXPECT_FALSE(manager_.undoAvailable());
    calls_.clear();
    redo();
    redo();
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[1]), 5.0);
}

TEST_F(History, DamagedBackLinkIsNeitherFollowedNorTakenForTheEnd)
{
    recordGain(1.0, 2.0);
    int64_t head = 0;
    ASSERT_TRUE(manager_.undoFile().markPosition(head));
    recordGain(2.0, 3.0);
    // The newest record's back link points at itself: nothing is replayed,
    // and the chain is not cut there (a head that does not read is no end).
    ASSERT_TRUE(manager_.undoFile().stream().writeAt(head, &head, OsiFileStream::LongLong));
    calls_.clear();
    undo();
    undo();
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(manager_.undoAvailable());
    EXPECT_FALSE(manager_.redoAvailable());
}

TEST_F(History, RefusalsRecordAndReplayNothing)
{
    // Nothing to undo, and an empty redo chain: no calls.
    undo();
    redo();
    EXPECT_TRUE(calls_.empty());

    uint8_t data[4] = {};
    int64_t start = 0;
    const QMsUndoRedoState state;
    EXPECT_FALSE(manager_.beginAddCustomUndo("Low op", UndoCustomFirst - 1, data, 4, state, start));
    EXPECT_FALSE(manager_.beginAddCustomUndo("Empty", UndoCustomFirst, data, 0, state, start));
    EXPECT_FALSE(manager_.beginAddCustomUndo("No data", UndoCustomFirst, nullptr, 4, state, start));
    EXPECT_FALSE(manager_.beginAddCustomUndo(nullptr, UndoCustomFirst, data, 4, state, start));
    EXPECT_FALSE(manager_.beginAddUndo(static_cast<const QMsDynamicRangeCharacteristic*>(nullptr),
                                       state, "Null", start));
    EXPECT_FALSE(manager_.undoAvailable());

    // Inside the callback every begin and undo is refused.
    recordGain(1.0, 2.0);
    recordGain(2.0, 3.0);
    reenter_ = true;
    calls_.clear();
    undo();
    EXPECT_TRUE(reentryRefused_);
    EXPECT_EQ(calls_.size(), 1u) << "the nested undo replayed nothing";
    EXPECT_TRUE(manager_.undoAvailable());

    // A manager without a callback does not replay; a copy is closed.
    QMsUndoRedoManager silent(nullptr, nullptr);
    ASSERT_TRUE(silent.open(folder_.path("other.qmf").c_str(), nullptr));
    ASSERT_TRUE(silent.beginAddGainUndo(1.0, state, start));
    ASSERT_TRUE(silent.endAddGainUndo(2.0, state, start, false));
    silent.undo(nullptr, 0);
    EXPECT_TRUE(silent.undoAvailable());
    const QMsUndoRedoManager copy(silent);
    EXPECT_FALSE(copy.isOpen());
}

TEST_F(History, FilesLiveInTheFolderAndCloseRemovesThem)
{
    const std::string undoPath = manager_.undoPath();
    const std::string redoPath = manager_.redoPath();
    EXPECT_EQ(std::filesystem::path(undoPath).parent_path(), folder_.dir());
    EXPECT_EQ(undoPath.substr(undoPath.size() - 5), ".undo");
    EXPECT_EQ(redoPath.substr(redoPath.size() - 5), ".redo");
    EXPECT_EQ(std::filesystem::path(undoPath).filename().string().rfind("song.qmf.qmtmp", 0), 0u);
    // The session's own files: made for it alone, named for this process and
    // locked while it lives, so neither another session nor the sweep of
    // another writer takes them.
    EXPECT_TRUE(qmtest::isHeldTemporaryOfThisProcess(undoPath)) << undoPath;
    EXPECT_TRUE(qmtest::isHeldTemporaryOfThisProcess(redoPath)) << redoPath;
    QMsUndoRedoManager other(nullptr, nullptr);
    ASSERT_TRUE(other.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
    EXPECT_NE(std::string(other.undoPath().c_str()), undoPath);
    EXPECT_NE(std::string(other.redoPath().c_str()), redoPath);
    recordGain(1.0, 2.0);
    undo();

    calls_.clear();
    manager_.close();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].op, UndoAvailabilityChanged);
    EXPECT_FALSE(calls_[0].undoAvailable);
    EXPECT_FALSE(calls_[0].redoAvailable);
    EXPECT_FALSE(std::filesystem::exists(undoPath));
    EXPECT_FALSE(std::filesystem::exists(redoPath));
    int64_t start = 0;
    EXPECT_FALSE(manager_.beginAddGainUndo(1.0, QMsUndoRedoState(), start));
}

} // namespace
