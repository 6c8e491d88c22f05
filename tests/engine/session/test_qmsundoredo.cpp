// Undo and redo history: recording groups, replaying them across the two
// files, dropping, the availability notices and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coiofaults.h"
#include "qmadynamics.h"
#include "qmsundoredo.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

// One callback invocation as the fixture saw it; the tests check replays and notices by reading
// calls_ in order. payloadSize is what the manager reported, which can exceed the bytes copied
// into payload, and payloadGiven says only whether the pointer was non-null.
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

// Fixture that opens a history for song.qmf in a temporary folder and routes every manager
// callback into calls_, so each test can check the order and content of what was replayed.
class History : public testing::Test {
protected:
    // Static callback handed to the manager together with this as user; every notice, replay and
    // refusal message ends up as one Call, in the order the manager made them.
    static void record(OsiStructuredFile& file, int op, const QMsUndoRedoState& state, void* header,
                       int headerSize, bool undoAvailable, bool redoAvailable, void* payload,
                       int payloadSize, void* user)
    {
        auto* self = static_cast<History*>(user);
        Call call{op, state, undoAvailable, redoAvailable, payloadSize, payload != nullptr, {}, {}, 0.0};
        // A not-kept notice carries text of payloadSize bytes in payload instead of the caller's
        // buffer, so it is stored as header and returned before the buffer copy below could read
        // bufferSize_ bytes of it.
        if (op == UndoNotKept) {
            // The payload is the message for the user.
            call.header.assign(static_cast<char*>(payload), std::size_t(payloadSize));
            self->calls_.push_back(call);
            return;
        }
        // Copies bufferSize_ bytes, not payloadSize, so the test sees the whole buffer after the
        // call, including bytes the manager left at the 0xEE fill from undo() and redo().
        if (payload)
            call.payload.assign(static_cast<uint8_t*>(payload),
                                static_cast<uint8_t*>(payload) + self->bufferSize_);
        if (header)
            call.header.assign(static_cast<char*>(header), std::size_t(headerSize));
        // Dynamics records come with no payload; the curve is read back from the file handed to
        // the callback and its output at 0 dB input kept, e.g. -3.0 on undo and -6.0 on redo in
        // ObjectRecordsAreReadByTheCallback.
        if (op == UndoDynamics) {
            QMsDynamicRangeCharacteristic curve;
            if (curve.read(file))
                call.curveOutputAtZero = curve.dB_Out(0.0);
        }
        // Re-entry probe: a begin and an undo from inside the callback, which
        // RefusalsRecordAndReplayNothing expects to be refused and to replay nothing.
        if (self->reenter_) {
            int64_t start = 0;
            self->reentryRefused_ = !self->manager_.beginAddGainUndo(0.0, state, start);
            self->manager_.undo(nullptr, 0);
        }
        // Pushed after the re-entry probe, so anything a nested undo replayed would be recorded
        // first and push the count past one.
        self->calls_.push_back(call);
    }

    // ASSERT in SetUp ends the test before its body when the temporary folder or the history
    // cannot be opened.
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(manager_.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
    }

    // The step number makes a replayed record's state show which side it came from:
    // recordGain(1.0, 2.0) stores step 1 with the before value and step 2 with the after value.
    static QMsUndoRedoState stateAt(int step)
    {
        QMsUndoRedoState state;
        state.selectedTimeStep = step;
        state.selectedSpectrum("left");
        return state;
    }

    // Outside an explicit group each call is one undo step of its own; inside
    // beginAddUndo/endAddUndo it joins that group, and drop=true on it drops the whole group.
    void recordGain(double before, double after, bool drop = false)
    {
        int64_t start = 0;
        ASSERT_TRUE(manager_.beginAddGainUndo(before, stateAt(int(before)), start));
        ASSERT_TRUE(manager_.endAddGainUndo(after, stateAt(int(after)), start, drop));
    }

    // The 0xEE fill before each replay lets a test tell bytes the manager wrote from bytes it left
    // alone; the comma operator runs the fill first, then the replay.
    void undo() { buffer_.assign(bufferSize_, 0xEE), manager_.undo(buffer_.data(), bufferSize_); }
    void redo() { buffer_.assign(bufferSize_, 0xEE), manager_.redo(buffer_.data(), bufferSize_); }

    // Gain and air values are stored as doubles, so the first 8 copied bytes (bufferSize_) hold
    // the replayed value.
    static double doubleOf(const Call& call)
    {
        double value = 0.0;
        std::memcpy(&value, call.payload.data(), sizeof value);
        return value;
    }

    // One edit of two records (gain, then air) in one group; whether both
    // were kept.
    bool recordEdit(double before, double after)
    {
        int64_t gain = 0;
        int64_t air = 0;
        // Opens the group so the gain and air records are undone as one step; endAddUndo is called
        // even when a record failed, so the group never stays open.
        manager_.beginAddUndo();
        const bool gainBegun = manager_.beginAddGainUndo(before, stateAt(int(before)), gain);
        const bool gainEnded = manager_.endAddGainUndo(after, stateAt(int(after)), gain, false);
        const bool airBegun = manager_.beginAddAirUndo(before, stateAt(int(before)), air);
        const bool airEnded = manager_.endAddAirUndo(after, stateAt(int(after)), air, false);
        manager_.endAddUndo(false);
        return gainBegun && gainEnded && airBegun && airEnded;
    }
    // Undoes (or redoes) every step there is: the gain each step replayed
    // (before values for undo, after values for redo), in order.
    std::vector<double> replayAll(bool undoing)
    {
        // Capped at 100 steps so a history that keeps reporting availability cannot loop forever.
        // After edits 1→2, 2→3 and 3→4, undoing gives {3, 2, 1} and redoing then gives {2, 3, 4}.
        std::vector<double> gains;
        for (int step = 0; step < 100 && (undoing ? manager_.undoAvailable() : manager_.redoAvailable()); ++step) {
            calls_.clear();
            undoing ? undo() : redo();
            for (const Call& call : calls_)
                if (call.op == UndoGain)
                    gains.push_back(doubleOf(call));
        }
        return gains;
    }
    std::vector<std::string> notKept() const
    {
        // Only the messages of not-kept notices since calls_ was last cleared; the tests compare
        // their count and text.
        std::vector<std::string> texts;
        for (const Call& call : calls_)
            if (call.op == UndoNotKept)
                texts.push_back(call.header);
        return texts;
    }

    qmtest::TempFolder folder_{"qmsundo"};
    std::vector<Call> calls_;
    std::vector<uint8_t> buffer_;
    // Eight bytes hold one double, enough for gain and air values but smaller than the 16-byte
    // custom record used to show an oversized value is not read.
    int bufferSize_ = 8;
    bool reenter_ = false;
    bool reentryRefused_ = false;
    // Last: its destruction closes the history, which calls back.
    QMsUndoRedoManager manager_{&History::record, this};
};

TEST(QMsUndoRedoState, ResetStateNamesAndComparisons)
{
    QMsUndoRedoState state;
    // All-zero reference of NameSize bytes: a reset state must have both spectrum names fully
    // zeroed, not just an empty first character.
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
    // The first 31 characters are kept with the terminator at index 31; the later null call did
    // not clear them.
    EXPECT_EQ(std::string(state.selectedSpectrumName), longName.substr(0, 31));
    EXPECT_EQ(state.selectedSpectrumName[31], 0);
    EXPECT_STREQ(state.selectedComplexSelectionSpectrumName, "side");

    // Pairs a mutation with the comparison member that must notice it, called through a pointer to
    // member.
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
    // Each case checks its comparison is false on an unchanged copy and true once that one field
    // differs.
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
    // The three begin/end pairs inside this group become one undo step, replayed newest record
    // first on undo.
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
    // Each of these is a group of its own, so two undos take them back before the third reaches
    // the first group.
    recordGain(10.0, 11.0);
    recordGain(11.0, 12.0);
    EXPECT_EQ(calls_.size(), 1u);

    undo();
    undo();
    calls_.clear();
    // The third undo replays the first group in reverse: filter enabled (step 5), air (step 3),
    // gain (step 1), each with its before value.
    undo();
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].op, UndoFilterEnabled);
    EXPECT_EQ(calls_[0].state.selectedTimeStep, 5);
    EXPECT_EQ(calls_[0].payloadSize, 1);
    // A filter-enabled record replays as one byte; 0 is the before value false.
    EXPECT_EQ(calls_[0].payload[0], 0);
    EXPECT_EQ(calls_[1].op, UndoAir);
    EXPECT_EQ(calls_[1].state.selectedTimeStep, 3);
    EXPECT_DOUBLE_EQ(doubleOf(calls_[1]), 0.5);
    EXPECT_EQ(calls_[2].op, UndoGain);
    EXPECT_EQ(calls_[2].state.selectedTimeStep, 1);
    EXPECT_STREQ(calls_[2].state.selectedSpectrumName, "left");
    EXPECT_DOUBLE_EQ(doubleOf(calls_[2]), 1.0);
    // The flags on the last call of the step report the state after it: nothing left to undo, one
    // step redoable.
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
    // The curve is stored before changePt and again at endAddUndo, so undo restores the -3 point
    // and redo the -6 one.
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
    // Writes one side of a record in the layout the manager reads back: the state, a 32-bit size,
    // then that many bytes, inside one block.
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
    // Before block first, after block second: undo replays the first one, with step 1 and value
    // 100.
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
    // 16 bytes of value against the fixture's 8-byte buffer: the size is still reported and the
    // pointer given, but nothing is copied.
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
    // Marks the undo file's end after the first group, to compare with its end after the dropped
    // group.
    ASSERT_TRUE(manager_.undoFile().markPosition(afterFirst));
    calls_.clear();
    manager_.beginAddUndo();
    recordGain(2.0, 3.0);
    // Dropping this record drops the whole open group, including the 2→3 record already ended, and
    // no notice is sent.
    recordGain(3.0, 4.0, true);
    manager_.endAddUndo(false);
    EXPECT_TRUE(calls_.empty()) << "a dropped group sends no notice";
    int64_t afterDrop = 0;
    ASSERT_TRUE(manager_.undoFile().markPosition(afterDrop));
    EXPECT_EQ(afterDrop, afterFirst) << "the next record takes the dropped group's place";

    // The new record replaces the dropped group: undo replays 2.0 then 1.0, and the second redo
    // gives 5.0.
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
    // Each begin is refused for one reason: an op below UndoCustomFirst, a size of zero, null
    // data, a null name, or a null curve.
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
    // From here on every callback tries a nested begin and undo.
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
    // With no callback the record is not replayed and stays on the undo side.
    silent.undo(nullptr, 0);
    EXPECT_TRUE(silent.undoAvailable());
    // The copy of a manager is not open, so it shares none of the original's files.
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
    // The file name begins with the song's name followed by .qmtmp.
    EXPECT_EQ(std::filesystem::path(undoPath).filename().string().rfind("song.qmf.qmtmp", 0), 0u);
    // The session's own files: made for it alone, named for this process and
    // locked while it lives, so neither another session nor the sweep of
    // another writer takes them.
    EXPECT_TRUE(qmtest::isHeldTemporaryOfThisProcess(undoPath)) << undoPath;
    EXPECT_TRUE(qmtest::isHeldTemporaryOfThisProcess(redoPath)) << redoPath;
    // A second manager on the same song gets files of its own.
    QMsUndoRedoManager other(nullptr, nullptr);
    ASSERT_TRUE(other.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
    EXPECT_NE(std::string(other.undoPath().c_str()), undoPath);
    EXPECT_NE(std::string(other.redoPath().c_str()), redoPath);
    recordGain(1.0, 2.0);
    undo();

    calls_.clear();
    // Close sends one notice with both flags false, removes both files, and later begins are
    // refused.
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

// The history of a session whose disk fills: three edits with room, more
// until the disk is full. The edits that did not fit are told as not kept;
// every one kept is undone and redone whole, also by steps taken while the
// disk is full (a step that finds no room is refused and told).
TEST_F(History, EditsOnAFullDiskAreToldAsNotKeptAndTheEarlierOnesStayWhole)
{
    // A 256 KiB file system; where none can be mounted the test is skipped.
    qmtest::SmallFileSystem disk(256u << 10);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    std::string folder = disk.path("");
    // The path of "" ends with a separator; dropping it makes the folder read as it does in the
    // not-kept message.
    folder.pop_back();
    ASSERT_TRUE(manager_.open(disk.path("song.qmf").c_str(), folder.c_str()));
    std::vector<double> kept;
    for (double gain : {1.0, 2.0, 3.0}) {
        ASSERT_TRUE(recordEdit(gain, gain + 1.0));
        kept.push_back(gain);
    }
    disk.fill();
    calls_.clear();
    // The last page of the undo file may still take a few.
    double gain = 4.0;
    // Records edits on the full disk until one is not kept, capped at gain 40; the next one is
    // refused too, making two notices.
    while (gain < 40.0 && recordEdit(gain, gain + 1.0))
        kept.push_back(gain++);
    EXPECT_FALSE(recordEdit(gain + 1.0, gain + 2.0));
    const std::vector<std::string> told = notKept();
    ASSERT_EQ(told.size(), 2u);
    for (const std::string& text : told)
        EXPECT_EQ(text, "Undo for this edit could not be kept: No space left on the device that holds \"" + folder
                            + "\".");

    std::vector<double> undone;
    // One undo per kept edit while the disk is still full; a step that finds no room is told and
    // not counted, so replayAll undoes the rest once the filler is removed.
    for (std::size_t step = 0; step < kept.size(); ++step) {
        calls_.clear();
        undo();
        for (const Call& call : calls_)
            if (call.op == UndoGain)
                undone.push_back(doubleOf(call));
        for (const std::string& text : notKept())
            EXPECT_EQ(text.rfind("This step could not be undone: No space left", 0), 0u) << text;
    }
    std::remove(disk.path("filler").c_str());
    for (double more : replayAll(true))
        undone.push_back(more);
    EXPECT_EQ(undone, std::vector<double>(kept.rbegin(), kept.rend()));
    std::vector<double> redone;
    for (double value : kept)
        redone.push_back(value + 1.0);
    EXPECT_EQ(replayAll(false), redone);
}

// Every write, sync or close of an edit's records fails in turn: the edit is
// kept whole or told as not kept, and the history before it stays whole.
// The same for the move of a step between the two files.
TEST_F(History, EveryFailedWriteOfARecordKeepsTheHistoryWhole)
{
    // Fails the k-th I/O operation of the third edit; the loop ends once the edit used fewer than
    // k operations, so each one has failed once. Each round starts from a freshly opened history,
    // as the three- or two-step expected lists show.
    for (int64_t k = 1;; ++k) {
        ASSERT_TRUE(manager_.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
        ASSERT_TRUE(recordEdit(1.0, 2.0));
        ASSERT_TRUE(recordEdit(2.0, 3.0));
        calls_.clear();
        OsiIoFaults::arm(k);
        const bool kept = recordEdit(3.0, 4.0);
        // Read before disarm, which the loop's end condition needs.
        const int64_t calls = OsiIoFaults::count();
        OsiIoFaults::disarm();
        // The edit is kept exactly when no not-kept notice was sent.
        EXPECT_EQ(kept, notKept().empty()) << "write " << k;
        if (!kept && !notKept().empty()) {
            EXPECT_EQ(notKept()[0].rfind("Undo for this edit could not be kept: No space left on the device", 0), 0u)
                << notKept()[0];
        }
        const std::vector<double> undone = kept ? std::vector<double>{3.0, 2.0, 1.0} : std::vector<double>{2.0, 1.0};
        const std::vector<double> redone = kept ? std::vector<double>{2.0, 3.0, 4.0} : std::vector<double>{2.0, 3.0};
        EXPECT_EQ(replayAll(true), undone) << "write " << k;
        EXPECT_EQ(replayAll(false), redone) << "write " << k;
        if (calls < k)
            break;
    }
    // The same for the second undo, which moves a step between the two files after one has been
    // undone already.
    for (int64_t k = 1;; ++k) {
        ASSERT_TRUE(manager_.open(folder_.path("song.qmf").c_str(), folder_.dir().c_str()));
        for (double gain : {1.0, 2.0, 3.0})
            ASSERT_TRUE(recordEdit(gain, gain + 1.0));
        undo();
        calls_.clear();
        OsiIoFaults::arm(k);
        undo();
        const int64_t calls = OsiIoFaults::count();
        OsiIoFaults::disarm();
        const bool moved = notKept().empty();
        // A moved step leaves only the 1→2 edit to undo; a failed move leaves 2→3 on the undo side
        // too. Either way all three redo in order.
        const std::vector<double> undone = moved ? std::vector<double>{1.0} : std::vector<double>{2.0, 1.0};
        EXPECT_EQ(replayAll(true), undone) << "write " << k;
        EXPECT_EQ(replayAll(false), (std::vector<double>{2.0, 3.0, 4.0})) << "write " << k;
        if (calls < k)
            break;
    }
}
