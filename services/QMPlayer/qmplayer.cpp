#include "qmplayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cofile.h"
#include "cosync.h"
#include "qmaframework.h"
#include "qmserviceframe.h"
#include "qmsloadmodule.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor.h"

namespace {

int32_t clampedToInt32(int64_t value)
{
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// step - offset, kept within int32: the offset comes from the wire.
int32_t shifted(int32_t step, int32_t offset)
{
    return clampedToInt32(int64_t(step) - int64_t(offset));
}

// The play format for a channel count and a rate (Hz). The count comes from
// the selection as the peer sent it, so the derived sizes are worked out in
// 64 bits and kept within int32; the drivers read the rate only.
WAVEFORMATEX playFormat(int32_t channels, int32_t rate)
{
    const int64_t blockAlign = 2 * int64_t(channels);
    return {1, channels, rate, clampedToInt32(blockAlign * rate), clampedToInt32(blockAlign), 16, 28};
}

// Sets one switch of a processor; a change marks the switches as changed so
// that the design loads the matching responses.
void setSwitch(QMsProcessor& processor, bool& field, bool value)
{
    if (field != value) {
        field = value;
        processor.changed = true;
    }
}

// The design's analysis framework of an open stream, or null.
const QMaAnalysisFramework* frameworkOf(const QMsWaveStreamProcessor& stream)
{
    const QMsProcessor* processor = stream.processor();
    const QMsProcessDesign* design = processor ? processor->design() : nullptr;
    return design ? design->analysisFramework() : nullptr;
}

} // namespace

QMPlayerProvider::QMPlayerProvider(const char* folder)
{
    QmsLoadModule(folder);
    session_ = new QMsWaveStreamProcessor();
    reference_ = new QMsWaveStreamProcessor();
    coreAudioDriver_ = new QMsCoreAudioOutputDriver();
    cueEnd_ = -1;
}

void QMPlayerProvider::makePatient()
{
    session_->setPatient(true);
    reference_->setPatient(true);
}

QMPlayerProvider::~QMPlayerProvider()
{
    // The I/O thread reads the ring, which the streams fill: it stops first.
    if (playing_)
        endPlay();
    delete session_;
    delete reference_;
    if (coreAudioDriver_)
        coreAudioDriver_->removeReference();
}

int QMPlayerProvider::run(int argc, char** argv)
{
    // A client that has gone hears nothing more: playback stops as soon as
    // the loop sees the connection closed.
    return QMServiceRun(
        argc, argv, connection_,
        [this](int32_t id, int32_t size, const void* payload) { requests_.handle(id, size, payload); },
        [this] { return connection_ && play(*connection_); },
        [this] {
            if (playing_)
                endPlay();
        });
}

void QMPlayerProvider::processMessages()
{
    QMServiceProcessMessages(connection_, [this](int32_t id, int32_t size, const void* payload) {
        requests_.handle(id, size, payload);
    });
}

void QMPlayerProvider::dispatch(int32_t id, int32_t size, const void* payload)
{
    switch (id) {
    case QMPR_Open_Session: {
        QMPlayerOpenSessionRequest request;
        if (QmsReadRecord(size, payload, request))
            openSession(request);
        break;
    }
    case QMPR_Close_Session:
        // Carries no data: acted on whatever its size.
        stopWith(QMPS_Stopped_By_Close_Session);
        session_->close();
        break;
    case QMPR_Open_Reference: {
        QMPlayerOpenReferenceRequest request;
        if (QmsReadRecord(size, payload, request))
            openReference(request);
        break;
    }
    case QMPR_Close_Reference:
        stopWith(QMPS_Stopped_By_Close_Reference);
        reference_->close();
        break;
    case QMPR_Play: {
        QMPlayerPlayRequest request;
        if (QmsReadRecord(size, payload, request))
            playRequest(request);
        break;
    }
    case QMPR_Stop:
        stopWith(QMPS_Ended);
        break;
    case QMPR_Settings: {
        QMPlayerSettingsBlock settings;
        if (QmsReadRecord(size, payload, settings))
            settingsRequest(settings);
        break;
    }
    case QMPR_Query_Drivers: {
        QmsIntRecord request;
        if (QmsReadRecord(size, payload, request))
            enumerateDrivers(request.value);
        break;
    }
    case QMPR_Query_Channels: {
        QMPlayerQueryChannelsRequest request;
        if (QmsReadRecord(size, payload, request)) {
            QmsTerminateText(request.device);
            enumerateChannels(request.interfaceIndex, request.device);
        }
        break;
    }
    case QMPR_Select_Driver: {
        QMPlayerSelectDriverRequest request;
        if (QmsReadRecord(size, payload, request))
            selectDriver(request);
        break;
    }
    case QMPR_Set_Loop: {
        QmsIntRecord request;
        if (QmsReadRecord(size, payload, request))
            setLoop(request.value);
        break;
    }
    case QMPR_Acknowledge_Status: {
        // Any other size acknowledges one status.
        QmsIntRecord request{1};
        QmsReadRecord(size, payload, request);
        acknowledge(request.value);
        break;
    }
    default:
        break;
    }
}

int QMPlayerProvider::currentPosition() const
{
    const int position = session_->position();
    return cueEnd_ >= 1 && position > cueEnd_ ? cueStart_ : position;
}

void QMPlayerProvider::syncFilter(bool wait)
{
    if (!session_->isOpen())
        return;
    const int position = currentPosition();
    if (reference_->isOpen())
        reference_->syncFilter(shifted(position, referenceOffset_), wait);
    session_->syncFilter(position, wait);
}

void QMPlayerProvider::openSession(const QMPlayerOpenSessionRequest& given)
{
    QMPlayerOpenSessionRequest request = given;
    QmsTerminateText(request.audioPath);
    QmsTerminateText(request.designPath);
    QMPN_Open_Session_Data answer{};
    if (playing_) {
        // Only the design of the session that plays can change under it.
        if (std::strcmp(request.audioPath, session_->audioPath().c_str()) != 0)
            return;
        // The switch is pending while the disk thread reads the new file's
        // header (waiting for its lock if another process holds it): the
        // sound goes on with the old design meanwhile, and a refusal is
        // reported when it comes.
        sessionSwitch_ = request.designPath;
        if (!session_->openFilter(request.designPath))
            reportOpenFailure(*session_, QMPR_Open_Session, request.audioPath, request.designPath);
        answer.filterOnlyReloaded = 1;
        if (connection_)
            QmsSendRecord(*connection_, QMPN_Open_Session, answer);
        return;
    }
    const bool newlyOpened = !session_->isOpen();
    const bool ok = session_->open(request.audioPath, request.designPath, nullptr, 0, -1);
    session_->cue(request.startStep, -1);
    answer.ok = ok ? 1 : 0;
    answer.newlyOpened = newlyOpened ? 1 : 0;
    if (const QMaAnalysisFramework* framework = ok ? frameworkOf(*session_) : nullptr) {
        answer.samplingFrequency = framework->samplingFrequency();
        answer.samplesPerTimeStep = framework->samplesPerTimeStep();
        answer.numberOfTimeSteps = session_->processor()->design()->NumberOfTimeSteps;
    }
    if (ok) {
        answer.timeStep = session_->position();
        answer.format = session_->inputFormat();
    } else {
        // The reason comes first, so that the window has it when the answer
        // tells of the failure.
        reportOpenFailure(*session_, QMPR_Open_Session, request.audioPath, request.designPath);
    }
    if (connection_)
        QmsSendRecord(*connection_, QMPN_Open_Session, answer);
    syncFilter(true);
}

void QMPlayerProvider::openReference(const QMPlayerOpenReferenceRequest& given)
{
    QMPlayerOpenReferenceRequest request = given;
    QmsTerminateText(request.audioPath);
    QmsTerminateText(request.designPath);
    referenceGain_ = request.gain;
    if (playing_) {
        if (std::strcmp(request.audioPath, reference_->audioPath().c_str()) != 0)
            return;
        referenceSwitch_ = request.designPath;
        if (!reference_->openFilter(request.designPath))
            reportOpenFailure(*reference_, QMPR_Open_Reference, request.audioPath, request.designPath);
        return;
    }
    QMPN_Open_Reference_Data answer{};
    answer.ok = reference_->open(request.audioPath, request.designPath, nullptr, 0, -1) ? 1 : 0;
    if (!answer.ok)
        reportOpenFailure(*reference_, QMPR_Open_Reference, request.audioPath, request.designPath);
    if (connection_)
        QmsSendRecord(*connection_, QMPN_Open_Reference, answer);
    syncFilter(true);
}

void QMPlayerProvider::applySessionSettings(const QMPlayerSettingsBlock& settings)
{
    QMsProcessor* processor = session_->processor();
    if (!processor)
        return;
    processor->volume(settings.volume);
    processor->gain(settings.gain);
    setSwitch(*processor, processor->equaliser, settings.eq != 0);
    setSwitch(*processor, processor->air, settings.air != 0);
    setSwitch(*processor, processor->compressor, settings.compressor != 0);
    setSwitch(*processor, processor->roomEQ, settings.roomEQ != 0);
    processor->solo = QMsProcessorSolo(settings.solo);
}

void QMPlayerProvider::playRequest(const QMPlayerPlayRequest& request)
{
    referenceSelected_ = request.settings.referenceSelected != 0;
    cueStart_ = request.cueStart;
    cueEnd_ = request.cueEnd;
    session_->cue(cueStart_, cueEnd_);
    applySessionSettings(request.settings);
    if (reference_->isOpen()) {
        referenceOffset_ = request.referenceOffset;
        reference_->cue(shifted(cueStart_, referenceOffset_), shifted(cueEnd_, referenceOffset_));
        if (QMsProcessor* processor = reference_->processor()) {
            processor->volume(request.settings.volume);
            processor->gain(referenceGain_);
            setSwitch(*processor, processor->equaliser, true);
            setSwitch(*processor, processor->air, true);
            setSwitch(*processor, processor->compressor, true);
            setSwitch(*processor, processor->roomEQ, request.settings.roomEQ != 0);
            processor->solo = QMsProcessorSolo(request.settings.solo);
        }
    }
    if (!playing_)
        startPlayback(request);
}

void QMPlayerProvider::startPlayback(const QMPlayerPlayRequest& request)
{
    if (uint32_t(selection_.interfaceIndex) >= InterfaceCount) {
        driver_ = nullptr;
        reportStartFailure(LoadDriverFailure);
        return;
    }
    driver_ = coreAudioDriver_;
    driver_->windowHandle = request.window;
    driver_->channelNumbers(selection_.streams[0], selection_.channels[0], selection_.streams[1],
                            selection_.channels[1]);
    if (!session_->isOpen() || !driver_->open(selection_.device)) {
        reportStartFailure(OpenDriverFailure);
        return;
    }
    // The rate the session plays at: its input's, within 1 Hz of the
    // design's, which the stream checked at opening.
    const QMaAnalysisFramework* framework = frameworkOf(*session_);
    playRate_ = framework ? int32_t(std::lrint(framework->samplingFrequency())) : 0;
    const WAVEFORMATEX format = playFormat(selection_.count, playRate_);
    session_->reset();
    if (reference_->isOpen())
        reference_->reset();
    syncFilter(true);
    // The first seconds are read before the device asks for them; once it
    // plays, a cue never waits.
    session_->waitForReadAhead(QMsWaveStreamProcessor::CueWaitMs);
    if (reference_->isOpen())
        reference_->waitForReadAhead(QMsWaveStreamProcessor::CueWaitMs);
    const int block = session_->processor() ? session_->processor()->blockLength() : 0;
    playing_ = driver_->beginPlay(format, block, &QMPlayerProvider::initBufferCallback, this);
    if (!playing_) {
        // Nothing stays half-open: the next selection and channel listing
        // start afresh.
        driver_->close();
        reportStartFailure(BeginPlayFailure);
    }
}

void QMPlayerProvider::reportStartFailure(const char* text)
{
    if (!connection_)
        return;
    notifyErrorAbout(*connection_, text, QMPR_Play, QmsDeviceErrorMark, {});
    notifyStatus(*connection_, QMPS_Ended);
}

void QMPlayerProvider::selectDriver(const QMPlayerSelectDriverRequest& request)
{
    if (request.count < 1 || request.count > QMPlayerSelectDriverRequest::MaxChannels) {
        if (connection_)
            notifyErrorAbout(*connection_, SelectDriverFailure, QMPR_Select_Driver, QmsDeviceErrorMark, {});
        return;
    }
    selection_ = request;
    QmsTerminateText(selection_.device);
}

string_ext<char> QMPlayerProvider::openFailureText(const QMsWaveStreamProcessor& stream, const char* audio,
                                                   const char* design)
{
    using Failure = QMsWaveStreamProcessor::Failure;
    string_ext<char> text;
    switch (stream.failure()) {
    case Failure::Locked:
        return stream.lockFailure();
    case Failure::Audio:
        text = "The audio file cannot be opened";
        if (audio && *audio) {
            text += ": ";
            if (stream.sourceError() != 0)
                text += OsiReadFailureText(stream.sourceError(), audio);
            else
                text += string_ext<char>("\"") + audio + "\" is not a sound file that can be played.";
        }
        return text;
    case Failure::Format:
        return "The filter realisation was made for audio of another sampling rate or channel count.";
    case Failure::Length:
        return "The filter realisation is shorter than the audio file: it was made for another file.";
    case Failure::Mismatch:
        return "The new filter realisation does not fit the audio that is playing.";
    case Failure::Setup:
        return "The audio cannot be prepared for playback.";
    case Failure::Thread:
        return "The player cannot start the threads that read the audio and its filter realisation ahead.";
    default:
        text = "The filter realisation's design file is missing, incomplete or damaged";
        if (design && *design)
            text += ": " + QMServiceDesignReadFailure(design);
        return text;
    }
}

bool QMPlayerProvider::realisationFailure(const QMsWaveStreamProcessor& stream)
{
    using Failure = QMsWaveStreamProcessor::Failure;
    switch (stream.failure()) {
    case Failure::Design:
    case Failure::Format:
    case Failure::Length:
    case Failure::Mismatch:
    case Failure::Damaged:
        return true;
    default:
        return false;
    }
}

void QMPlayerProvider::reportOpenFailure(const QMsWaveStreamProcessor& stream, int32_t requestId, const char* audio,
                                         const char* design)
{
    if (connection_)
        notifyErrorAbout(*connection_, openFailureText(stream, audio, design).c_str(), requestId,
                         realisationFailure(stream) ? QmsRealisationErrorMark : 0,
                         {audio, design, stream.audioPath().c_str(), stream.designPath().c_str(),
                          switchAsked(stream).c_str()});
}

const string_ext<char>& QMPlayerProvider::switchAsked(const QMsWaveStreamProcessor& stream) const
{
    return &stream == reference_ ? referenceSwitch_ : sessionSwitch_;
}

void QMPlayerProvider::reportRefusedSwitches()
{
    // Called between the blocks that feed the device: the design is not
    // read again here to learn why it was refused.
    if (session_->takeRefusedSwitch())
        reportOpenFailure(*session_, QMPR_Open_Session, nullptr, nullptr);
    if (reference_->takeRefusedSwitch())
        reportOpenFailure(*reference_, QMPR_Open_Reference, nullptr, nullptr);
}

void QMPlayerProvider::settingsRequest(const QMPlayerSettingsBlock& settings)
{
    referenceSelected_ = settings.referenceSelected != 0;
    applySessionSettings(settings);
    if (!reference_->isOpen())
        return;
    if (QMsProcessor* processor = reference_->processor()) {
        processor->volume(settings.volume);
        setSwitch(*processor, processor->roomEQ, settings.roomEQ != 0);
        processor->solo = QMsProcessorSolo(settings.solo);
    }
}

void QMPlayerProvider::setLoop(int32_t end)
{
    cueEnd_ = end;
    session_->endTimeStep(cueEnd_);
    if (reference_->isOpen())
        reference_->endTimeStep(shifted(cueEnd_, referenceOffset_));
}

void QMPlayerProvider::acknowledge(int32_t count)
{
    unacknowledged_ = shifted(unacknowledged_, count);
}

void QMPlayerProvider::stopWith(int code)
{
    if (!playing_)
        return;
    endPlay();
    if (connection_)
        notifyStatus(*connection_, code);
}

void QMPlayerProvider::endPlay()
{
    if (driver_) {
        driver_->endPlay();
        driver_->close();
    }
    playing_ = false;
}

bool QMPlayerProvider::play(OsiServiceProvider& connection)
{
    if (!playing_ || !driver_)
        return false;
    bool tick = false;
    MdlInterleavedBuffer* buffer = driver_->getBuffer(BufferTimeoutMs, &tick);
    if (!buffer) {
        // No buffer came back: the device is slow, or it has failed and will
        // never take another.
        if (!driver_->isRunning()) {
            endPlay();
            notifyErrorAbout(connection, DeviceFailure, QMPR_Play, QmsDeviceErrorMark, {});
            notifyStatus(connection, QMPS_Ended);
        }
        return true;
    }
    const bool more = fillBuffer(buffer);
    driver_->releaseBuffer(buffer);
    // A design switch whose header a disk thread has read is taken once the
    // block is with the device; nothing here reads a file.
    session_->retrySwitch();
    reference_->retrySwitch();
    reportRefusedSwitches();
    if (!more) {
        // The data has ended: the ring plays out before the device stops,
        // so the last blocks are heard. Each buffer comes back within a few
        // block periods unless the device has stalled.
        const int64_t blockMs = int64_t(driver_->framesPerBuffer()) * 1000 / std::max(playRate_, 1);
        driver_->drainBuffers(int(std::min<int64_t>(4 * blockMs + 200, 60000)));
        endPlay();
        reportBlockFailures(connection);
        notifyStatus(connection, QMPS_Ended);
    } else if (tick) {
        notifyStatus(connection, QMPS_Playing);
    }
    return true;
}

bool QMPlayerProvider::fillBuffer(MdlInterleavedBuffer* buffer)
{
    bool more = true;
    if (reference_->isOpen()) {
        reference_->fillBuffer(referenceSelected_ ? buffer : nullptr, more, nullptr);
        // A reference that fails ends playback, heard or not: switching to
        // it would otherwise find it silent.
        if (reference_->blockFailed()) {
            if (buffer)
                buffer->reset();
            return false;
        }
    } else if (referenceSelected_ && buffer)
        // No reference to hear: silence, not the blocks the ring buffer held
        // from before, played over and over.
        buffer->reset();
    if (!session_->isOpen())
        return false;
    more = true;
    const bool ok = session_->fillBuffer(referenceSelected_ ? nullptr : buffer, more, nullptr);
    // A block that failed (a source cut short or failing to read, a design
    // that can no longer be read, a chain that failed) ends playback, loop
    // or not, also when it was the first block, filled before the ring
    // started.
    if (session_->blockFailed())
        return false;
    if (ok && more)
        return true;
    if (cueEnd_ != -1 && cueStart_ < cueEnd_) {
        if (reference_->isOpen())
            reference_->cue(shifted(cueStart_, referenceOffset_), shifted(cueEnd_, referenceOffset_));
        session_->cue(cueStart_, cueEnd_);
        return true;
    }
    return false;
}

void QMPlayerProvider::reportBlockFailures(OsiServiceProvider& connection)
{
    for (const QMsWaveStreamProcessor* stream : {session_, reference_})
        if (stream->isOpen() && stream->blockFailed())
            notifyErrorAbout(connection, stream->blockFailureMessage().c_str(), QMPR_Play, 0,
                             {stream->audioPath().c_str(), stream->designPath().c_str()});
}

void QMPlayerProvider::initBufferCallback(MdlInterleavedBuffer* buffer, void* provider)
{
    if (provider)
        static_cast<QMPlayerProvider*>(provider)->fillBuffer(buffer);
}

void QMPlayerProvider::notifyStatus(OsiServiceProvider& connection, int code)
{
    if (code == QMPS_Playing && unacknowledged_ > StatusWindow)
        return;
    QMPN_Status_Data record{};
    record.code = code;
    record.playing = playing_ ? 1 : 0;
    record.referenceSelected = referenceSelected_ ? 1 : 0;
    double volume = 0.0;
    double gain = 0.0;
    bool eq = false;
    bool roomEQ = false;
    bool air = false;
    bool compressor = false;
    QMsProcessorSolo solo = QMsSoloStereo;
    session_->queryState(&volume, &gain, &eq, &roomEQ, &air, &compressor, &solo);
    record.volume = volume;
    record.gain = gain;
    record.eq = eq ? 1 : 0;
    record.roomEQ = roomEQ ? 1 : 0;
    record.air = air ? 1 : 0;
    record.compressor = compressor ? 1 : 0;
    record.solo = int32_t(solo);

    int latency = 0;
    if (driver_ && driver_->framesPerBuffer() > 0)
        latency = driver_->deviceFrames() / driver_->framesPerBuffer();
    int position = 0;
    double level = 1.0;
    double meters[4] = {};
    session_->status(latency, position, level, &meters[0], &meters[1], &meters[2], &meters[3]);
    if (referenceSelected_) {
        // Level and meters describe what is heard; the position stays the
        // session's.
        int discarded = 0;
        reference_->status(latency, discarded, level, &meters[0], &meters[1], &meters[2], &meters[3]);
    }
    record.position = position;
    record.gainFactor = level;
    record.meter1[0] = meters[0];
    record.meter2[0] = meters[1];
    record.meter3[0] = meters[2];
    record.meter4[0] = meters[3];
    unacknowledged_ = shifted(unacknowledged_, -1);
    QmsSendRecord(connection, QMPN_Status, record);
}

void QMPlayerProvider::notifyError(OsiServiceProvider& connection, const char* text, int requestId)
{
    notifyErrorAbout(connection, text, requestId, 0, {});
}

void QMPlayerProvider::notifyErrorAbout(OsiServiceProvider& connection, const char* text, int requestId, char mark,
                                        const std::vector<const char*>& paths)
{
    if (!text)
        return;
    QMPN_Error_Data record{};
    record.requestId = requestId;
    // The reason after a long file name is kept, and the mark's byte is free.
    QmsCopyText(record.message, QMServiceFitText(text, QmsErrorMarkByte - 1, paths).c_str());
    if (mark != 0)
        qmsMarkError(record, mark);
    QmsSendRecord(connection, QMPN_Error, record);
}

void QMPlayerProvider::enumerateDrivers(int index) const
{
    if (!connection_ || !connection_->isConnected() || uint32_t(index) >= InterfaceCount)
        return;
    const QmsIntRecord mark{0};
    QmsSendRecord(*connection_, QMPN_Query_Drivers_Begin, mark);
    coreAudioDriver_->enumerateDrivers(&QMPlayerProvider::enumerateDriversCallback,
                                       const_cast<QMPlayerProvider*>(this));
    QmsSendRecord(*connection_, QMPN_Query_Drivers_End, mark);
}

void QMPlayerProvider::enumerateChannels(int index, const char* name) const
{
    if (!connection_ || !connection_->isConnected() || uint32_t(index) >= InterfaceCount)
        return;
    // An open device (for example while playing) lists its own channels
    // whatever name is asked.
    const bool openedHere = !coreAudioDriver_->isOpen() && coreAudioDriver_->open(name);
    const QmsIntRecord mark{0};
    QmsSendRecord(*connection_, QMPN_Query_Channels_Begin, mark);
    coreAudioDriver_->enumerateChannels(&QMPlayerProvider::enumerateChannelsCallback,
                                        const_cast<QMPlayerProvider*>(this));
    QmsSendRecord(*connection_, QMPN_Query_Channels_End, mark);
    if (openedHere)
        coreAudioDriver_->close();
}

void QMPlayerProvider::enumerateDriversCallback(const char* name, void* provider)
{
    auto* self = static_cast<QMPlayerProvider*>(provider);
    if (!name || !self || !self->connection_ || !self->connection_->isConnected())
        return;
    QMPN_Query_Drivers_Record record{};
    record.zero = self->zero_;
    QmsCopyText(record.device, name);
    QmsSendRecord(*self->connection_, QMPN_Query_Drivers_Data, record);
}

void QMPlayerProvider::enumerateChannelsCallback(const char* label, int stream, int channel, void* provider)
{
    auto* self = static_cast<QMPlayerProvider*>(provider);
    if (!label || !self || !self->connection_ || !self->connection_->isConnected())
        return;
    QMPN_Query_Channels_Record record{};
    record.zero = self->zero_;
    QmsCopyText(record.label, label);
    record.stream = stream;
    record.channel = channel;
    QmsSendRecord(*self->connection_, QMPN_Query_Channels_Data, record);
}

QMsCoreAudioOutputDriver* QMPlayerProvider::driver(int index) const
{
    return uint32_t(index) < InterfaceCount ? coreAudioDriver_ : nullptr;
}
