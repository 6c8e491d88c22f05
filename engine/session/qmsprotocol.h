// The application records exchanged between the session engine and the four
// service programs (QMPlayer, QMRender, QMAnalyser, QMUtil) over the loopback
// transport: their ids, exact sizes and field layouts, shared by the clients
// and the services. Records travel as they lie in memory, so each one is
// packed to 4 bytes (doubles at 4-byte offsets), uses fixed-width fields only,
// and has its size and every field offset asserted below. A receiver acts on a
// record only when its size equals the size of its id.
//
// A double of a record may lie at a 4-byte offset: read or write it by value
// (assignment, copy to a local), never through a reference or pointer, which
// would be misaligned.
//
// Conventions: time positions in time steps of the design's analysis
// framework, gains and volumes in dB, booleans as one byte 0 or 1. The sender
// zero-fills a record before it sets any field (value-initialise: `Rec r{};`),
// so the end of every text field and every reserved byte is zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "service records are little-endian and copied as they lie in memory");

// Text field widths in bytes, terminating zero included.
constexpr int32_t QmsPathSize = 1024;
constexpr int32_t QmsDeviceNameSize = 256;
constexpr int32_t QmsSpectrumNameSize = 64;
constexpr int32_t QmsMessageSize = 1024;

// Copies at most N - 1 characters of text into a text field and zero-fills
// the rest, so the field always ends with a zero; a null text leaves it empty.
template <size_t N>
void QmsCopyText(char (&field)[N], const char* text)
{
    static_assert(N > 0);
    std::memset(field, 0, N);
    if (text)
        std::strncpy(field, text, N - 1);
}

// Terminates a text field that came from the wire at its last byte, so a
// peer that filled the whole field cannot make a reader run past it.
template <size_t N>
void QmsTerminateText(char (&field)[N])
{
    static_assert(N > 0);
    field[N - 1] = 0;
}

#pragma pack(push, 4)

// ---------------------------------------------------------------------------
// QMPlayer

// Request ids of QMPlayer.
enum QMPlayerRequestId : int32_t {
    QMPR_Open_Session = 1,
    QMPR_Close_Session = 2,
    QMPR_Open_Reference = 3,
    QMPR_Close_Reference = 4,
    QMPR_Play = 5,
    QMPR_Stop = 6,
    QMPR_Settings = 7,
    QMPR_Query_Drivers = 8,
    QMPR_Query_Channels = 9,
    QMPR_Select_Driver = 10,
    QMPR_Set_Loop = 11,
    QMPR_Acknowledge_Status = 17,
};

// Notification ids of QMPlayer.
enum QMPlayerNotificationId : int32_t {
    QMPN_Open_Session = 12,
    QMPN_Open_Reference = 13,
    QMPN_Status = 14,
    QMPN_Query_Drivers_Data = 15,
    QMPN_Query_Channels_Data = 16,
    QMPN_Query_Drivers_Begin = 18,
    QMPN_Query_Drivers_End = 19,
    QMPN_Query_Channels_Begin = 20,
    QMPN_Query_Channels_End = 21,
    QMPN_Error = 22,
};

// Status codes carried by QMPN_Status_Data.
enum QMPlayerStatusCode : int32_t {
    QMPS_Stopped_By_Close_Session = 2,
    QMPS_Stopped_By_Close_Reference = 4,
    QMPS_Playing = 5,
    QMPS_Ended = 6,
};

// Every record of 4 bytes that carries one int32: closeSession, closeReference
// and stop (0), queryDrivers (interface index), setLoop (loop end step, -1 for
// none), acknowledgeStatus (statuses consumed), the query begin and end
// notifications (0), and the job requests and notifications that carry a job id.
struct QmsIntRecord {
    int32_t value;
};

// openSession (1): the session's audio file and its process design file.
struct QMPlayerOpenSessionRequest {
    char audioPath[QmsPathSize];
    char designPath[QmsPathSize]; // empty when the engine gives none
    int32_t startStep;            // time step to cue to after opening
};

// openReference (3).
struct QMPlayerOpenReferenceRequest {
    char audioPath[QmsPathSize];
    char designPath[QmsPathSize];
    double gain; // reference gain, dB
};

// The switches and levels shared by play and settings; the whole of settings (7).
struct QMPlayerSettingsBlock {
    uint8_t referenceSelected; // the listener hears the reference
    uint8_t eq;
    uint8_t air;
    uint8_t compressor;
    uint8_t roomEQ;
    uint8_t zero[3];
    int32_t solo;   // QMsProcessorSolo: 0 stereo, 1 left, 2 right, 3 mid, 4 side
    double volume;  // dB, clamped by the processor to -100 .. 0
    double gain;    // dB, clamped by the processor to -20 .. +20
};

// play (5).
struct QMPlayerPlayRequest {
    QMPlayerSettingsBlock settings;
    int32_t cueStart;        // time step
    int32_t cueEnd;          // time step; -1 for none
    int32_t referenceOffset; // the reference plays at session step minus this
    uint32_t window;         // the window's native handle; 0 when only the cue moves
};

// queryChannels (9).
struct QMPlayerQueryChannelsRequest {
    int32_t interfaceIndex; // 0 to 4
    char device[QmsDeviceNameSize];
};

// selectDriver (10).
struct QMPlayerSelectDriverRequest {
    static constexpr int32_t MaxChannels = 8;
    int32_t interfaceIndex; // 0 to 4; 5 or more makes the next play fail
    char device[QmsDeviceNameSize];
    int32_t count;                   // valid entries in the arrays, 1 to 8
    int32_t streams[MaxChannels];    // stream per output channel: 0 left, 1 right
    int32_t channels[MaxChannels];   // channel within that stream
};

// QMPN_Open_Session (12).
struct QMPN_Open_Session_Data {
    uint8_t ok;
    uint8_t newlyOpened;
    uint8_t filterOnlyReloaded;
    uint8_t zero;
    double samplingFrequency;  // Hz, of the design's analysis framework
    int32_t samplesPerTimeStep;
    int32_t numberOfTimeSteps;
    int32_t timeStep;          // the session stream's step after cueing
    int32_t format;            // libsndfile format code of the audio file
};

// QMPN_Open_Reference (13).
struct QMPN_Open_Reference_Data {
    uint8_t ok;
};

// notifyStatus (14).
struct QMPN_Status_Data {
    static constexpr int32_t MeterSize = 8;
    int32_t code; // QMPlayerStatusCode
    uint8_t playing;
    uint8_t referenceSelected;
    uint8_t eq;
    uint8_t air;
    uint8_t compressor;
    uint8_t roomEQ;
    uint8_t zero[2];
    int32_t solo;
    double volume;     // dB
    double gain;       // dB
    int32_t position;  // time step, output latency taken off, not below 0
    double gainFactor; // limiter gain factor; 1.0 is no reduction
    double meter1[MeterSize];
    double meter2[MeterSize];
    double meter3[MeterSize];
    double meter4[MeterSize];
};

// QMPN_Query_Drivers_Data (15).
struct QMPN_Query_Drivers_Record {
    int32_t zero;
    char device[QmsDeviceNameSize];
};

// QMPN_Query_Channels_Data (16).
struct QMPN_Query_Channels_Record {
    int32_t zero;
    char label[QmsDeviceNameSize]; // empty for a device with one output stream
    int32_t stream;
    int32_t channel;
};

// notifyError (22).
struct QMPN_Error_Data {
    int32_t requestId;
    char message[QmsDeviceNameSize];
};

// The player's error texts about its output device: the driver could not be
// loaded, opened or started, a selection cannot be played, or the device
// stopped while playing. Every other failure of playback names its file and
// the cause.
constexpr const char* QmsLoadDriverFailure = "Failed to load driver";
constexpr const char* QmsOpenDriverFailure = "Failed to open driver";
constexpr const char* QmsBeginPlayFailure = "Failed driver begin play operation";
constexpr const char* QmsDeviceFailure = "The audio device failed during playback";
constexpr const char* QmsSelectDriverFailure = "Failed to select driver";

// An error's kind is marked in the last byte of the record's message,
// which no text reaches (a marked text ends with its NUL before it): the
// window chooses what it says by the mark, whatever the wording. Unmarked
// records hold 0 there, as every record did before. An error about the
// output device is marked 'D'; an open or design switch refused for its
// filter realisation (it cannot be read, or was made for other audio) 'R'.
constexpr std::size_t QmsErrorMarkByte = QmsDeviceNameSize - 1;
constexpr char QmsDeviceErrorMark = 'D';
constexpr char QmsRealisationErrorMark = 'R';

// Marks an error record with a kind; a text too long to leave the mark's
// byte free is left unmarked.
inline void qmsMarkError(QMPN_Error_Data& error, char mark)
{
    if (strnlen(error.message, QmsErrorMarkByte) < QmsErrorMarkByte)
        error.message[QmsErrorMarkByte] = mark;
}

// Whether an error record is marked with that kind.
inline bool qmsErrorMarked(const QMPN_Error_Data& error, char mark)
{
    return error.message[QmsErrorMarkByte] == mark && strnlen(error.message, QmsErrorMarkByte) < QmsErrorMarkByte;
}

// Marks an error record as one about the output device.
inline void qmsMarkDeviceFailure(QMPN_Error_Data& error)
{
    qmsMarkError(error, QmsDeviceErrorMark);
}

// Whether an error record is marked as one about the output device.
inline bool qmsIsDeviceFailure(const QMPN_Error_Data& error)
{
    return qmsErrorMarked(error, QmsDeviceErrorMark);
}

// ---------------------------------------------------------------------------
// QMRender and QMAnalyser

// Request ids of QMRender.
enum QMRenderRequestId : int32_t {
    QMRR_Render = 1,
    QMRR_Kill = 2,
};

// Request ids of QMAnalyser (1 and 2 are swapped against QMRender's).
enum QMAnalyserRequestId : int32_t {
    QMAR_Kill = 1,
    QMAR_Analyse = 2,
};

// Job notification ids of QMRender and QMAnalyser.
enum QmsJobNotificationId : int32_t {
    QmsJobNewJob = 3,
    QmsJobBegin = 4,
    QmsJobProgress = 5,
    QmsJobEnd = 6,
    QmsJobFailed = 7,
};

// The job id that names the job being run in a kill request; never a job's id.
constexpr int32_t QmsRunningJobId = -1;
// The code of every job failure notification.
constexpr int32_t QmsJobFailureCode = -1;
// The words that begin QMRender's failure of a job whose cause, told in the
// words a read of the source would give as well (an input/output error of
// the device), is the destination's: a client tells the kind of failure by
// them. An answer fitted to its field is shortened in the names of its
// files, never in its first words.
constexpr const char* QmsDestinationFailurePrefix = "Can't write the destination: ";

// render (1).
struct QMRenderRequest {
    char sourcePath[QmsPathSize];
    char designPath[QmsPathSize];
    char destinationPath[QmsPathSize];
    int32_t format; // libsndfile format code
    uint8_t eq;
    uint8_t air;
    uint8_t compressor;
    uint8_t roomEQ;
    int32_t solo;
    int32_t bitDepth; // the engine sends -1
    double gain;      // dB
};

// analyse (2).
struct QMAnalyserAnalyseRequest {
    char audioPath[QmsPathSize];
};

// notifyNewJob (3) of QMRender.
struct QMRenderNewJobData {
    int32_t jobId;
    char sourcePath[QmsPathSize];
    char destinationPath[QmsPathSize];
};

// notifyNewJob (3) of QMAnalyser.
struct QMAnalyserNewJobData {
    int32_t jobId;
    char audioPath[QmsPathSize];
};

// notifyJobProgress (5) of both.
struct QmsJobProgressData {
    int32_t jobId;
    double percent; // a multiple of 5 from 0 to 100
    char text[QmsMessageSize];
};

// notifyJobEnd (6) of QMRender: the paths start right behind the byte.
struct QMRenderJobEndData {
    int32_t jobId;
    uint8_t success; // 1 finished, 0 a queued job was killed
    char sourcePath[QmsPathSize];
    char destinationPath[QmsPathSize];
    uint8_t zero[3];
};

// notifyJobEnd (6) of QMAnalyser.
struct QMAnalyserJobEndData {
    int32_t jobId;
    uint8_t success;
    char audioPath[QmsPathSize];
    uint8_t zero[3];
};

// notifyJobFailed (7) of QMRender.
struct QMRenderJobFailedData {
    int32_t jobId;
    int32_t code; // always QmsJobFailureCode
    char message[QmsMessageSize];
    char sourcePath[QmsPathSize];
    char destinationPath[QmsPathSize];
};

// notifyJobFailed (7) of QMAnalyser.
struct QMAnalyserJobFailedData {
    int32_t jobId;
    int32_t code;
    char message[QmsMessageSize];
    char audioPath[QmsPathSize];
};

// ---------------------------------------------------------------------------
// QMUtil

// Request ids of QMUtil.
enum QMUtilRequestId : int32_t {
    QMUR_Split_At_Time = 1,
    QMUR_Merge_At_Time = 2,
    QMUR_Split_Move = 3,
    QMUR_Create_Complex_Selection = 4,
    QMUR_Update_Complex_Selection = 5,
    QMUR_Realise_IRs = 6,
};

// Notification ids of QMUtil.
constexpr int32_t QMUN_File_Updated = 7;
// A request's file could not be written: the answer in place of 7.
constexpr int32_t QMUN_File_Update_Failed = 8;

// The two paths that start requests 1 to 5.
struct QMUtilPaths {
    char audioPath[QmsPathSize];  // the session's audio file
    char filterPath[QmsPathSize]; // the filter file to edit and save
};

// splitAtTime (1) and mergeAtTime (2).
struct QMUtilTimeStepRequest {
    QMUtilPaths paths;
    int32_t step;
};

// splitMove (3).
struct QMUtilSplitMoveRequest {
    QMUtilPaths paths;
    int32_t fromStep;
    int32_t toStep;
};

// createComplexSelection (4).
struct QMUtilCreateComplexSelectionRequest {
    QMUtilPaths paths;
    char spectrumName[QmsSpectrumNameSize];
    int32_t subAnalysisId;
    double beginFrequency; // Hz
    double endFrequency;   // Hz
    double beginPower;     // dB
    double endPower;       // dB
};

// updateComplexSelection (5).
struct QMUtilUpdateComplexSelectionRequest {
    QMUtilPaths paths;
    int32_t selectionId;
    double beginFrequency; // Hz
    double endFrequency;   // Hz
    double beginPower;     // dB
    double endPower;       // dB
};

// realiseIRs (6).
struct QMUtilRealiseIRsRequest {
    char audioPath[QmsPathSize];
    char realisationPath[QmsPathSize]; // ".qmfr" to realise
    char designPath[QmsPathSize];      // ".qmir" to write
    int32_t mode;    // UpdateIR_Mode bits, returned unchanged
    int32_t unused;  // handed to the design's synchronisation, which ignores it
    uint8_t minimumPhase;
    uint8_t zero[3];
};

// notifyFileUpdated (7).
struct QMUtilFileUpdatedData {
    char path1[QmsPathSize]; // the request's audio path
    char path2[QmsPathSize]; // its filter file (1 to 5) or realisation file (6)
    char path3[QmsPathSize]; // the process design file (6); empty for 1 to 5
    int32_t op;              // id of the request that finished
    int32_t value;           // 4: the new selection's id; 6: the mode; else 0
};

// notifyFileUpdateFailed (8): the answer 7 would have given, and why the
// file could not be written (what happened and where, for the user).
struct QMUtilFileUpdateFailedData {
    QMUtilFileUpdatedData update;
    char message[QmsMessageSize];
};

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Sizes and offsets: the wire format. A receiver drops any record whose size
// differs, so these are the protocol's whole correctness.

#define QMS_ASSERT_FIELD(record, field, offset) static_assert(offsetof(record, field) == (offset))

static_assert(sizeof(QmsIntRecord) == 4);

static_assert(sizeof(QMPlayerOpenSessionRequest) == 2052);
QMS_ASSERT_FIELD(QMPlayerOpenSessionRequest, audioPath, 0);
QMS_ASSERT_FIELD(QMPlayerOpenSessionRequest, designPath, 1024);
QMS_ASSERT_FIELD(QMPlayerOpenSessionRequest, startStep, 2048);

static_assert(sizeof(QMPlayerOpenReferenceRequest) == 2056);
QMS_ASSERT_FIELD(QMPlayerOpenReferenceRequest, audioPath, 0);
QMS_ASSERT_FIELD(QMPlayerOpenReferenceRequest, designPath, 1024);
QMS_ASSERT_FIELD(QMPlayerOpenReferenceRequest, gain, 2048);

static_assert(sizeof(QMPlayerSettingsBlock) == 28);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, referenceSelected, 0);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, eq, 1);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, air, 2);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, compressor, 3);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, roomEQ, 4);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, zero, 5);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, solo, 8);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, volume, 12);
QMS_ASSERT_FIELD(QMPlayerSettingsBlock, gain, 20);

static_assert(sizeof(QMPlayerPlayRequest) == 44);
QMS_ASSERT_FIELD(QMPlayerPlayRequest, settings, 0);
QMS_ASSERT_FIELD(QMPlayerPlayRequest, cueStart, 28);
QMS_ASSERT_FIELD(QMPlayerPlayRequest, cueEnd, 32);
QMS_ASSERT_FIELD(QMPlayerPlayRequest, referenceOffset, 36);
QMS_ASSERT_FIELD(QMPlayerPlayRequest, window, 40);

static_assert(sizeof(QMPlayerQueryChannelsRequest) == 260);
QMS_ASSERT_FIELD(QMPlayerQueryChannelsRequest, interfaceIndex, 0);
QMS_ASSERT_FIELD(QMPlayerQueryChannelsRequest, device, 4);

static_assert(sizeof(QMPlayerSelectDriverRequest) == 328);
QMS_ASSERT_FIELD(QMPlayerSelectDriverRequest, interfaceIndex, 0);
QMS_ASSERT_FIELD(QMPlayerSelectDriverRequest, device, 4);
QMS_ASSERT_FIELD(QMPlayerSelectDriverRequest, count, 260);
QMS_ASSERT_FIELD(QMPlayerSelectDriverRequest, streams, 264);
QMS_ASSERT_FIELD(QMPlayerSelectDriverRequest, channels, 296);

static_assert(sizeof(QMPN_Open_Session_Data) == 28);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, ok, 0);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, newlyOpened, 1);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, filterOnlyReloaded, 2);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, zero, 3);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, samplingFrequency, 4);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, samplesPerTimeStep, 12);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, numberOfTimeSteps, 16);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, timeStep, 20);
QMS_ASSERT_FIELD(QMPN_Open_Session_Data, format, 24);

static_assert(sizeof(QMPN_Open_Reference_Data) == 1);

static_assert(sizeof(QMPN_Status_Data) == 300);
QMS_ASSERT_FIELD(QMPN_Status_Data, code, 0);
QMS_ASSERT_FIELD(QMPN_Status_Data, playing, 4);
QMS_ASSERT_FIELD(QMPN_Status_Data, referenceSelected, 5);
QMS_ASSERT_FIELD(QMPN_Status_Data, eq, 6);
QMS_ASSERT_FIELD(QMPN_Status_Data, air, 7);
QMS_ASSERT_FIELD(QMPN_Status_Data, compressor, 8);
QMS_ASSERT_FIELD(QMPN_Status_Data, roomEQ, 9);
QMS_ASSERT_FIELD(QMPN_Status_Data, zero, 10);
QMS_ASSERT_FIELD(QMPN_Status_Data, solo, 12);
QMS_ASSERT_FIELD(QMPN_Status_Data, volume, 16);
QMS_ASSERT_FIELD(QMPN_Status_Data, gain, 24);
QMS_ASSERT_FIELD(QMPN_Status_Data, position, 32);
QMS_ASSERT_FIELD(QMPN_Status_Data, gainFactor, 36);
QMS_ASSERT_FIELD(QMPN_Status_Data, meter1, 44);
QMS_ASSERT_FIELD(QMPN_Status_Data, meter2, 108);
QMS_ASSERT_FIELD(QMPN_Status_Data, meter3, 172);
QMS_ASSERT_FIELD(QMPN_Status_Data, meter4, 236);

static_assert(sizeof(QMPN_Query_Drivers_Record) == 260);
QMS_ASSERT_FIELD(QMPN_Query_Drivers_Record, zero, 0);
QMS_ASSERT_FIELD(QMPN_Query_Drivers_Record, device, 4);

static_assert(sizeof(QMPN_Query_Channels_Record) == 268);
QMS_ASSERT_FIELD(QMPN_Query_Channels_Record, zero, 0);
QMS_ASSERT_FIELD(QMPN_Query_Channels_Record, label, 4);
QMS_ASSERT_FIELD(QMPN_Query_Channels_Record, stream, 260);
QMS_ASSERT_FIELD(QMPN_Query_Channels_Record, channel, 264);

static_assert(sizeof(QMPN_Error_Data) == 260);
QMS_ASSERT_FIELD(QMPN_Error_Data, requestId, 0);
QMS_ASSERT_FIELD(QMPN_Error_Data, message, 4);

static_assert(sizeof(QMRenderRequest) == 3096);
QMS_ASSERT_FIELD(QMRenderRequest, sourcePath, 0);
QMS_ASSERT_FIELD(QMRenderRequest, designPath, 1024);
QMS_ASSERT_FIELD(QMRenderRequest, destinationPath, 2048);
QMS_ASSERT_FIELD(QMRenderRequest, format, 3072);
QMS_ASSERT_FIELD(QMRenderRequest, eq, 3076);
QMS_ASSERT_FIELD(QMRenderRequest, air, 3077);
QMS_ASSERT_FIELD(QMRenderRequest, compressor, 3078);
QMS_ASSERT_FIELD(QMRenderRequest, roomEQ, 3079);
QMS_ASSERT_FIELD(QMRenderRequest, solo, 3080);
QMS_ASSERT_FIELD(QMRenderRequest, bitDepth, 3084);
QMS_ASSERT_FIELD(QMRenderRequest, gain, 3088);

static_assert(sizeof(QMAnalyserAnalyseRequest) == 1024);
QMS_ASSERT_FIELD(QMAnalyserAnalyseRequest, audioPath, 0);

static_assert(sizeof(QMRenderNewJobData) == 2052);
QMS_ASSERT_FIELD(QMRenderNewJobData, jobId, 0);
QMS_ASSERT_FIELD(QMRenderNewJobData, sourcePath, 4);
QMS_ASSERT_FIELD(QMRenderNewJobData, destinationPath, 1028);

static_assert(sizeof(QMAnalyserNewJobData) == 1028);
QMS_ASSERT_FIELD(QMAnalyserNewJobData, jobId, 0);
QMS_ASSERT_FIELD(QMAnalyserNewJobData, audioPath, 4);

static_assert(sizeof(QmsJobProgressData) == 1036);
QMS_ASSERT_FIELD(QmsJobProgressData, jobId, 0);
QMS_ASSERT_FIELD(QmsJobProgressData, percent, 4);
QMS_ASSERT_FIELD(QmsJobProgressData, text, 12);

static_assert(sizeof(QMRenderJobEndData) == 2056);
QMS_ASSERT_FIELD(QMRenderJobEndData, jobId, 0);
QMS_ASSERT_FIELD(QMRenderJobEndData, success, 4);
QMS_ASSERT_FIELD(QMRenderJobEndData, sourcePath, 5);
QMS_ASSERT_FIELD(QMRenderJobEndData, destinationPath, 1029);
QMS_ASSERT_FIELD(QMRenderJobEndData, zero, 2053);

static_assert(sizeof(QMAnalyserJobEndData) == 1032);
QMS_ASSERT_FIELD(QMAnalyserJobEndData, jobId, 0);
QMS_ASSERT_FIELD(QMAnalyserJobEndData, success, 4);
QMS_ASSERT_FIELD(QMAnalyserJobEndData, audioPath, 5);
QMS_ASSERT_FIELD(QMAnalyserJobEndData, zero, 1029);

static_assert(sizeof(QMRenderJobFailedData) == 3080);
QMS_ASSERT_FIELD(QMRenderJobFailedData, jobId, 0);
QMS_ASSERT_FIELD(QMRenderJobFailedData, code, 4);
QMS_ASSERT_FIELD(QMRenderJobFailedData, message, 8);
QMS_ASSERT_FIELD(QMRenderJobFailedData, sourcePath, 1032);
QMS_ASSERT_FIELD(QMRenderJobFailedData, destinationPath, 2056);

static_assert(sizeof(QMAnalyserJobFailedData) == 2056);
QMS_ASSERT_FIELD(QMAnalyserJobFailedData, jobId, 0);
QMS_ASSERT_FIELD(QMAnalyserJobFailedData, code, 4);
QMS_ASSERT_FIELD(QMAnalyserJobFailedData, message, 8);
QMS_ASSERT_FIELD(QMAnalyserJobFailedData, audioPath, 1032);

static_assert(sizeof(QMUtilPaths) == 2048);
QMS_ASSERT_FIELD(QMUtilPaths, audioPath, 0);
QMS_ASSERT_FIELD(QMUtilPaths, filterPath, 1024);

static_assert(sizeof(QMUtilTimeStepRequest) == 2052);
QMS_ASSERT_FIELD(QMUtilTimeStepRequest, paths, 0);
QMS_ASSERT_FIELD(QMUtilTimeStepRequest, step, 2048);

static_assert(sizeof(QMUtilSplitMoveRequest) == 2056);
QMS_ASSERT_FIELD(QMUtilSplitMoveRequest, paths, 0);
QMS_ASSERT_FIELD(QMUtilSplitMoveRequest, fromStep, 2048);
QMS_ASSERT_FIELD(QMUtilSplitMoveRequest, toStep, 2052);

static_assert(sizeof(QMUtilCreateComplexSelectionRequest) == 2148);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, paths, 0);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, spectrumName, 2048);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, subAnalysisId, 2112);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, beginFrequency, 2116);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, endFrequency, 2124);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, beginPower, 2132);
QMS_ASSERT_FIELD(QMUtilCreateComplexSelectionRequest, endPower, 2140);

static_assert(sizeof(QMUtilUpdateComplexSelectionRequest) == 2084);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, paths, 0);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, selectionId, 2048);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, beginFrequency, 2052);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, endFrequency, 2060);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, beginPower, 2068);
QMS_ASSERT_FIELD(QMUtilUpdateComplexSelectionRequest, endPower, 2076);

static_assert(sizeof(QMUtilRealiseIRsRequest) == 3084);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, audioPath, 0);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, realisationPath, 1024);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, designPath, 2048);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, mode, 3072);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, unused, 3076);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, minimumPhase, 3080);
QMS_ASSERT_FIELD(QMUtilRealiseIRsRequest, zero, 3081);

static_assert(sizeof(QMUtilFileUpdatedData) == 3080);
QMS_ASSERT_FIELD(QMUtilFileUpdatedData, path1, 0);
QMS_ASSERT_FIELD(QMUtilFileUpdatedData, path2, 1024);
QMS_ASSERT_FIELD(QMUtilFileUpdatedData, path3, 2048);
QMS_ASSERT_FIELD(QMUtilFileUpdatedData, op, 3072);
QMS_ASSERT_FIELD(QMUtilFileUpdatedData, value, 3076);

static_assert(sizeof(QMUtilFileUpdateFailedData) == 4104);
QMS_ASSERT_FIELD(QMUtilFileUpdateFailedData, update, 0);
QMS_ASSERT_FIELD(QMUtilFileUpdateFailedData, message, 3080);

#undef QMS_ASSERT_FIELD

// Sends a whole record under an id; the transport copies it.
template <class Connection, class Record>
int32_t QmsSendRecord(Connection& connection, int32_t id, const Record& record)
{
    return connection.send(id, static_cast<int32_t>(sizeof(Record)), &record);
}

// A received payload as a record of type Record, copied out of the transport's
// buffer, when its size is exactly the record's; false otherwise.
template <class Record>
bool QmsReadRecord(int32_t size, const void* payload, Record& record)
{
    if (size != static_cast<int32_t>(sizeof(Record)) || !payload)
        return false;
    std::memcpy(&record, payload, sizeof(Record));
    return true;
}
