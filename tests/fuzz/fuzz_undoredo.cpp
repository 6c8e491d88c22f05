// The undo and redo files replayed over damage: a short history of value
// records (gain, air, the switches and an owner's record) is written, the
// input then overwrites bytes of the undo file through the manager's own
// stream, and the history is undone and redone as the input's last bytes
// say. The callback only looks at what it is given.
#include <cstring>
#include <vector>

#include "qmfuzz.h"
#include "qmsundoredo.h"

namespace {

// Touches everything the manager hands over, so that the sanitizers see a
// state, header or payload that is not what it claims.
void touch(OsiStructuredFile&, int, const QMsUndoRedoState& state, void* header, int headerSize, bool, bool,
           void* payload, int payloadSize, void* user)
{
    auto* sum = static_cast<unsigned*>(user);
    *sum += unsigned(state.selectedTimeStep) + unsigned(std::strlen(state.selectedSpectrumName))
            + unsigned(std::strlen(state.selectedComplexSelectionSpectrumName));
    if (header && headerSize > 0)
        *sum += static_cast<const uint8_t*>(header)[headerSize - 1];
    if (payload && payloadSize > 0 && payloadSize <= 16)
        *sum += static_cast<const uint8_t*>(payload)[payloadSize - 1];
}

void record(QMsUndoRedoManager& manager, int kind, int i)
{
    QMsUndoRedoState state;
    state.selectedTimeStep = i;
    state.selectedSpectrum("Mid");
    int64_t start = 0;
    switch (kind % 4) {
    case 0:
        if (manager.beginAddGainUndo(i, state, start))
            manager.endAddGainUndo(i + 1.0, state, start, false);
        break;
    case 1:
        if (manager.beginAddAirUndo(0.5, state, start))
            manager.endAddAirUndo(0.25, state, start, false);
        break;
    case 2:
        if (manager.beginAddFilterEnabledUndo(true, state, start))
            manager.endAddFilterEnabledUndo(false, state, start, false);
        break;
    default: {
        int32_t value[3] = {i, -i, 7};
        if (manager.beginAddCustomUndo("Custom", UndoCustomFirst + 1, value, sizeof value, state, start))
            manager.endAddCustomUndo(value, sizeof value, state, start, false);
        break;
    }
    }
}

} // namespace

// Input: records to write (first byte), then patches of four bytes each
// (offset, two bytes little-endian, into the undo file; value; a step: bit 0
// undo or redo, bit 1 whether to step before the next patch).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    unsigned sum = 0;
    QMsUndoRedoManager manager(&touch, &sum);
    if (!manager.open(qmfuzz::folder().path("song.qmf").c_str(), nullptr))
        return 0;
    const int records = 1 + data[0] % 8;
    manager.beginAddUndo();
    record(manager, 0, 0);
    record(manager, 3, 1);
    manager.endAddUndo(false);
    for (int i = 2; i < records + 2; ++i)
        record(manager, i, i);
    std::vector<uint8_t> buffer(16, 0);
    OsiFileStream& undoStream = manager.undoFile().stream();
    const int64_t length = undoStream.size();
    for (std::size_t at = 1; at + 4 <= size; at += 4) {
        const int64_t offset = data[at] | (data[at + 1] << 8);
        if (length > 0 && undoStream.seek(offset % length)) {
            undoStream.write(&data[at + 2], OsiFileStream::UnsignedCharacter);
            undoStream.flush();
        }
        undoStream.seekEnd();
        const uint8_t step = data[at + 3];
        if (step & 2) {
            if (step & 1)
                manager.redo(buffer.data(), int(buffer.size()));
            else
                manager.undo(buffer.data(), int(buffer.size()));
        }
    }
    for (int i = 0; i < records + 2; ++i)
        manager.undo(buffer.data(), int(buffer.size()));
    for (int i = 0; i < records + 2; ++i)
        manager.redo(buffer.data(), int(buffer.size()));
    manager.close();
    return 0;
}
