/*
 * Keeps an edit history in two temporary files, one chain of records for undo and one for redo,
 * where each record starts with the position of the record before it in its chain. An edit is
 * recorded between a begin call and an end call. The begin writes the record's opening (link,
 * group, op, name, optional header) and a block holding the selection state and the "before"
 * value. The end adds a second such block with the "after" value and closes the record. Begins
 * nested at any depth share one group number; undo or redo moves each record of the head's group
 * into the other file and hands it to the callback with the value for that direction. A failed
 * write takes the whole group out of the chain and reports why as UndoNotKept.
 */
#include "qmsundoredo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cofilelock.h"
#include "copath.h"
#include "qmaaverage.h"
#include "qmadynamics.h"
#include "qmafilenames.h"
#include "qmasubanalysis.h"

namespace {

// The selection state is written and read back as its raw bytes, so a stored state is only
// meaningful to code with the same QMsUndoRedoState layout.
constexpr int StateSize = int(sizeof(QMsUndoRedoState));
// What the user is told of an edit whose record could not be written.
constexpr const char* NotKeptText = "Undo for this edit could not be kept: ";

// A null text leaves the field as it was. A text of NameSize - 1 bytes or more is cut there, and a
// shorter one is padded with zeros up to that length.
void copyName(char* field, const char* text)
{
    if (!text)
        return;
    // Bytes 0 .. 30 carry the text and its zero fill; byte 31 stays zero.
    std::strncpy(field, text, QMsUndoRedoState::NameSize - 1);
}

// Both fields end in a zero within NameSize bytes, so this compares the names up to their first
// zero.
bool sameName(const char* a, const char* b)
{
    return std::strncmp(a, b, QMsUndoRedoState::NameSize) == 0;
}

// These ops store an object written by its own write method rather than a size-prefixed byte
// block. On replay they get no payload, and the callback gets the file just past the stored state.
bool isObjectOp(int op)
{
    return op == UndoSubAnalysis || op == UndoSpectrum || op == UndoDynamics
           || op == UndoComplexSelectionSpectrum;
}

// Every 32-bit field of a record goes through these two helpers, so the group, op and size fields
// share the stream's Long encoding.
bool writeLong(OsiStructuredFile& file, int32_t value)
{
    return file.stream().write(&value, OsiFileStream::Long);
}

bool readLong(OsiStructuredFile& file, int32_t& value)
{
    return file.stream().read(&value, OsiFileStream::Long);
}

// A size of zero or less writes or reads nothing and counts as success, which lets a record
// without a header pass.
bool writeRaw(OsiStructuredFile& file, const void* bytes, int size)
{
    return size <= 0 || file.stream().write(bytes, OsiFileStream::RawBlock, 1, unsigned(size));
}

bool readRaw(OsiStructuredFile& file, void* bytes, int size)
{
    return size <= 0 || file.stream().read(bytes, OsiFileStream::RawBlock, 1, unsigned(size));
}

// Whether size bytes can still be read before the end of the block that ends
// at blockEnd: a stored size is never trusted beyond its record.
bool fitsInBlock(const OsiStructuredFile& file, int64_t blockEnd, int64_t size)
{
    int64_t position = 0;
    // For example, with the block ending at 200 and the file at 150, a size of 60 fails because
    // only 50 bytes remain. A negative size always fails.
    return size >= 0 && file.markPosition(position) && size <= blockEnd - position;
}

// Reads the back link of the record that begins at position. A link must
// point to an earlier record, since every record is written beyond all live
// ones; anything else would let a damaged file send a chain in circles.
bool readLink(OsiStructuredFile& file, int64_t position, int64_t& link)
{
    // A link of 0 is accepted and marks the end of the chain. For example, a record at 300 may
    // link to 100 or 0, but not to 300 or 500.
    return file.jumpPosition(position) && file.stream().read(&link, OsiFileStream::LongLong)
           && link >= 0 && link < position;
}

// Reads the back link and the group of the record that begins at position
// and leaves the file at the end of that record.
bool readLinkAndGroup(OsiStructuredFile& file, int64_t position, int64_t& link, int32_t& group)
{
    int64_t end = 0;
    if (!readLink(file, position, link))
        return false;
    if (!file.beginClass(QMsUndoRedoManager::RecordClassName, QMsUndoRedoManager::RecordClassVersion,
                         end))
        return false;
    // The group is the first field inside the record's class block, right after the back link.
    const bool ok = readLong(file, group);
    file.endBlock(end);
    return ok;
}

} // namespace

// ---- QMsUndoRedoState ----

void QMsUndoRedoState::reset()
{
    // Every byte is zeroed, padding and names included, so a state written raw carries no leftover
    // bytes and its names end in a zero. The three selections are then set to -1.
    std::memset(this, 0, sizeof *this);
    selectedTimeStep = -1;
    selectedTargetTimeStep = -1;
    selectedComplexSelectionId = -1;
}

// Follows copyName: a null text keeps the old name.
void QMsUndoRedoState::selectedSpectrum(const char* text)
{
    copyName(selectedSpectrumName, text);
}

void QMsUndoRedoState::selectedComplexSelectionSpectrum(const char* text)
{
    copyName(selectedComplexSelectionSpectrumName, text);
}

bool QMsUndoRedoState::selectedTimeStepChanged(const QMsUndoRedoState& other) const
{
    return selectedTimeStep != other.selectedTimeStep;
}

bool QMsUndoRedoState::selectedTargetTimeStepChanged(const QMsUndoRedoState& other) const
{
    return selectedTargetTimeStep != other.selectedTargetTimeStep;
}

bool QMsUndoRedoState::selectedViewChanged(const QMsUndoRedoState& other) const
{
    return selectedView != other.selectedView;
}

// Names are compared only up to their zero end, so bytes left after it by a shorter name make no
// difference.
bool QMsUndoRedoState::selectedSpectrumChanged(const QMsUndoRedoState& other) const
{
    return !sameName(selectedSpectrumName, other.selectedSpectrumName);
}

bool QMsUndoRedoState::selectedComplexSelectionIdChanged(const QMsUndoRedoState& other) const
{
    return selectedComplexSelectionId != other.selectedComplexSelectionId;
}

bool QMsUndoRedoState::selectedComplexSelectionViewChanged(const QMsUndoRedoState& other) const
{
    return selectedComplexSelectionView != other.selectedComplexSelectionView;
}

bool QMsUndoRedoState::selectedComplexSelectionSpectrumChanged(const QMsUndoRedoState& other) const
{
    return !sameName(selectedComplexSelectionSpectrumName,
                     other.selectedComplexSelectionSpectrumName);
}

// ---- QMsUndoRedoManager: life ----

QMsUndoRedoManager::QMsUndoRedoManager(QMsUndoRedoCallback callback, void* user)
    : callback_(callback), user_(user), undoFile_(FileClassName, FileClassVersion),
      redoFile_(FileClassName, FileClassVersion)
{
}

// A copy shares nothing with its source. It starts with no callback, no user pointer and no open
// files, like a manager built from two nulls.
QMsUndoRedoManager::QMsUndoRedoManager(const QMsUndoRedoManager&)
    : QMsUndoRedoManager(nullptr, nullptr)
{
}

// close frees the header buffer only for an open manager, so it is freed here too. After close it
// is null, and freeing null does nothing.
QMsUndoRedoManager::~QMsUndoRedoManager()
{
    close();
    std::free(header_);
}

// Any history already open is closed and its files removed first. A null file or an empty
// constructed name fails without creating anything.
bool QMsUndoRedoManager::open(const char* file, const char* folder)
{
    close();
    if (!file)
        return false;
    const QMaConstructFileName base(file, FilterFile, FilterFile, folder);
    if (!*base.c_str())
        return false;
    // Writer's temporaries: made exclusively, so two sessions of the same
    // filter never share a history, and named with this process's id and
    // locked, so a killed program's history goes with the next writer.
    const string_ext<char> name(base.c_str());
    undoFile_.stream().writeThrough(true);
    redoFile_.stream().writeThrough(true);
    // A failure text from an earlier session must not be reported for this one.
    failure_.clear();
    // If either temporary cannot be made, or the undo file cannot be opened, both temporaries are
    // removed and the manager stays closed.
    if (!undoTemporary_.createFile((name + ".undo").c_str())
        || !redoTemporary_.createFile((name + ".redo").c_str())
        || !undoFile_.open(undoTemporary_.path().c_str(), true)) {
        removeFiles();
        return false;
    }
    // The undo file is already open here, so it is closed before the temporaries are removed.
    if (!redoFile_.open(redoTemporary_.path().c_str(), true)) {
        undoFile_.close(false);
        removeFiles();
        return false;
    }
    // A head of 0 means an empty chain: undo and redo both start unavailable.
    undoHead_ = 0;
    redoHead_ = 0;
    groupLost_ = false;
    open_ = true;
    return true;
}

void QMsUndoRedoManager::removeFiles()
{
    undoTemporary_.remove();
    redoTemporary_.remove();
}

void QMsUndoRedoManager::close()
{
    if (!open_)
        return;
    undoFile_.close(false);
    redoFile_.close(false);
    state_.reset();
    undoHead_ = 0;
    redoHead_ = 0;
    // This is sent after both heads are zero, so the callback is told that neither undo nor redo
    // is available.
    notify(undoFile_, UndoAvailabilityChanged, nullptr, 0, nullptr, 0);
    removeFiles();
    std::free(header_);
    header_ = nullptr;
    headerCapacity_ = 0;
    open_ = false;
    // A close made from inside a callback would otherwise leave undo and redo refusing to run in
    // the next session.
    inCallback_ = false;
    undoAtGroupStart_ = false;
    redoAtGroupStart_ = false;
}

// The buffer only grows, and its old contents are not kept when it does. For example, with
// capacity 16, a request for 40 gets a new 40-byte buffer, and a later request for 8 reuses it. A
// failed allocation returns null with capacity 0, so the next call tries again.
void* QMsUndoRedoManager::headerData(int size)
{
    if (size > headerCapacity_) {
        std::free(header_);
        header_ = static_cast<char*>(std::malloc(std::size_t(size)));
        headerCapacity_ = header_ ? size : 0;
    }
    return header_;
}

void QMsUndoRedoManager::notify(OsiStructuredFile& file, int op, void* header, int headerSize,
                                void* payload, int payloadSize)
{
    if (!callback_)
        return;
    // While this is set, undo and redo called from the callback return at once, so a replay never
    // starts inside another.
    inCallback_ = true;
    callback_(file, op, state_, header, headerSize, undoHead_ != 0, redoHead_ != 0, payload,
              payloadSize, user_);
    inCallback_ = false;
}

// ---- Recording ----

bool QMsUndoRedoManager::beginUndoRecord(const char* name, int op, int64_t& blockStart)
{
    return beginUndoRecord(name, op, nullptr, 0, blockStart);
}

// The record is written where the undo file stands. A positive header size needs a header.
// blockStart receives the class block's handle, which the caller hands to endUndoRecord.
bool QMsUndoRedoManager::beginUndoRecord(const char* name, int op, void* header, int headerSize,
                                         int64_t& blockStart)
{
    if (!undoFile_.isOpen() || (headerSize > 0 && !header))
        return false;
    int64_t start = 0;
    if (!undoFile_.markPosition(start))
        return false;
    OsiFileStream& out = undoFile_.stream();
    // The record joins the chain only once its opening was written whole.
    const bool ok = out.write(&undoHead_, OsiFileStream::LongLong)
                    && undoFile_.beginClass(RecordClassName, RecordClassVersion, blockStart)
                    && writeLong(undoFile_, groupCounter_) && writeLong(undoFile_, op)
                    && out.write(name ? name : "", true) && writeLong(undoFile_, headerSize)
                    && writeRaw(undoFile_, header, headerSize) && undoFile_.ok();
    if (!ok) {
        forgetFailedWrite(undoFile_, start, NotKeptText);
        return false;
    }
    // The start and the previous head are kept so that takeBackRecord can unlink and overwrite
    // this record if a later write fails.
    recordStart_ = start;
    recordLink_ = undoHead_;
    undoHead_ = start;
    return true;
}

// This closes the record's class block. If closing fails, the record leaves the chain and the file
// rewinds to its start.
bool QMsUndoRedoManager::endUndoRecord(int64_t& blockStart)
{
    if (undoFile_.endBlock(blockStart) && undoFile_.ok())
        return true;
    takeBackRecord();
    return false;
}

void QMsUndoRedoManager::takeBackRecord()
{
    // The head is restored only if it still points at this record; a record already dropped leaves
    // the chain as it is.
    if (undoHead_ == recordStart_)
        undoHead_ = recordLink_;
    forgetFailedWrite(undoFile_, recordStart_, NotKeptText);
}

void QMsUndoRedoManager::forgetFailedWrite(OsiStructuredFile& file, int64_t position, const char* what)
{
    // The error is read before clearError wipes it. The rewind that follows lets the next record
    // overwrite the bytes that failed.
    const int error = file.writeError();
    failure_ = what;
    failure_ += OsiWriteFailureText(error, OsiFolderOf(file.path().c_str()).c_str());
    file.stream().clearError();
    file.jumpPosition(position);
}

void QMsUndoRedoManager::loseGroup()
{
    // Only the first failure in a group is reported; the later ones in the same group stay silent.
    if (groupLost_)
        return;
    groupLost_ = true;
    // Every record this group wrote so far leaves the chain, because undoHead_ goes back to where
    // openGroup found it.
    undoHead_ = groupStartHead_;
    notify(undoFile_, UndoNotKept, nullptr, 0, failure_.data(), int(failure_.size()));
}

QMsUndoRedoManager::Payload QMsUndoRedoManager::objectPayload(int op, const char* name)
{
    // An object payload carries no bytes; the caller then sets its one object pointer.
    return {op, name, nullptr, nullptr, nullptr, nullptr, 0};
}

QMsUndoRedoManager::Payload QMsUndoRedoManager::valuePayload(int op, const char* name,
                                                             const void* bytes, int size)
{
    return {op, name, nullptr, nullptr, nullptr, bytes, size};
}

void QMsUndoRedoManager::openGroup()
{
    // Only the outermost open starts a group. It saves the availability to compare at close, saves
    // the head to roll back to on a loss, and takes a new group number that every nested record
    // shares.
    if (depth_ == 0) {
        undoAtGroupStart_ = undoHead_ != 0;
        redoAtGroupStart_ = redoHead_ != 0;
        groupStartHead_ = undoHead_;
        groupLost_ = false;
        ++groupCounter_;
    }
    ++depth_;
}

void QMsUndoRedoManager::closeGroup(bool drop)
{
    // A dropped group sends no availability notification.
    if (drop) {
        // A lost group is out of the chain already: the newest group there
        // is an earlier edit's.
        if (!groupLost_)
            dropAddUndo();
        return;
    }
    // The callback hears only of a change. For example, an edit that fills an empty undo chain
    // notifies, while one added to a chain that already had records does not.
    if (depth_ == 0 && callback_
        && ((undoHead_ != 0) != undoAtGroupStart_ || (redoHead_ != 0) != redoAtGroupStart_))
        notify(undoFile_, UndoAvailabilityChanged, nullptr, 0, nullptr, 0);
}

bool QMsUndoRedoManager::writeValueBlock(const Payload& payload)
{
    int64_t block = 0;
    if (!undoFile_.beginBlock(block))
        return false;
    // A value block holds the raw state first, then either the object or a Long size followed by
    // that many bytes. The block is closed whatever failed before the result is given.
    bool ok = writeRaw(undoFile_, &state_, StateSize);
    if (payload.node)
        ok = payload.node->write(undoFile_, true, nullptr, false) && ok;
    else if (payload.spectrum)
        ok = payload.spectrum->write(undoFile_) && ok;
    else if (payload.curve)
        ok = payload.curve->write(undoFile_) && ok;
    else
        ok = ok && writeLong(undoFile_, payload.size) && writeRaw(undoFile_, payload.bytes, payload.size);
    return undoFile_.endBlock(block) && ok && undoFile_.ok();
}

bool QMsUndoRedoManager::beginTyped(const Payload& payload, const QMsUndoRedoState& state,
                                    int64_t& blockStart)
{
    // -1 tells endTyped that no record was begun, so it only lowers the depth that openGroup
    // raised.
    blockStart = -1;
    // The state given is the one stored in this record's "before" block.
    state_ = state;
    openGroup();
    // A group that lost a record keeps none: half an edit would be undone.
    if (groupLost_)
        return false;
    int64_t recordBlock = 0;
    if (!beginUndoRecord(payload.name, payload.op, recordBlock)) {
        loseGroup();
        return false;
    }
    if (!writeValueBlock(payload)) {
        // A record without a whole "before" value cannot be replayed: take
        // it back so that the next record takes its place.
        takeBackRecord();
        loseGroup();
        return false;
    }
    blockStart = recordBlock;
    return true;
}

bool QMsUndoRedoManager::endTyped(const Payload& payload, const QMsUndoRedoState& state,
                                  int64_t& blockStart, bool drop)
{
    if (blockStart < 0) {
        // Its begin failed after raising the depth: close the group it opened
        // without writing anything.
        if (depth_ > 0)
            --depth_;
        return false;
    }
    state_ = state;
    // If the group was lost since the begin, no "after" value is written and the record is not
    // ended.
    bool ok = !groupLost_;
    if (ok && !writeValueBlock(payload)) {
        takeBackRecord();
        ok = false;
    }
    ok = ok && endUndoRecord(blockStart);
    if (!ok)
        loseGroup();
    // The depth is lowered before closeGroup, so the outermost end sees depth 0 and may notify.
    --depth_;
    closeGroup(drop);
    return ok;
}

bool QMsUndoRedoManager::beginAddUndo(const QMaSubAnalysis* node, const QMsUndoRedoState& state,
                                      const char* name, int64_t& blockStart)
{
    if (!canRecord() || !node)
        return false;
    Payload payload = objectPayload(UndoSubAnalysis, name);
    payload.node = node;
    return beginTyped(payload, state, blockStart);
}

bool QMsUndoRedoManager::endAddUndo(const QMaSubAnalysis* node, const QMsUndoRedoState& state,
                                    int64_t& blockStart, bool drop)
{
    if (!canRecord() || !node)
        return false;
    // The name is stored only with the record's opening, so the end passes none.
    Payload payload = objectPayload(UndoSubAnalysis, nullptr);
    payload.node = node;
    return endTyped(payload, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddUndo(const QMaAverageSpectrum* spectrum, bool complexSelection,
                                      const QMsUndoRedoState& state, const char* name,
                                      int64_t& blockStart)
{
    if (!canRecord() || !spectrum)
        return false;
    Payload payload =
        objectPayload(complexSelection ? UndoComplexSelectionSpectrum : UndoSpectrum, name);
    payload.spectrum = spectrum;
    return beginTyped(payload, state, blockStart);
}

bool QMsUndoRedoManager::endAddUndo(const QMaAverageSpectrum* spectrum,
                                    const QMsUndoRedoState& state, int64_t& blockStart, bool drop)
{
    if (!canRecord() || !spectrum)
        return false;
    Payload payload = objectPayload(UndoSpectrum, nullptr);
    payload.spectrum = spectrum;
    return endTyped(payload, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddUndo(const QMsDynamicRangeCharacteristic* curve,
                                      const QMsUndoRedoState& state, const char* name,
                                      int64_t& blockStart)
{
    if (!canRecord() || !curve)
        return false;
    Payload payload = objectPayload(UndoDynamics, name);
    payload.curve = curve;
    return beginTyped(payload, state, blockStart);
}

bool QMsUndoRedoManager::endAddUndo(const QMsDynamicRangeCharacteristic* curve,
                                    const QMsUndoRedoState& state, int64_t& blockStart, bool drop)
{
    if (!canRecord() || !curve)
        return false;
    Payload payload = objectPayload(UndoDynamics, nullptr);
    payload.curve = curve;
    return endTyped(payload, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginValue(int op, const char* name, const void* bytes, int size,
                                    const QMsUndoRedoState& state, int64_t& blockStart)
{
    // The bytes are stored behind their size and are handed back on replay in the caller's buffer.
    return canRecord() && beginTyped(valuePayload(op, name, bytes, size), state, blockStart);
}

bool QMsUndoRedoManager::endValue(int op, const void* bytes, int size,
                                  const QMsUndoRedoState& state, int64_t& blockStart, bool drop)
{
    return canRecord() && endTyped(valuePayload(op, nullptr, bytes, size), state, blockStart, drop);
}

// A switch is stored as one raw byte 0 or 1.
bool QMsUndoRedoManager::beginSwitch(int op, const char* name, bool on,
                                     const QMsUndoRedoState& state, int64_t& blockStart)
{
    const uint8_t byte = on ? 1 : 0;
    return beginValue(op, name, &byte, 1, state, blockStart);
}

bool QMsUndoRedoManager::endSwitch(int op, bool on, const QMsUndoRedoState& state,
                                   int64_t& blockStart, bool drop)
{
    const uint8_t byte = on ? 1 : 0;
    return endValue(op, &byte, 1, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddGainUndo(double gain, const QMsUndoRedoState& state,
                                          int64_t& blockStart)
{
    // The double's 8 bytes are the stored value, and the record carries a fixed label as its name.
    return beginValue(UndoGain, "Change gain", &gain, sizeof gain, state, blockStart);
}

bool QMsUndoRedoManager::endAddGainUndo(double gain, const QMsUndoRedoState& state,
                                        int64_t& blockStart, bool drop)
{
    return endValue(UndoGain, &gain, sizeof gain, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddAirUndo(double air, const QMsUndoRedoState& state,
                                         int64_t& blockStart)
{
    return beginValue(UndoAir, "Change air", &air, sizeof air, state, blockStart);
}

bool QMsUndoRedoManager::endAddAirUndo(double air, const QMsUndoRedoState& state,
                                       int64_t& blockStart, bool drop)
{
    return endValue(UndoAir, &air, sizeof air, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddFilterEnabledUndo(bool on, const QMsUndoRedoState& state,
                                                   int64_t& blockStart)
{
    return beginSwitch(UndoFilterEnabled, "Toggle filter", on, state, blockStart);
}

bool QMsUndoRedoManager::endAddFilterEnabledUndo(bool on, const QMsUndoRedoState& state,
                                                 int64_t& blockStart, bool drop)
{
    return endSwitch(UndoFilterEnabled, on, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddAirEnabledUndo(bool on, const QMsUndoRedoState& state,
                                                int64_t& blockStart)
{
    return beginSwitch(UndoAirEnabled, "Toggle air", on, state, blockStart);
}

bool QMsUndoRedoManager::endAddAirEnabledUndo(bool on, const QMsUndoRedoState& state,
                                              int64_t& blockStart, bool drop)
{
    return endSwitch(UndoAirEnabled, on, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddDynamicsEnabledUndo(bool on, const QMsUndoRedoState& state,
                                                     int64_t& blockStart)
{
    return beginSwitch(UndoDynamicsEnabled, "Toggle dynamics", on, state, blockStart);
}

bool QMsUndoRedoManager::endAddDynamicsEnabledUndo(bool on, const QMsUndoRedoState& state,
                                                   int64_t& blockStart, bool drop)
{
    return endSwitch(UndoDynamicsEnabled, on, state, blockStart, drop);
}

bool QMsUndoRedoManager::beginAddCustomUndo(const char* name, int op, void* data, int size,
                                            const QMsUndoRedoState& state, int64_t& blockStart)
{
    // A custom op must be UndoCustomFirst or above, and it needs a name and at least one byte of
    // data.
    if (op < UndoCustomFirst || size <= 0 || !data || !name)
        return false;
    return beginValue(op, name, data, size, state, blockStart);
}

bool QMsUndoRedoManager::endAddCustomUndo(void* data, int size, const QMsUndoRedoState& state,
                                          int64_t& blockStart, bool drop)
{
    if (size < 1 || !data)
        return false;
    return endValue(UndoCustomFirst, data, size, state, blockStart, drop);
}

// Opening a group without writing a record lets several typed records between this call and
// endAddUndo share one group number, so one undo takes them all back.
void QMsUndoRedoManager::beginAddUndo()
{
    openGroup();
}

void QMsUndoRedoManager::endAddUndo(bool drop)
{
    // An end without a matching begin leaves the depth at 0 instead of going negative.
    if (depth_ > 0)
        --depth_;
    closeGroup(drop);
}

// Takes the newest group out of the undo chain. For example, records A (group 5) at 100, B (group
// 6) at 300 and C (group 6) at 500 with the head at 500: C and B go, the head becomes 100, and
// writing resumes at 300.
void QMsUndoRedoManager::dropAddUndo()
{
    if (!open_ || undoHead_ == 0)
        return;
    undoFile_.forReading();
    int64_t link = 0;
    int32_t dropped = 0;
    int64_t oldest = undoHead_;
    if (readLinkAndGroup(undoFile_, undoHead_, link, dropped)) {
        for (;;) {
            oldest = undoHead_;
            undoHead_ = link;
            int32_t group = 0;
            // The walk stops at the chain's end, at an unreadable record, or at the first record
            // of another group.
            if (link == 0 || !readLinkAndGroup(undoFile_, link, link, group) || group != dropped)
                break;
        }
    } else {
        // A head record whose group cannot be read leaves the chain alone,
        // and the chain goes on at its link when that is readable.
        undoHead_ = readLink(undoFile_, oldest, link) ? link : 0;
    }
    // The next record is written at the oldest dropped record's place and overwrites the dropped
    // group.
    undoFile_.jumpPosition(oldest);
    undoFile_.forWriting();
}

// ---- Replay ----

bool QMsUndoRedoManager::doOp(OsiStructuredFile& from, int64_t& fromHead, OsiStructuredFile& to,
                              int64_t& toHead, void* data, int size, int& group, int& op,
                              bool first)
{
    // Returns true when a record left the source chain, even one that could not be replayed.
    // Returns false at an empty chain, at a head of another group, or when the move failed.
    if (fromHead <= 0)
        return false;
    from.forReading();
    // Every record after the first must belong to the group the first one set; a head of another
    // group ends the replay.
    if (!first) {
        int64_t link = 0;
        int32_t headGroup = 0;
        if (readLinkAndGroup(from, fromHead, link, headGroup) && headGroup != group) {
            from.forWriting();
            return false;
        }
    }

    // The record leaves the source chain only once it is whole in the
    // other one; a head that cannot be read stays, with the chain behind it.
    int64_t link = 0;
    if (!readLink(from, fromHead, link)) {
        // The head stays in place, and the file goes back to writing at its end.
        keepHead(from);
        return false;
    }
    int64_t destination = 0;
    if (!to.markPosition(destination)) {
        keepHead(from);
        return false;
    }
    // The record takes the target's head as its back link, and its whole class block is copied
    // after it.
    const bool copied = to.stream().write(&toHead, OsiFileStream::LongLong) && to.copyBlock(from);
    if (!to.ok()) {
        // The failure text says which direction failed. The report goes out as UndoNotKept in both
        // directions.
        forgetFailedWrite(to, destination,
                          &from == &undoFile_ ? "This step could not be undone: "
                                              : "This step could not be redone: ");
        keepHead(from);
        notify(undoFile_, UndoNotKept, nullptr, 0, failure_.data(), int(failure_.size()));
        return false;
    }
    // A record that cannot be read whole is moved out of the chain but not
    // linked into the other one.
    fromHead = link;
    if (copied)
        toHead = destination;
    else
        to.jumpPosition(destination);

    int64_t recordEnd = 0;
    if (!from.beginClass(RecordClassName, RecordClassVersion, recordEnd)) {
        from.forWriting();
        return true;
    }
    int32_t storedGroup = 0;
    int32_t storedOp = 0;
    int32_t headerSize = 0;
    string_ext<char> name;
    bool readable = readLong(from, storedGroup) && readLong(from, storedOp) && from.stream().read(name)
                    && readLong(from, headerSize);
    if (readable) {
        // The first record's group becomes the one that the following calls compare with.
        group = storedGroup;
        op = storedOp;
    }
    void* header = nullptr;
    if (readable && headerSize > 0) {
        // The header size is checked against the record's end before a buffer is sized for it, so
        // a damaged size cannot make a huge allocation.
        readable = fitsInBlock(from, recordEnd, headerSize) && headerData(headerSize)
                   && readRaw(from, header_, headerSize);
        header = header_;
    }

    // The undo file replays "before" values, the redo file "after" values.
    int64_t valueEnd = 0;
    // A record in the redo file skips its first block, the "before" value, and reads its second.
    if (readable && &from == &redoFile_)
        readable = from.beginBlock(valueEnd) && from.endBlock(valueEnd);
    // The stored state replaces the current one, and the callback receives that state.
    readable = readable && from.beginBlock(valueEnd) && readRaw(from, &state_, StateSize);
    // The names end in a zero whatever the file held.
    state_.selectedSpectrumName[QMsUndoRedoState::NameSize - 1] = 0;
    state_.selectedComplexSelectionSpectrumName[QMsUndoRedoState::NameSize - 1] = 0;

    void* payload = nullptr;
    int32_t payloadSize = 0;
    if (readable && !isObjectOp(op)) {
        readable = readLong(from, payloadSize) && fitsInBlock(from, valueEnd, payloadSize);
        payload = data;
        // The bytes are copied into data only when they fit within size.
        if (readable && data && payloadSize <= size)
            readable = readRaw(from, data, payloadSize);
    }
    if (readable)
        notify(from, op, header, headerSize > 0 ? headerSize : 0, payload, payloadSize);

    // Whatever the callback left unread in the record is skipped.
    from.endBlock(recordEnd);
    from.forWriting();
    return true;
}

void QMsUndoRedoManager::keepHead(OsiStructuredFile& from)
{
    from.forWriting();
    // New records go after all live ones, which is what readLink relies on when it demands that
    // links point backwards.
    from.stream().seekEnd();
}

void QMsUndoRedoManager::undo(void* data, int size)
{
    if (!open_ || inCallback_ || undoHead_ == 0 || !callback_)
        return;
    // -1 stands until the head record sets the group. Each following record of that group is moved
    // in turn, newest first.
    int group = -1;
    int op = -1;
    if (doOp(undoFile_, undoHead_, redoFile_, redoHead_, data, size, group, op, true))
        while (doOp(undoFile_, undoHead_, redoFile_, redoHead_, data, size, group, op, false)) {
        }
}

// Undo pushes a group's records into the redo chain newest first, so the oldest ends up at the
// redo head. For example, an edit that wrote R1 and then R2 is undone as R2, R1 and redone as R1,
// R2, which leaves R2 at the undo head again.
void QMsUndoRedoManager::redo(void* data, int size)
{
    if (!open_ || inCallback_ || redoHead_ == 0 || !callback_)
        return;
    int group = -1;
    int op = -1;
    if (doOp(redoFile_, redoHead_, undoFile_, undoHead_, data, size, group, op, true))
        while (doOp(redoFile_, redoHead_, undoFile_, undoHead_, data, size, group, op, false)) {
        }
}
