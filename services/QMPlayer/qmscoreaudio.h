// The platform half of the player's drivers: finds a device by name, lists
// devices and channels, and starts the device with an I/O procedure that
// copies between the driver ring and the device's float buffers on the
// platform's audio thread. The output driver plays; the input driver is its
// recording twin (same code, input scope, copy reversed), which no program
// creates.
#pragma once

#include <cstdint>
#include <thread>
#include <type_traits>

#include "audiodevice.h"
#include "qmsdriver.h"

// The operations both directions share; Generic is the output or input
// half of the ring driver.
template <class Generic>
class QMsCoreAudioDriver : public Generic {
public:
    QMsCoreAudioDriver() = default;
    // Stops a running device and closes an open one.
    ~QMsCoreAudioDriver() override;

    void appendErrorDescription(string_ext<char>&) const override {}
    bool supportsChannelSelection() const override { return false; }
    bool supportsConfiguration() const override { return false; }
    void configure() override {}
    int leftChannelNumber() const override { return leftChannel_; }
    int rightChannelNumber() const override { return rightChannel_; }
    int leftStreamNumber() const override { return leftStream_; }
    int rightStreamNumber() const override { return rightStream_; }
    // Stored as given; a start checks them against the device.
    bool channelNumbers(int leftStream, int leftChannel, int rightStream, int rightChannel) override;
    // True at once when already open; otherwise finds the device by its
    // exact name and reads its stream configuration.
    bool open(const char* deviceName) override;
    // Stops a running device first, so no I/O cycle outlives the device;
    // true when a device was open.
    bool close() override;
    // Started and still running on the device: false once the device has
    // failed and stopped calling the I/O procedure (it was unplugged, or the
    // system's audio layer gave up), although no stop was asked for.
    bool isRunning() const override;
    // Each channel of each stream of the open device; streams are labelled
    // "Buffer <n>" when the device has more than one.
    void enumerateChannels(void (*callback)(const char*, int, int, void*), void* context) const override;
    // Every device with at least one channel in this direction.
    void enumerateDrivers(void (*callback)(const char*, void*), void* context) const override;

    // The id of the first device with exactly that name, 0 when none.
    OsxAudioObjectID driverID(const char* name) const;
    // The device's stream configuration in this direction in a block from
    // operator new[], or null.
    OsxAudioBufferList* createBufferList(OsxAudioObjectID device) const;

protected:
    static constexpr bool IsInput = std::is_base_of_v<QMsGenericInputDriver, Generic>;
    static constexpr uint32_t Scope = IsInput ? OsxAudioScopeInput : OsxAudioScopeOutput;

    // Where the two ring channels meet the device in one I/O cycle.
    struct CycleChannels {
        float* left;
        float* right;
        int leftStep;
        int rightStep;
        // Frames the cycle's buffers really hold.
        int frames;
    };

    // Starting and stopping for either direction (see beginPlay). A failed
    // start leaves no I/O procedure and no ring behind. The thread that
    // starts is the one that fills (or empties) the ring: while the device
    // runs it is scheduled in real time where the system allows it.
    bool begin(const WAVEFORMATEX& format, int framesPerBuffer, QMsBufferInitCallback initCallback, void* context,
               OsxAudioIOProc proc);
    bool end();
    // The ring channels' places in a cycle's buffers, by the route checked at
    // the start; false when the list does not have that shape.
    bool cycleChannels(const OsxAudioBufferList* list, CycleChannels& channels) const;
    // One I/O cycle: ring channels 0 and 1 to the device's left and right
    // channels (64-bit to 32-bit, unscaled, unclipped), or back from them.
    void copyCycle(const OsxAudioBufferList* list, bool toDevice);

private:
    bool routeFits(const OsxAudioBufferList& list) const;
    void releaseConfiguration();

    OsxAudioBufferList* streamConfiguration_ = nullptr;
    OsxAudioObjectID device_ = 0;
    OsxAudioIOProcID ioProcId_ = 0;
    bool ioProcCreated_ = false;
    // The thread that was given real-time scheduling at the start, if any.
    std::thread::id realtimeThread_;
    int32_t leftChannel_ = 0;
    int32_t rightChannel_ = 1;
    int32_t leftStream_ = 0;
    int32_t rightStream_ = 0;
    // The channel numbers in force while running: the I/O thread reads only
    // these, which change only while it is stopped.
    int32_t route_[4] = {0, 0, 0, 1};
};

// Plays the driver ring through an output device.
class QMsCoreAudioOutputDriver : public QMsCoreAudioDriver<QMsGenericOutputDriver> {
public:
    // Only when open and not running: checks the channel numbers and the
    // block length, creates the I/O procedure, builds the ring, sets the
    // device's rate to the format's and starts it. The first ring buffer is
    // the first block heard, prepared by initCallback before the start.
    bool beginPlay(const WAVEFORMATEX& format, int framesPerBuffer, QMsBufferInitCallback initCallback,
                   void* context) override;
    // Stops the device, destroys the I/O procedure and the ring; stays open.
    // The result carries nothing: always false.
    bool endPlay() override;

    // The I/O procedure: fills the output buffers of one cycle.
    static OsxAudioStatus coreAudioIOProc(OsxAudioObjectID device, const OsxAudioTimeStamp* now,
                                          const OsxAudioBufferList* inputData, const OsxAudioTimeStamp* inputTime,
                                          OsxAudioBufferList* outputData, const OsxAudioTimeStamp* outputTime,
                                          void* clientData);
    // Copies ring channels 0 and 1 (64-bit, unscaled, unclipped) into the
    // left and right device channels for up to one cycle; a cycle that finds
    // no buffer queued is left as the platform handed it.
    void fillCoreAudioBuffers(OsxAudioBufferList* list, const OsxAudioTimeStamp* time);
};

// Records from an input device into the driver ring.
class QMsCoreAudioInputDriver : public QMsCoreAudioDriver<QMsGenericInputDriver> {
public:
    bool beginRecord(const WAVEFORMATEX& format, int framesPerBuffer, QMsBufferInitCallback initCallback,
                     void* context) override;
    bool endRecord() override;

    static OsxAudioStatus coreAudioIOProc(OsxAudioObjectID device, const OsxAudioTimeStamp* now,
                                          const OsxAudioBufferList* inputData, const OsxAudioTimeStamp* inputTime,
                                          OsxAudioBufferList* outputData, const OsxAudioTimeStamp* outputTime,
                                          void* clientData);
    // Copies the left and right device channels into ring channels 0 and 1.
    void readCoreAudioBuffers(const OsxAudioBufferList* list, const OsxAudioTimeStamp* time);
};

extern template class QMsCoreAudioDriver<QMsGenericOutputDriver>;
extern template class QMsCoreAudioDriver<QMsGenericInputDriver>;
