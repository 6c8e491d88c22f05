// The service records' wire layout, text fields cut and terminated, records
// of the wrong size refused; and the job helpers the job services share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "qmserviceframe.h"
#include "qmsprotocol.h"

namespace {

// Pairs the size the compiler gives one record with the size the wire expects, and each field's
// offset with its expected offset, so a single loop can check every record the same way.
struct Layout {
    // Name of the record, shown by SCOPED_TRACE so a failed expectation says which record broke.
    const char* record;
    // The sizeof of the header's struct as compiled.
    size_t size;
    // The byte count a peer sends or reads for this record.
    size_t expectedSize;
    // (actual offset, expected offset) of every field in order.
    std::vector<std::pair<size_t, size_t>> fields;
};

// Builds one (actual, expected) pair. A nested designator such as paths.audioPath gives the inner
// field's offset within the outer record.
#define FIELD(type, field, offset) {offsetof(type, field), offset}

// Any change to a record's fields or padding shows up here. For example, play's settings block at
// 0 is 28 bytes long, so cueStart must follow at 28 with no gap, and the status record's four
// meters sit 64 bytes apart (44, 108, 172, 236), so the last one ends exactly at the 300-byte
// size.
TEST(ServiceProtocol, EveryRecordHasItsSizeAndFieldOffsets)
{
    // Each entry lists its fields in declaration order. The "field i" in a failure message is the
    // index into that list.
    const Layout layouts[] = {
        {"openSession", sizeof(QMPlayerOpenSessionRequest), 2052,
         {FIELD(QMPlayerOpenSessionRequest, audioPath, 0), FIELD(QMPlayerOpenSessionRequest, designPath, 1024),
          FIELD(QMPlayerOpenSessionRequest, startStep, 2048)}},
        {"openReference", sizeof(QMPlayerOpenReferenceRequest), 2056,
         {FIELD(QMPlayerOpenReferenceRequest, audioPath, 0),
          FIELD(QMPlayerOpenReferenceRequest, designPath, 1024), FIELD(QMPlayerOpenReferenceRequest, gain, 2048)}},
        {"settings", sizeof(QMPlayerSettingsBlock), 28,
         {FIELD(QMPlayerSettingsBlock, referenceSelected, 0), FIELD(QMPlayerSettingsBlock, eq, 1),
          FIELD(QMPlayerSettingsBlock, air, 2), FIELD(QMPlayerSettingsBlock, compressor, 3),
          FIELD(QMPlayerSettingsBlock, roomEQ, 4), FIELD(QMPlayerSettingsBlock, zero, 5),
          FIELD(QMPlayerSettingsBlock, solo, 8), FIELD(QMPlayerSettingsBlock, volume, 12),
          FIELD(QMPlayerSettingsBlock, gain, 20)}},
        {"play", sizeof(QMPlayerPlayRequest), 44,
         {FIELD(QMPlayerPlayRequest, settings, 0), FIELD(QMPlayerPlayRequest, cueStart, 28),
          FIELD(QMPlayerPlayRequest, cueEnd, 32), FIELD(QMPlayerPlayRequest, referenceOffset, 36),
          FIELD(QMPlayerPlayRequest, window, 40)}},
        {"int record", sizeof(QmsIntRecord), 4, {FIELD(QmsIntRecord, value, 0)}},
        {"queryChannels", sizeof(QMPlayerQueryChannelsRequest), 260,
         {FIELD(QMPlayerQueryChannelsRequest, interfaceIndex, 0), FIELD(QMPlayerQueryChannelsRequest, device, 4)}},
        {"selectDriver", sizeof(QMPlayerSelectDriverRequest), 328,
         {FIELD(QMPlayerSelectDriverRequest, interfaceIndex, 0), FIELD(QMPlayerSelectDriverRequest, device, 4),
          FIELD(QMPlayerSelectDriverRequest, count, 260), FIELD(QMPlayerSelectDriverRequest, streams, 264),
          FIELD(QMPlayerSelectDriverRequest, channels, 296)}},
        {"QMPN_Open_Session_Data", sizeof(QMPN_Open_Session_Data), 28,
         {FIELD(QMPN_Open_Session_Data, ok, 0), FIELD(QMPN_Open_Session_Data, newlyOpened, 1),
          FIELD(QMPN_Open_Session_Data, filterOnlyReloaded, 2), FIELD(QMPN_Open_Session_Data, zero, 3),
          FIELD(QMPN_Open_Session_Data, samplingFrequency, 4),
          FIELD(QMPN_Open_Session_Data, samplesPerTimeStep, 12),
          FIELD(QMPN_Open_Session_Data, numberOfTimeSteps, 16), FIELD(QMPN_Open_Session_Data, timeStep, 20),
          FIELD(QMPN_Open_Session_Data, format, 24)}},
        {"QMPN_Open_Reference", sizeof(QMPN_Open_Reference_Data), 1, {FIELD(QMPN_Open_Reference_Data, ok, 0)}},
        {"QMPN_Status_Data", sizeof(QMPN_Status_Data), 300,
         {FIELD(QMPN_Status_Data, code, 0), FIELD(QMPN_Status_Data, playing, 4),
          FIELD(QMPN_Status_Data, referenceSelected, 5), FIELD(QMPN_Status_Data, eq, 6),
          FIELD(QMPN_Status_Data, air, 7), FIELD(QMPN_Status_Data, compressor, 8),
          FIELD(QMPN_Status_Data, roomEQ, 9), FIELD(QMPN_Status_Data, zero, 10), FIELD(QMPN_Status_Data, solo, 12),
          FIELD(QMPN_Status_Data, volume, 16), FIELD(QMPN_Status_Data, gain, 24),
          FIELD(QMPN_Status_Data, position, 32), FIELD(QMPN_Status_Data, gainFactor, 36),
          FIELD(QMPN_Status_Data, meter1, 44), FIELD(QMPN_Status_Data, meter2, 108),
          FIELD(QMPN_Status_Data, meter3, 172), FIELD(QMPN_Status_Data, meter4, 236)}},
        {"QMPN_Query_Drivers_Data", sizeof(QMPN_Query_Drivers_Record), 260,
         {FIELD(QMPN_Query_Drivers_Record, zero, 0), FIELD(QMPN_Query_Drivers_Record, device, 4)}},
        {"QMPN_Query_Channels_Data", sizeof(QMPN_Query_Channels_Record), 268,
         {FIELD(QMPN_Query_Channels_Record, zero, 0), FIELD(QMPN_Query_Channels_Record, label, 4),
          FIELD(QMPN_Query_Channels_Record, stream, 260), FIELD(QMPN_Query_Channels_Record, channel, 264)}},
        {"QMPN_Error_Data", sizeof(QMPN_Error_Data), 260,
         {FIELD(QMPN_Error_Data, requestId, 0), FIELD(QMPN_Error_Data, message, 4)}},
        {"render", sizeof(QMRenderRequest), 3096,
         {FIELD(QMRenderRequest, sourcePath, 0), FIELD(QMRenderRequest, designPath, 1024),
          FIELD(QMRenderRequest, destinationPath, 2048), FIELD(QMRenderRequest, format, 3072),
          FIELD(QMRenderRequest, eq, 3076), FIELD(QMRenderRequest, air, 3077),
          FIELD(QMRenderRequest, compressor, 3078), FIELD(QMRenderRequest, roomEQ, 3079),
          FIELD(QMRenderRequest, solo, 3080), FIELD(QMRenderRequest, bitDepth, 3084),
          FIELD(QMRenderRequest, gain, 3088)}},
        {"analyse", sizeof(QMAnalyserAnalyseRequest), 1024, {FIELD(QMAnalyserAnalyseRequest, audioPath, 0)}},
        {"render notifyNewJob", sizeof(QMRenderNewJobData), 2052,
         {FIELD(QMRenderNewJobData, jobId, 0), FIELD(QMRenderNewJobData, sourcePath, 4),
          FIELD(QMRenderNewJobData, destinationPath, 1028)}},
        {"analyser notifyNewJob", sizeof(QMAnalyserNewJobData), 1028,
         {FIELD(QMAnalyserNewJobData, jobId, 0), FIELD(QMAnalyserNewJobData, audioPath, 4)}},
        {"notifyJobProgress", sizeof(QmsJobProgressData), 1036,
         {FIELD(QmsJobProgressData, jobId, 0), FIELD(QmsJobProgressData, percent, 4),
          FIELD(QmsJobProgressData, text, 12)}},
        {"render notifyJobEnd", sizeof(QMRenderJobEndData), 2056,
         {FIELD(QMRenderJobEndData, jobId, 0), FIELD(QMRenderJobEndData, success, 4),
          FIELD(QMRenderJobEndData, sourcePath, 5), FIELD(QMRenderJobEndData, destinationPath, 1029),
          FIELD(QMRenderJobEndData, zero, 2053)}},
        {"analyser notifyJobEnd", sizeof(QMAnalyserJobEndData), 1032,
         {FIELD(QMAnalyserJobEndData, jobId, 0), FIELD(QMAnalyserJobEndData, success, 4),
          FIELD(QMAnalyserJobEndData, audioPath, 5), FIELD(QMAnalyserJobEndData, zero, 1029)}},
        {"render notifyJobFailed", sizeof(QMRenderJobFailedData), 3080,
         {FIELD(QMRenderJobFailedData, jobId, 0), FIELD(QMRenderJobFailedData, code, 4),
          FIELD(QMRenderJobFailedData, message, 8), FIELD(QMRenderJobFailedData, sourcePath, 1032),
          FIELD(QMRenderJobFailedData, destinationPath, 2056)}},
        {"analyser notifyJobFailed", sizeof(QMAnalyserJobFailedData), 2056,
         {FIELD(QMAnalyserJobFailedData, jobId, 0), FIELD(QMAnalyserJobFailedData, code, 4),
          FIELD(QMAnalyserJobFailedData, message, 8), FIELD(QMAnalyserJobFailedData, audioPath, 1032)}},
        {"splitAtTime, mergeAtTime", sizeof(QMUtilTimeStepRequest), 2052,
         {FIELD(QMUtilTimeStepRequest, paths.audioPath, 0), FIELD(QMUtilTimeStepRequest, paths.filterPath, 1024),
          FIELD(QMUtilTimeStepRequest, step, 2048)}},
        {"splitMove", sizeof(QMUtilSplitMoveRequest), 2056,
         {FIELD(QMUtilSplitMoveRequest, paths, 0), FIELD(QMUtilSplitMoveRequest, fromStep, 2048),
          FIELD(QMUtilSplitMoveRequest, toStep, 2052)}},
        {"createComplexSelection", sizeof(QMUtilCreateComplexSelectionRequest), 2148,
         {FIELD(QMUtilCreateComplexSelectionRequest, paths, 0),
          FIELD(QMUtilCreateComplexSelectionRequest, spectrumName, 2048),
          FIELD(QMUtilCreateComplexSelectionRequest, subAnalysisId, 2112),
          FIELD(QMUtilCreateComplexSelectionRequest, beginFrequency, 2116),
          FIELD(QMUtilCreateComplexSelectionRequest, endFrequency, 2124),
          FIELD(QMUtilCreateComplexSelectionRequest, beginPower, 2132),
          FIELD(QMUtilCreateComplexSelectionRequest, endPower, 2140)}},
        {"updateComplexSelection", sizeof(QMUtilUpdateComplexSelectionRequest), 2084,
         {FIELD(QMUtilUpdateComplexSelectionRequest, paths, 0),
          FIELD(QMUtilUpdateComplexSelectionRequest, selectionId, 2048),
          FIELD(QMUtilUpdateComplexSelectionRequest, beginFrequency, 2052),
          FIELD(QMUtilUpdateComplexSelectionRequest, endFrequency, 2060),
          FIELD(QMUtilUpdateComplexSelectionRequest, beginPower, 2068),
          FIELD(QMUtilUpdateComplexSelectionRequest, endPower, 2076)}},
        {"realiseIRs", sizeof(QMUtilRealiseIRsRequest), 3084,
         {FIELD(QMUtilRealiseIRsRequest, audioPath, 0), FIELD(QMUtilRealiseIRsRequest, realisationPath, 1024),
          FIELD(QMUtilRealiseIRsRequest, designPath, 2048), FIELD(QMUtilRealiseIRsRequest, mode, 3072),
          FIELD(QMUtilRealiseIRsRequest, unused, 3076), FIELD(QMUtilRealiseIRsRequest, minimumPhase, 3080),
          FIELD(QMUtilRealiseIRsRequest, zero, 3081)}},
        {"notifyFileUpdated", sizeof(QMUtilFileUpdatedData), 3080,
         {FIELD(QMUtilFileUpdatedData, path1, 0), FIELD(QMUtilFileUpdatedData, path2, 1024),
          FIELD(QMUtilFileUpdatedData, path3, 2048), FIELD(QMUtilFileUpdatedData, op, 3072),
          FIELD(QMUtilFileUpdatedData, value, 3076)}},
        {"notifyFileUpdateFailed", sizeof(QMUtilFileUpdateFailedData), 4104,
         {FIELD(QMUtilFileUpdateFailedData, update, 0), FIELD(QMUtilFileUpdateFailedData, message, 3080)}},
    };
    // EXPECT rather than ASSERT, so one wrong record does not hide faults in the records after it.
    for (const Layout& layout : layouts) {
        // The trace applies only to the expectations in this iteration and is dropped when the
        // iteration ends.
        SCOPED_TRACE(layout.record);
        // A wrong size is reported, but the field checks below still run, which helps locate where
        // the layout shifted.
        EXPECT_EQ(layout.size, layout.expectedSize);
        for (size_t i = 0; i < layout.fields.size(); ++i)
            EXPECT_EQ(layout.fields[i].first, layout.fields[i].second) << "field " << i;
    }
}

#undef FIELD

// QmsCopyText writes at most the field's width minus one and always ends with a terminator.
// QmsTerminateText cuts a field a peer sent without one.
TEST(ServiceProtocol, TextFieldsAreCutToTheirWidthAndAlwaysTerminated)
{
    // audioPath runs from offset 5 to the zero field at 1029, so it is 1024 bytes wide.
    QMAnalyserJobEndData record{};
    // Filling with 0x55 leaves no terminator anywhere in the field, so the checks below pass only
    // if QmsCopyText writes every byte itself.
    std::memset(&record, 0x55, sizeof record);
    // 1024 characters is one more than fits beside the terminator.
    const std::string longPath(1024, 'p');
    QmsCopyText(record.audioPath, longPath.c_str());
    // Only 1023 characters are kept, and byte 1023 holds the terminator.
    EXPECT_EQ(std::string(record.audioPath), longPath.substr(0, 1023));

    // A short copy over the long one checks that the old tail is cleared and not just cut off.
    QmsCopyText(record.audioPath, "/a.wav");
    EXPECT_STREQ(record.audioPath, "/a.wav");
    // The rest of the field is zero, not what lay there before.
    for (size_t i = 6; i < sizeof record.audioPath; ++i)
        ASSERT_EQ(record.audioPath[i], 0) << i;

    // A null source is accepted and leaves an empty string.
    QmsCopyText(record.audioPath, nullptr);
    EXPECT_STREQ(record.audioPath, "");

    // A field filled to its end by a peer is cut at its last byte.
    QMAnalyserAnalyseRequest request;
    // Fills every byte of the 1024-byte field with no terminator, as a peer could send it.
    std::memset(request.audioPath, 'x', sizeof request.audioPath);
    // Overwrites the field's last byte, so reading it as a C string stops at 1023 characters.
    QmsTerminateText(request.audioPath);
    EXPECT_EQ(std::string(request.audioPath), std::string(1023, 'x'));
}

// QmsReadRecord accepts only a length equal to the record's size and a non-null data pointer.
TEST(ServiceProtocol, ARecordIsReadOnlyAtItsExactSize)
{
    // Value-initialised so the fields not set below are zero when the bytes are copied.
    QMRenderRequest sent{};
    sent.format = 0x10002;
    // -3.5 is exact in binary floating point, so the exact comparison below is valid.
    sent.gain = -3.5;
    // The buffer is one byte longer than the record, so the size-plus-one case stays within it.
    std::vector<uint8_t> bytes(sizeof sent + 1);
    std::memcpy(bytes.data(), &sent, sizeof sent);

    QMRenderRequest received{};
    EXPECT_FALSE(QmsReadRecord(static_cast<int32_t>(sizeof sent) - 1, bytes.data(), received));
    // Refused even though the buffer really holds that many bytes: the length must match exactly.
    EXPECT_FALSE(QmsReadRecord(static_cast<int32_t>(sizeof sent) + 1, bytes.data(), received));
    // A null source is refused even at the correct length.
    EXPECT_FALSE(QmsReadRecord(static_cast<int32_t>(sizeof sent), nullptr, received));
    // ASSERT stops the test here, so the checks below never read a record that was left untouched.
    ASSERT_TRUE(QmsReadRecord(static_cast<int32_t>(sizeof sent), bytes.data(), received));
    // The values are copied into plain locals before EXPECT_EQ, which binds its operands by
    // reference.
    const int32_t format = received.format;
    const double gain = received.gain;
    EXPECT_EQ(format, 0x10002);
    EXPECT_EQ(gain, -3.5);
}

// QMServiceNextJobId advances the caller's counter in place and returns the new value. A value of
// -1 is never handed out, and at the top the counter wraps instead of overflowing.
TEST(ServiceJobs, JobIdsCountFromOneAndNeverNameTheRunningJob)
{
    // The counter belongs to the caller; the helper holds no count of its own.
    int32_t counter = 0;
    EXPECT_EQ(QMServiceNextJobId(counter), 1);
    EXPECT_EQ(QMServiceNextJobId(counter), 2);
    counter = -3;
    // -3 plus one gives -2.
    EXPECT_EQ(QMServiceNextJobId(counter), -2);
    // After -2 comes 0, not -1.
    EXPECT_EQ(QMServiceNextJobId(counter), 0);
    counter = INT32_MAX;
    // INT32_MAX wraps to INT32_MIN.
    EXPECT_EQ(QMServiceNextJobId(counter), INT32_MIN);
}

// QMServiceJobPercent rounds down to a multiple of five. A finished job is 100. With no usable
// total (zero or negative), an unfinished job is 0. A count past its total is capped at 100.
TEST(ServiceJobs, PercentIsAMultipleOfFiveAndNeverUndefined)
{
    struct Case {
        // Work done so far, in the job's own units.
        int64_t done;
        // Total work. It may be zero or negative when unknown.
        int64_t total;
        // Whether the job has ended, which outranks the counts.
        bool finished;
        // Expected result. Each value is a whole multiple of five, so it can be compared exactly.
        double percent;
    };
    // Worked cases: 4 of 100 is 4%, which rounds down to 0; 99 of 100 rounds down to 95; (3<<32)
    // of (4<<32) is 75, which shows the division does not truncate to 32 bits.
    const Case cases[] = {
        {0, 100, false, 0.0},
        {4, 100, false, 0.0},
        {5, 100, false, 5.0},
        {99, 100, false, 95.0},
        {100, 100, true, 100.0},
        // Frame counts beyond 32 bits.
        {int64_t(3) << 32, int64_t(4) << 32, false, 75.0},
        // No total: nothing to divide by.
        {0, 0, false, 0.0},
        {7, 0, true, 100.0},
        {3, -1, false, 0.0},
        // A count past its total is still a percentage.
        {150, 100, false, 100.0},
    };
    for (const Case& c : cases) {
        // The message names the case, since the table entries have no names.
        SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
        const double percent = QMServiceJobPercent(c.done, c.total, c.finished);
        // Checked separately because 0 of 0 would give NaN if divided, and this names that fault
        // directly.
        EXPECT_FALSE(std::isnan(percent));
        // Exact equality holds because rounding down to a multiple of five leaves whole numbers,
        // which are exact as doubles.
        EXPECT_EQ(percent, c.percent);
    }
}

} // namespace
