// The audio device layer: the device list, the null device's stream, rate,
// pacing, recording and failure, and starting and stopping I/O procedures. Only the
// null device is played (and ALSA's own null PCM when the machine offers
// it), so no sound card is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audiodevice.h"
#include "qmaudiorecording.h"
#include "qmrealtime.h"

namespace {

constexpr OsxAudioPropertyAddress DeviceListAddress{OsxAudioDeviceList, OsxAudioScopeGlobal, 0};
constexpr OsxAudioPropertyAddress NameAddress{OsxAudioDeviceName, OsxAudioScopeGlobal, 0};
constexpr OsxAudioPropertyAddress RateAddress{OsxAudioNominalSampleRate, OsxAudioScopeGlobal, 0};
// Long enough for any loaded machine; waits end as soon as the event comes.
constexpr auto Patience = std::chrono::seconds(20);

// Reads the system object's device list in two steps: the size call gives a byte count, the vector
// gets that many ids, and the read may report fewer bytes, so the vector is cut to what came back.
// A failing call is recorded as a test failure, but the list is still returned.
std::vector<OsxAudioObjectID> deviceIds()
{
    uint32_t size = 0;
    EXPECT_EQ(osx_audio_get_property_data_size(OsxAudioSystemObject, &DeviceListAddress, &size), OsxAudioNoError);
    std::vector<OsxAudioObjectID> ids(size / sizeof(OsxAudioObjectID));
    EXPECT_EQ(osx_audio_get_property_data(OsxAudioSystemObject, &DeviceListAddress, &size, ids.data()),
              OsxAudioNoError);
    ids.resize(size / sizeof(OsxAudioObjectID));
    return ids;
}

std::string deviceName(OsxAudioObjectID id)
{
    char name[512] = {};
    // Offers 511 bytes of a zeroed 512-byte buffer, so even a name cut to the full offer still
    // ends in a NUL before it becomes a std::string. A failed read gives an empty name.
    uint32_t size = 511;
    if (osx_audio_get_property_data(id, &NameAddress, &size, name) != OsxAudioNoError)
        return {};
    return name;
}

// Returns the first listed device whose name matches exactly, or 0 when none does; the ALSA test
// reads 0 as "not present".
OsxAudioObjectID deviceNamed(const std::string& name)
{
    for (OsxAudioObjectID id : deviceIds())
        if (deviceName(id) == name)
            return id;
    return 0;
}

// Returns a scope's stream configuration as raw bytes, or an empty block when either call fails.
// The block is never shorter than one OsxAudioBufferList, even when the device reports a smaller
// size, so its count field can be read.
std::vector<unsigned char> streamConfiguration(OsxAudioObjectID id, uint32_t scope)
{
    OsxAudioPropertyAddress address{OsxAudioStreamConfiguration, scope, 0};
    uint32_t size = 0;
    if (osx_audio_get_property_data_size(id, &address, &size) != OsxAudioNoError)
        return {};
    std::vector<unsigned char> block(std::max<std::size_t>(size, sizeof(OsxAudioBufferList)));
    if (osx_audio_get_property_data(id, &address, &size, block.data()) != OsxAudioNoError)
        return {};
    return block;
}

const OsxAudioBufferList& asList(const std::vector<unsigned char>& block)
{
    // The reference stays valid only while the vector lives and is not resized.
    return *reinterpret_cast<const OsxAudioBufferList*>(block.data());
}

OsxAudioStatus setRate(OsxAudioObjectID id, double rate)
{
    // Writes the rate as a double through the general setter, with false as the fourth argument;
    // the rate test shows the same write with true is refused.
    return osx_audio_set_device_property(id, nullptr, 0, false, OsxAudioNominalSampleRate, sizeof rate, &rate);
}

double rateOf(OsxAudioObjectID id)
{
    // Stays 0.0 if the read fails; the failure is recorded before the value is returned.
    double rate = 0.0;
    uint32_t size = sizeof rate;
    EXPECT_EQ(osx_audio_get_property_data(id, &RateAddress, &size, &rate), OsxAudioNoError);
    return rate;
}

// What an I/O procedure saw: cycles, their time stamps, whether each buffer
// arrived zeroed. It writes the cycle number into every left sample and its
// negation into every right sample.
struct Observer {
    // Only the first Kept cycles have their time stamps stored; later cycles are still counted, so
    // the arrays never overflow.
    static constexpr int Kept = 64;
    // Raised last in proc, after the samples and stamps are written, so a waiter that sees n
    // cycles can read entries 0 to n-1 (up to Kept).
    std::atomic<int> cycles{0};
    // Set when any output sample is already nonzero on arrival, that is, when a buffer was not
    // handed over zeroed.
    std::atomic<bool> dirtyBuffer{false};
    // Set when a cycle has no output list, more or fewer than one output buffer, no input list,
    // any input buffer, or another device's id.
    std::atomic<bool> badShape{false};
    double sampleTimes[Kept] = {};
    uint64_t hostTimes[Kept] = {};
    // Scheduling policy of the thread that ran the latest cycle; -1 until the first cycle.
    std::atomic<int> policy{-1};
    // A procedure id to stop from inside the next cycle; proc's exchange(0) takes it, so the stop
    // is tried once.
    std::atomic<OsxAudioIOProcID> stopFromInside{0};
    // Status of that inside stop; -1 until it has run.
    std::atomic<OsxAudioStatus> insideStopResult{-1};
    // The device proc expects to be called for; it must be set before the start, or badShape is
    // raised.
    OsxAudioObjectID device = 0;

    static OsxAudioStatus proc(OsxAudioObjectID device, const OsxAudioTimeStamp* now, const OsxAudioBufferList* input,
                               const OsxAudioTimeStamp*, OsxAudioBufferList* output, const OsxAudioTimeStamp*,
                               void* client)
    {
        auto* self = static_cast<Observer*>(client);
        // Read before the count is raised at the end, so the first cycle is 0 and writes 1 and -1;
        // the third writes 3 and -3.
        int cycle = self->cycles.load();
        if (!output || output->count != 1 || !input || input->count != 0 || device != self->device)
            self->badShape = true;
        if (output && output->count == 1) {
            OsxAudioBuffer& buffer = output->buffers[0];
            auto* samples = static_cast<float*>(buffer.data);
            // The count covers every channel's samples: byteSize in 4-byte floats.
            std::size_t count = buffer.byteSize / sizeof(float);
            for (std::size_t i = 0; i < count; ++i) {
                // Checked before the sample is overwritten, so each buffer is judged as it
                // arrived.
                if (samples[i] != 0.0f)
                    self->dirtyBuffer = true;
                // Interleaved samples: index i belongs to channel i % channels. With two channels,
                // index 5 is the right channel and gets -(cycle + 1).
                samples[i] = (i % buffer.channels == 0) ? float(cycle + 1) : -float(cycle + 1);
            }
        }
        self->policy = qmtest::schedulingPolicy();
        if (cycle < Kept) {
            self->sampleTimes[cycle] = now->sampleTime;
            self->hostTimes[cycle] = now->hostTimeNs;
        }
        // The exchange clears the request, so the stop is tried on one cycle only. The stop test
        // expects this call, made from the device's own thread, to be refused.
        if (OsxAudioIOProcID id = self->stopFromInside.exchange(0))
            self->insideStopResult = osx_audio_stop(device, id);
        self->cycles.fetch_add(1);
        return OsxAudioNoError;
    }

    // Polls every 2 ms until at least n cycles have run or Patience has passed, then checks once
    // more, so a count reached at the deadline still passes.
    bool waitForCycles(int n) const
    {
        auto limit = std::chrono::steady_clock::now() + Patience;
        while (cycles.load() < n && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return cycles.load() >= n;
    }
};

// An I/O procedure of an observer, destroyed with the object.
class Procedure {
public:
    // Points the observer at the device before the procedure exists, so proc's device check holds
    // from the first cycle. The creation status is kept for status() and for the destructor.
    Procedure(OsxAudioObjectID device, Observer& observer) : device_(device)
    {
        observer.device = device;
        status_ = osx_audio_create_io_proc(device, Observer::proc, &observer, &id_);
    }
    // Destroys only a procedure that was created. Every test declares its Observer first, so the
    // procedure is destroyed before the observer it calls into.
    ~Procedure()
    {
        if (status_ == OsxAudioNoError)
            osx_audio_destroy_io_proc(device_, id_);
    }
    OsxAudioStatus status() const { return status_; }
    OsxAudioIOProcID id() const { return id_; }
    OsxAudioStatus start() const { return osx_audio_start(device_, id_); }
    OsxAudioStatus stop() const { return osx_audio_stop(device_, id_); }

private:
    OsxAudioObjectID device_;
    OsxAudioIOProcID id_ = 0;
    OsxAudioStatus status_;
};

TEST(AudioDevice, ListsTheNullDeviceFirstAndUniqueNamesOfAtMost255Characters)
{
    std::vector<OsxAudioObjectID> ids = deviceIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(deviceName(ids[0]), "null");
    std::set<std::string> names;
    for (OsxAudioObjectID id : ids) {
        std::string name = deviceName(id);
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 255u);
        // insert returns false as its second value for a repeated name, which is then printed.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // A second reading keeps every device's id.
    EXPECT_EQ(deviceIds(), ids);
}

TEST(AudioDevice, ListedDevicesOfferOneOutputStreamOfAtMostEightChannelsAndNoInput)
{
    for (OsxAudioObjectID id : deviceIds()) {
        std::vector<unsigned char> output = streamConfiguration(id, OsxAudioScopeOutput);
        ASSERT_FALSE(output.empty()) << deviceName(id);
        const OsxAudioBufferList& list = asList(output);
        // At most one output buffer. A device with none passes, but its shape checks are skipped.
        ASSERT_LE(list.count, 1u);
        if (list.count == 1) {
            EXPECT_GE(list.buffers[0].channels, 1u);
            EXPECT_LE(list.buffers[0].channels, 8u) << deviceName(id);
            // Frames per cycle times channels times 4 bytes per float; for two channels that is
            // 512 × 2 × 4 = 4096 bytes.
            EXPECT_EQ(list.buffers[0].byteSize, OsxAudioFramesPerCycle * list.buffers[0].channels * 4);
        }
        // The input scope offers no buffers on any listed device.
        EXPECT_EQ(asList(streamConfiguration(id, OsxAudioScopeInput)).count, 0u);
    }
    std::vector<unsigned char> nullOutput = streamConfiguration(deviceNamed("null"), OsxAudioScopeOutput);
    const OsxAudioBufferList& null = asList(nullOutput);
    ASSERT_EQ(null.count, 1u);
    EXPECT_EQ(null.buffers[0].channels, OsxAudioNullChannels);
}

TEST(AudioDevice, PropertyReadsAreCutToTheSpaceOfferedAndUnknownsAreRefused)
{
    OsxAudioObjectID null = deviceNamed("null");
    char name[3] = {'x', 'x', 'x'};
    // Offers 2 bytes of the 3. The read must report 2 and leave the third byte as it was: "nux" is
    // the name cut to "nu" with no terminator added.
    uint32_t size = 2;
    ASSERT_EQ(osx_audio_get_property_data(null, &NameAddress, &size, name), OsxAudioNoError);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(std::string(name, 3), "nux");

    uint32_t ignored = 0;
    // 9999 is used throughout as an id no device has.
    EXPECT_EQ(osx_audio_get_property_data_size(9999, &NameAddress, &ignored), OsxAudioUnknownObject);
    // The system object has no name property.
    EXPECT_EQ(osx_audio_get_property_data_size(OsxAudioSystemObject, &NameAddress, &ignored),
              OsxAudioUnknownProperty);
    OsxAudioPropertyAddress unknown{osxAudioCode("what"), OsxAudioScopeGlobal, 0};
    EXPECT_EQ(osx_audio_get_property_data_size(null, &unknown, &ignored), OsxAudioUnknownProperty);
    EXPECT_EQ(osx_audio_get_property_data_size(null, nullptr, &ignored), OsxAudioBadArgument);
}

TEST(AudioDevice, TheNullDeviceTakesAnySensibleRateAndRefusesTheRest)
{
    OsxAudioObjectID null = deviceNamed("null");
    // 22050.5 shows that a fractional rate is kept exactly; as the last rate accepted, it is also
    // the rate the refusal loop expects to remain.
    for (double rate : {8000.0, 44100.0, 96000.0, 22050.5}) {
        EXPECT_EQ(setRate(null, rate), OsxAudioNoError) << rate;
        EXPECT_EQ(rateOf(null), rate);
    }
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_NE(setRate(null, rate), OsxAudioNoError) << rate;
        EXPECT_EQ(rateOf(null), 22050.5) << "a refused rate leaves the rate";
    }
    // A 4-byte float is refused by its size rather than read as a rate.
    float shortRate = 48000.0f;
    EXPECT_EQ(osx_audio_set_device_property(null, nullptr, 0, false, OsxAudioNominalSampleRate, sizeof shortRate,
                                            &shortRate),
              OsxAudioBadArgument);
    double rate = 48000.0;
    // The same double write with true as the fourth argument is refused.
    EXPECT_NE(osx_audio_set_device_property(null, nullptr, 0, true, OsxAudioNominalSampleRate, sizeof rate, &rate),
              OsxAudioNoError);
    EXPECT_EQ(setRate(9999, 48000.0), OsxAudioUnknownObject);
}

TEST(AudioDevice, TheNullDevicePacesZeroedCyclesByTheClockOnARealTimeThread)
{
    OsxAudioObjectID null = deviceNamed("null");
    // 512 frames at 16384 Hz: a cycle every 31.25 ms.
    ASSERT_EQ(setRate(null, 16384.0), OsxAudioNoError);
    Observer observer;
    Procedure procedure(null, observer);
    ASSERT_EQ(procedure.status(), OsxAudioNoError);
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    // A running device keeps its rate.
    EXPECT_EQ(setRate(null, 48000.0), OsxAudioIllegalOperation);
    // Writing the rate the running device already has is accepted.
    EXPECT_EQ(setRate(null, 16384.0), OsxAudioNoError);
    // Nine cycles give stamps 0 to 8 for the checks below.
    ASSERT_TRUE(observer.waitForCycles(9));
    ASSERT_EQ(procedure.stop(), OsxAudioNoError);

    EXPECT_FALSE(observer.badShape);
    EXPECT_FALSE(observer.dirtyBuffer);
    // The device's thread runs in real time where the system allows it.
    EXPECT_EQ(observer.policy.load(), qmtest::realtimeAllowed() ? SCHED_FIFO : SCHED_OTHER);
    // Period in nanoseconds: 1e9 × 512 / 16384 = 31,250,000 ns.
    const double period = 1e9 * OsxAudioFramesPerCycle / 16384.0;
    for (int cycle = 1; cycle < 9; ++cycle) {
        // Sample time counts frames from 0, so cycle 3 stands at 3 × 512 = 1536.
        EXPECT_EQ(observer.sampleTimes[cycle], double(cycle) * OsxAudioFramesPerCycle);
        // Never ahead of the clock, which starts with the first cycle (a loaded
        // machine can only make cycles later).
        EXPECT_GE(double(observer.hostTimes[cycle] - observer.hostTimes[0]), (cycle - 1) * period) << cycle;
    }
}

TEST(AudioDevice, StopWaitsForTheThreadSoNoCycleFollowsIt)
{
    OsxAudioObjectID null = deviceNamed("null");
    ASSERT_EQ(setRate(null, 48000.0), OsxAudioNoError);
    Observer observer;
    Procedure procedure(null, observer);
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    EXPECT_EQ(procedure.start(), OsxAudioNoError) << "a second start changes nothing";
    ASSERT_TRUE(observer.waitForCycles(3));
    // The procedure cannot wait for its own thread.
    observer.stopFromInside = procedure.id();
    // Two more cycles ensure the request was taken on the next cycle and its result stored before
    // that cycle was counted.
    ASSERT_TRUE(observer.waitForCycles(observer.cycles.load() + 2));
    EXPECT_EQ(observer.insideStopResult.load(), OsxAudioIllegalOperation);

    ASSERT_EQ(procedure.stop(), OsxAudioNoError);
    int atStop = observer.cycles.load();
    // At 48000 Hz a cycle takes 512 / 48000 ≈ 10.7 ms, so 50 ms spans about four cycles, and none
    // may be counted after the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer.cycles.load(), atStop);
    EXPECT_EQ(procedure.stop(), OsxAudioNoError) << "stopping a stopped procedure is harmless";

    // Starts again after a stop.
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    // The same procedure and observer resume, so the count goes on from atStop.
    ASSERT_TRUE(observer.waitForCycles(atStop + 2));
}

// The procedure is made by hand instead of through Procedure, so it can be destroyed while running
// and its id then used to show the refusals.
TEST(AudioDevice, DestroyingARunningProcedureStopsItAndUnknownProceduresAreRefused)
{
    OsxAudioObjectID null = deviceNamed("null");
    Observer observer;
    OsxAudioIOProcID id = 0;
    ASSERT_EQ(osx_audio_create_io_proc(null, Observer::proc, &observer, &id), OsxAudioNoError);
    EXPECT_NE(id, 0u);
    // Set before the start, so proc's device check holds from the first cycle.
    observer.device = null;
    ASSERT_EQ(osx_audio_start(null, id), OsxAudioNoError);
    ASSERT_TRUE(observer.waitForCycles(2));
    ASSERT_EQ(osx_audio_destroy_io_proc(null, id), OsxAudioNoError);
    int atDestroy = observer.cycles.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(observer.cycles.load(), atDestroy);

    // Once destroyed, the id is unknown to start, stop and destroy alike.
    EXPECT_EQ(osx_audio_start(null, id), OsxAudioUnknownObject);
    EXPECT_EQ(osx_audio_stop(null, id), OsxAudioUnknownObject);
    EXPECT_EQ(osx_audio_destroy_io_proc(null, id), OsxAudioUnknownObject);
    EXPECT_EQ(osx_audio_create_io_proc(9999, Observer::proc, &observer, &id), OsxAudioUnknownObject);
    EXPECT_EQ(osx_audio_create_io_proc(null, nullptr, &observer, &id), OsxAudioBadArgument);
}

TEST(AudioDevice, TheNullDeviceRecordsWhatItPlaysWhenTheEnvironmentNamesAFile)
{
    // The null device's recording is read from this object's path after the stop.
    qmtest::NullRecording recording;
    OsxAudioObjectID null = deviceNamed("null");
    ASSERT_EQ(setRate(null, 48000.0), OsxAudioNoError);
    Observer observer;
    Procedure procedure(null, observer);
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    ASSERT_TRUE(observer.waitForCycles(6));
    ASSERT_EQ(procedure.stop(), OsxAudioNoError);

    qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
    ASSERT_TRUE(sound.ok);
    EXPECT_EQ(sound.rate, 48000);
    EXPECT_EQ(sound.channels, int(OsxAudioNullChannels));
    EXPECT_EQ(sound.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Every played cycle is recorded: frames equal cycles × 512.
    ASSERT_EQ(sound.frames(), std::size_t(observer.cycles.load()) * OsxAudioFramesPerCycle);
    for (std::size_t frame = 0; frame < sound.frames(); ++frame) {
        // frame / 512 gives the zero-based cycle, so frame 1000 lies in cycle 1 and holds 2 on the
        // left and -2 on the right.
        float cycle = float(frame / OsxAudioFramesPerCycle + 1);
        ASSERT_EQ(sound.samples[2 * frame], cycle) << frame;
        ASSERT_EQ(sound.samples[2 * frame + 1], -cycle) << frame;
    }
}

TEST(AudioDevice, ARecordingThatCannotBeWrittenFailsTheStart)
{
    ::setenv(OsxAudioNullRecordingVariable, "/nonexistent-folder/recording.wav", 1);
    Observer observer;
    Procedure procedure(deviceNamed("null"), observer);
    // An unwritable recording path makes the start itself fail with OsxAudioDeviceFailed.
    EXPECT_EQ(procedure.start(), OsxAudioDeviceFailed);
    ::unsetenv(OsxAudioNullRecordingVariable);
    // With the variable gone, the same procedure starts, so the failed start left it startable.
    EXPECT_EQ(procedure.start(), OsxAudioNoError);
    EXPECT_EQ(procedure.stop(), OsxAudioNoError);
}

uint32_t isRunning(OsxAudioObjectID id)
{
    const OsxAudioPropertyAddress address{OsxAudioDeviceIsRunning, OsxAudioScopeGlobal, 0};
    // Preset to 7 so a value the read never wrote cannot pass as 0 or 1.
    uint32_t running = 7;
    uint32_t size = sizeof running;
    EXPECT_EQ(osx_audio_get_property_data(id, &address, &size, &running), OsxAudioNoError);
    return running;
}

TEST(AudioDevice, ADeviceThatFailsStopsItsProcedureAndReadsAsNotRunning)
{
    OsxAudioObjectID null = deviceNamed("null");
    ASSERT_EQ(setRate(null, 48000.0), OsxAudioNoError);
    Observer observer;
    Procedure procedure(null, observer);
    EXPECT_EQ(isRunning(null), 0u) << "not started";
    {
        // The failure is set up only around the start it applies to; the next start, outside this
        // scope, runs normally.
        qmtest::NullDeviceFailure failure(5);
        ASSERT_EQ(procedure.start(), OsxAudioNoError);
    }
    // Five cycles are played; the sixth is computed, then the device fails.
    ASSERT_TRUE(observer.waitForCycles(6));
    const auto limit = std::chrono::steady_clock::now() + Patience;
    // Polls until the device reads as not running or Patience has passed.
    while (isRunning(null) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(isRunning(null), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Exactly six cycles, with none after the failure.
    EXPECT_EQ(observer.cycles.load(), 6);

    // A stop is still answered, and the next start runs as long as asked.
    EXPECT_EQ(procedure.stop(), OsxAudioNoError);
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    // The device reads as running as soon as the start returns.
    EXPECT_EQ(isRunning(null), 1u);
    ASSERT_TRUE(observer.waitForCycles(12));
    EXPECT_EQ(isRunning(null), 1u);
    EXPECT_EQ(procedure.stop(), OsxAudioNoError);
    EXPECT_EQ(isRunning(null), 0u);
}

// ALSA's own null PCM plays through the ALSA path without a sound card; its
// name is taken by the built-in device, so it is listed as "null #2".
TEST(AudioDevice, AlsasNullPcmPlaysThroughTheAlsaPath)
{
    OsxAudioObjectID alsaNull = deviceNamed("null #2");
    // deviceNamed returns 0 for a name no device has.
    if (alsaNull == 0)
        GTEST_SKIP() << "ALSA offers no null PCM here";
    // The null device accepted 22050.5, but ALSA refuses a fractional rate.
    EXPECT_NE(setRate(alsaNull, 44100.5), OsxAudioNoError) << "ALSA rates are whole numbers";
    ASSERT_EQ(setRate(alsaNull, 44100.0), OsxAudioNoError);
    Observer observer;
    Procedure procedure(alsaNull, observer);
    ASSERT_EQ(procedure.start(), OsxAudioNoError);
    ASSERT_TRUE(observer.waitForCycles(4));
    ASSERT_EQ(procedure.stop(), OsxAudioNoError);
    EXPECT_FALSE(observer.badShape);
    EXPECT_FALSE(observer.dirtyBuffer);
}

// A thread asks for real-time scheduling and returns to the ordinary one.
// Where the system allows it, it gets a fixed real-time priority; a process
// without the privilege and with a limit of 0 is refused quietly, its thread
// left as it was. Each case runs in a child process of its own.
TEST(AudioDevice, AThreadIsScheduledInRealTimeWhereAllowedAndARefusalIsQuiet)
{
    const bool allowed = qmtest::realtimeAllowed();
    struct Case {
        const char* name;
        bool withoutPrivilege;
        bool granted;
    };
    // The first case expects whatever this system allows; the second expects a refusal.
    const Case cases[] = {{"this system", false, allowed}, {"no privilege, limit 0", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool granted = c.granted;
        // The lambda's result is the child's status, and each nonzero code names the check that
        // failed.
        const qmtest::ChildRun run = qmtest::runInChild(
            [granted] {
                // The setter's result says whether real-time scheduling was granted.
                if (osx_audio_set_thread_realtime(true) != granted)
                    return 1;
                sched_param param{};
                sched_getparam(0, &param);
                // A grant means SCHED_FIFO with a priority of at least 1.
                if (granted && (qmtest::schedulingPolicy() != SCHED_FIFO || param.sched_priority < 1))
                    return 2;
                if (!granted && (qmtest::schedulingPolicy() != SCHED_OTHER || param.sched_priority != 0))
                    return 3;
                // The return to ordinary scheduling must succeed in both cases.
                if (!osx_audio_set_thread_realtime(false) || qmtest::schedulingPolicy() != SCHED_OTHER)
                    return 4;
                return 0;
            },
            c.withoutPrivilege);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "") << "a refusal says nothing";
    }
}

} // namespace
