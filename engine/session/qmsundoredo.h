// The undo history of one session, kept in two temporary structured files
// (undo and redo) and replayed through the owner's callback. Every edit is
// one record holding the selection state and the edited object's value before
// and after it; records that share a group number are undone and redone as
// one step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cofilelock.h"
#include "costructuredfile.h"
#include "costring.h"

class QMaAverageSpectrum;
class QMaSubAnalysis;
class QMsDynamicRangeCharacteristic;

// The selection state stored with every record, written and read as one raw
// block of 84 bytes in the writer's native layout. Names hold at most 31
// characters; the 32nd byte is always zero.
struct QMsUndoRedoState {
    static constexpr int NameSize = 32;

    int32_t selectedTimeStep;                 // time step, -1 for none
    int32_t selectedTargetTimeStep;           // time step of the target analysis, -1 for none
    int32_t selectedView;
    char selectedSpectrumName[NameSize];      // spectrum name, NUL-filled
    int32_t selectedComplexSelectionId;       // -1 for none
    int32_t selectedComplexSelectionView;
    char selectedComplexSelectionSpectrumName[NameSize];

    // The reset state: -1, -1, 0, empty, -1, 0, empty (name bytes all zero).
    QMsUndoRedoState() { reset(); }
    void reset();

    // Copy at most 31 characters of the text; a null text changes nothing.
    void selectedSpectrum(const char* text);
    void selectedComplexSelectionSpectrum(const char* text);

    // True when the field differs from other's.
    bool selectedTimeStepChanged(const QMsUndoRedoState& other) const;
    bool selectedTargetTimeStepChanged(const QMsUndoRedoState& other) const;
    bool selectedViewChanged(const QMsUndoRedoState& other) const;
    bool selectedSpectrumChanged(const QMsUndoRedoState& other) const;
    bool selectedComplexSelectionIdChanged(const QMsUndoRedoState& other) const;
    bool selectedComplexSelectionViewChanged(const QMsUndoRedoState& other) const;
    bool selectedComplexSelectionSpectrumChanged(const QMsUndoRedoState& other) const;
};
static_assert(sizeof(QMsUndoRedoState) == 84);
static_assert(offsetof(QMsUndoRedoState, selectedTimeStep) == 0);
static_assert(offsetof(QMsUndoRedoState, selectedTargetTimeStep) == 4);
static_assert(offsetof(QMsUndoRedoState, selectedView) == 8);
static_assert(offsetof(QMsUndoRedoState, selectedSpectrumName) == 12);
static_assert(offsetof(QMsUndoRedoState, selectedComplexSelectionId) == 44);
static_assert(offsetof(QMsUndoRedoState, selectedComplexSelectionView) == 48);
static_assert(offsetof(QMsUndoRedoState, selectedComplexSelectionSpectrumName) == 52);

// Operation codes of records. Sub-analysis, spectrum and dynamics records
// carry an object that the callback reads from the file; the others carry a
// value (an int32 byte count and that many raw bytes).
enum QMsUndoRedoOp : int32_t {
    UndoNotKept = -1,             // never stored: an edit's undo, or a step's move to the
                                  // other chain, could not be written; the payload is the
                                  // message (payloadSize characters) for the user
    UndoAvailabilityChanged = 0,  // never stored: the availability notice
    UndoSubAnalysis = 1,
    UndoSpectrum = 2,
    UndoDynamics = 3,
    UndoGain = 4,                 // double, dB
    UndoAir = 5,                  // double
    UndoFilterEnabled = 6,        // one byte 0 or 1
    UndoAirEnabled = 7,
    UndoDynamicsEnabled = 8,
    UndoComplexSelectionSpectrum = 9,
    UndoCustomFirst = 10000,      // the owner's own value records
};

// Every write to the two files goes straight to the file (no stdio buffer),
// so that a failed write is seen at once: a record that could not be written
// whole is never linked into a chain, the history written before stays whole,
// and the callback hears op UndoNotKept with the reason.
//
// Replays one record. file is positioned after the state (and for a value
// record after its payload), so that the callback reads an object record's
// object itself. header is null when headerSize is 0 or less. payload is the
// caller's buffer given to undo/redo (null when none, and for object
// records); payloadSize is the stored size, which the callback compares with
// its buffer before using the bytes (a larger payload is not read). Op 0
// announces a change of undo or redo availability.
using QMsUndoRedoCallback = void (*)(OsiStructuredFile& file, int op, const QMsUndoRedoState& state,
                                     void* header, int headerSize, bool undoAvailable,
                                     bool redoAvailable, void* payload, int payloadSize, void* user);

class QMsUndoRedoManager {
public:
    static constexpr const char* FileClassName = "QMsUndoRedo";
    static constexpr int FileClassVersion = 0;
    static constexpr const char* RecordClassName = "UndoRedoRecord";
    static constexpr int RecordClassVersion = 0;

    // Closed, reset state, empty chains.
    QMsUndoRedoManager(QMsUndoRedoCallback callback, void* user);
    // A closed manager with no callback and nothing of the source.
    QMsUndoRedoManager(const QMsUndoRedoManager& other);
    QMsUndoRedoManager& operator=(const QMsUndoRedoManager&) = delete;
    // Closes, which deletes both files.
    virtual ~QMsUndoRedoManager();

    // Starts a new history for the session whose filter file is `file`: the
    // two files are writer's temporaries of this process (OsiWriterTemporary)
    // named from the filter file's name with ".undo" and ".redo", placed in
    // folder when one is given, and this manager's alone. False, closed,
    // when either cannot be created.
    bool open(const char* file, const char* folder);
    // Ends the history: tells the callback that nothing can be undone or
    // redone and deletes both files.
    void close();
    bool isOpen() const { return open_; }

    // A buffer of at least size bytes (its contents are not kept when it
    // grows).
    void* headerData(int size);

    // Start a record in the undo file with the current group number (no
    // group bookkeeping); the end closes its record block. A record whose
    // begin or end fails is taken out of the chain again (false).
    bool beginUndoRecord(const char* name, int op, int64_t& blockStart);
    bool beginUndoRecord(const char* name, int op, void* header, int headerSize, int64_t& blockStart);
    bool endUndoRecord(int64_t& blockStart);

    // Typed pairs: the begin writes the record and its "before" value, the
    // end its "after" value. With drop, the end removes the whole current
    // group from the undo history.
    bool beginAddUndo(const QMaSubAnalysis* node, const QMsUndoRedoState& state, const char* name,
                      int64_t& blockStart);
    bool endAddUndo(const QMaSubAnalysis* node, const QMsUndoRedoState& state, int64_t& blockStart,
                    bool drop);
    bool beginAddUndo(const QMaAverageSpectrum* spectrum, bool complexSelection,
                      const QMsUndoRedoState& state, const char* name, int64_t& blockStart);
    bool endAddUndo(const QMaAverageSpectrum* spectrum, const QMsUndoRedoState& state,
                    int64_t& blockStart, bool drop);
    bool beginAddUndo(const QMsDynamicRangeCharacteristic* curve, const QMsUndoRedoState& state,
                      const char* name, int64_t& blockStart);
    bool endAddUndo(const QMsDynamicRangeCharacteristic* curve, const QMsUndoRedoState& state,
                    int64_t& blockStart, bool drop);
    bool beginAddGainUndo(double gain, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddGainUndo(double gain, const QMsUndoRedoState& state, int64_t& blockStart, bool drop);
    bool beginAddAirUndo(double air, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddAirUndo(double air, const QMsUndoRedoState& state, int64_t& blockStart, bool drop);
    bool beginAddFilterEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddFilterEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart,
                                 bool drop);
    bool beginAddAirEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddAirEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart,
                              bool drop);
    bool beginAddDynamicsEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddDynamicsEnabledUndo(bool on, const QMsUndoRedoState& state, int64_t& blockStart,
                                   bool drop);
    // op at least UndoCustomFirst; size bytes of data (size above 0).
    bool beginAddCustomUndo(const char* name, int op, void* data, int size,
                            const QMsUndoRedoState& state, int64_t& blockStart);
    bool endAddCustomUndo(void* data, int size, const QMsUndoRedoState& state, int64_t& blockStart,
                          bool drop);

    // Open and close a group without a record, so that several typed pairs
    // become one undo step.
    void beginAddUndo();
    void endAddUndo(bool drop);
    // Removes the newest group from the undo chain.
    void dropAddUndo();

    // Replay the newest undo group (newest record first, "before" values) or
    // the newest redo group (oldest record first, "after" values). data and
    // size describe the caller's buffer for value payloads (data may be null).
    void undo(void* data, int size);
    void redo(void* data, int size);
    // Moves the head record of `from` to `to` and replays it; false when the
    // chain is empty or (unless first) the head belongs to another group.
    // A head that cannot be read, or that cannot be written to `to`, stays
    // where it is and is not replayed (false; the second is told as
    // UndoNotKept).
    bool doOp(OsiStructuredFile& from, int64_t& fromHead, OsiStructuredFile& to, int64_t& toHead,
              void* data, int size, int& group, int& op, bool first);

    bool undoAvailable() const { return undoHead_ != 0; }
    bool redoAvailable() const { return redoHead_ != 0; }
    const QMsUndoRedoState& state() const { return state_; }
    const string_ext<char>& undoPath() const { return undoFile_.path(); }
    // The file a record begun with beginUndoRecord is written to: its owner
    // writes the "before" and "after" blocks there before endUndoRecord.
    OsiStructuredFile& undoFile() { return undoFile_; }
    const string_ext<char>& redoPath() const { return redoFile_.path(); }
    // Why the last record could not be kept, in the user's words (empty
    // when none failed since open).
    const string_ext<char>& failure() const { return failure_; }

private:
    // What a typed pair stores as its payload.
    struct Payload {
        int op;
        const char* name;
        const QMaSubAnalysis* node;
        const QMaAverageSpectrum* spectrum;
        const QMsDynamicRangeCharacteristic* curve;
        const void* bytes;
        int size;
    };
    static Payload objectPayload(int op, const char* name);
    static Payload valuePayload(int op, const char* name, const void* bytes, int size);

    bool canRecord() const { return open_ && !inCallback_; }
    // Value records of the typed pairs, and those holding a switch.
    bool beginValue(int op, const char* name, const void* bytes, int size,
                    const QMsUndoRedoState& state, int64_t& blockStart);
    bool endValue(int op, const void* bytes, int size, const QMsUndoRedoState& state,
                  int64_t& blockStart, bool drop);
    bool beginSwitch(int op, const char* name, bool on, const QMsUndoRedoState& state,
                     int64_t& blockStart);
    bool endSwitch(int op, bool on, const QMsUndoRedoState& state, int64_t& blockStart, bool drop);
    void openGroup();
    // The availability notice at the end of an outermost group.
    void closeGroup(bool drop);
    bool beginTyped(const Payload& payload, const QMsUndoRedoState& state, int64_t& blockStart);
    bool endTyped(const Payload& payload, const QMsUndoRedoState& state, int64_t& blockStart,
                  bool drop);
    // One state-and-payload block.
    bool writeValueBlock(const Payload& payload);
    void notify(OsiStructuredFile& file, int op, void* header, int headerSize, void* payload,
                int payloadSize);
    // Removes both temporaries (their files closed first).
    void removeFiles();
    // A write to file failed: notes why (failure_), clears the error and
    // goes back to position, where the next record goes.
    void forgetFailedWrite(OsiStructuredFile& file, int64_t position, const char* what);
    // The record begun last is not whole: out of the chain (when it is the
    // head), and the next record goes where it began.
    void takeBackRecord();
    // A record of the group being recorded could not be written: the group
    // leaves the chain (the undo head goes back to where it was when the
    // group began), its later records are not written, and the callback is
    // told once.
    void loseGroup();
    // From's head could not be read or moved: from goes on writing at its
    // end, beyond every record of its chain.
    static void keepHead(OsiStructuredFile& from);

    QMsUndoRedoCallback callback_;
    void* user_;
    char* header_ = nullptr;
    int32_t headerCapacity_ = 0;
    OsiWriterTemporary undoTemporary_;
    OsiWriterTemporary redoTemporary_;
    OsiStructuredFile undoFile_;
    OsiStructuredFile redoFile_;
    int64_t undoHead_ = 0;
    int64_t redoHead_ = 0;
    // The record begun last: where it starts and the head before it.
    int64_t recordStart_ = -1;
    int64_t recordLink_ = 0;
    // The undo head when the outermost group opened, and whether a record of
    // that group could not be written.
    int64_t groupStartHead_ = 0;
    bool groupLost_ = false;
    string_ext<char> failure_;
    QMsUndoRedoState state_;
    int32_t groupCounter_ = 0;
    int32_t depth_ = 0;
    bool open_ = false;
    bool inCallback_ = false;
    bool undoAtGroupStart_ = false;
    bool redoAtGroupStart_ = false;
};
