/*
 * Implements the platform audio driver for both directions by querying device properties: devices
 * are listed and matched by name, and open keeps the device id with its stream configuration for
 * this scope. begin copies the stored channel numbers into route_ and checks them against that
 * configuration. It then registers a static I/O procedure with this object as client data, builds
 * the ring through the generic base, sets the rate and starts the device. On each cycle the
 * procedure casts the client data back and calls copyCycle, which locates the routed channels and
 * hands them to consumeCycle. open must succeed before begin; close and the destructor call end
 * first when running.
 */
#include "qmscoreaudio.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Device names are read into a zeroed block one larger than the size offered,
// so they always end with a zero.
constexpr uint32_t NameSize = 511;
constexpr std::size_t LabelSize = 128;

// Indexes route_: the stream and channel for the left side, then the same pair for the right.
enum RouteField { LeftStream, LeftChannel, RightStream, RightChannel };

// The ids of the device list, empty when it cannot be read.
std::vector<OsxAudioObjectID> deviceIds()
{
    // Two property calls: the byte size first, then the data into a vector sized from it.
    OsxAudioPropertyAddress address{OsxAudioDeviceList, OsxAudioScopeGlobal, 0};
    uint32_t size = 0;
    if (osx_audio_get_property_data_size(OsxAudioSystemObject, &address, &size) != OsxAudioNoError)
        return {};
    // Integer division drops any partial id; for example, 20 bytes of 4-byte ids gives 5 ids.
    std::vector<OsxAudioObjectID> ids(size / sizeof(OsxAudioObjectID));
    size = uint32_t(ids.size() * sizeof(OsxAudioObjectID));
    // An empty list returns at once, without the second call.
    if (ids.empty() || osx_audio_get_property_data(OsxAudioSystemObject, &address, &size, ids.data()) != OsxAudioNoError)
        return {};
    // The data call reports the bytes it actually wrote, which may be fewer than were offered.
    ids.resize(size / sizeof(OsxAudioObjectID));
    return ids;
}

bool deviceName(OsxAudioObjectID device, char (&name)[NameSize + 1])
{
    std::memset(name, 0, sizeof name);
    OsxAudioPropertyAddress address{OsxAudioDeviceName, OsxAudioScopeGlobal, 0};
    uint32_t size = NameSize;
    return osx_audio_get_property_data(device, &address, &size, name) == OsxAudioNoError;
}

// A stream configuration block from createBufferList, released when it goes.
struct FreeBufferList {
    // The block was allocated as an unsigned char array, so it is deleted as one; delete[] of null
    // does nothing, so releaseConfiguration can call this unconditionally.
    void operator()(OsxAudioBufferList* list) const { delete[] reinterpret_cast<unsigned char*>(list); }
};
using HeldBufferList = std::unique_ptr<OsxAudioBufferList, FreeBufferList>;

} // namespace

template <class Generic>
QMsCoreAudioDriver<Generic>::~QMsCoreAudioDriver()
{
    // Stopping here first lets end run while the device id is still set; close then releases the
    // configuration even when nothing was open.
    if (this->running_)
        end();
    close();
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::channelNumbers(int leftStream, int leftChannel, int rightStream, int rightChannel)
{
    // Only stored here; begin copies them into route_ and rejects any that name no channel of the
    // device.
    leftStream_ = leftStream;
    leftChannel_ = leftChannel;
    rightStream_ = rightStream;
    rightChannel_ = rightChannel;
    return true;
}

template <class Generic>
OsxAudioObjectID QMsCoreAudioDriver<Generic>::driverID(const char* name) const
{
    // A null name gives 0, the same result as a name that matches nothing.
    if (!name)
        return 0;
    char candidate[NameSize + 1];
    // Id 0 is skipped because 0 is the "no device" result; the first match in list order wins.
    for (OsxAudioObjectID id : deviceIds())
        if (id != 0 && deviceName(id, candidate) && std::strcmp(candidate, name) == 0)
            return id;
    return 0;
}

template <class Generic>
OsxAudioBufferList* QMsCoreAudioDriver<Generic>::createBufferList(OsxAudioObjectID device) const
{
    if (device == 0)
        return nullptr;
    OsxAudioPropertyAddress address{OsxAudioStreamConfiguration, Scope, 0};
    uint32_t size = 0;
    // A size below one uint32_t could not hold the buffer count, so it is rejected.
    if (osx_audio_get_property_data_size(device, &address, &size) != OsxAudioNoError || size < sizeof(uint32_t))
        return nullptr;
    // Room for at least the list's fixed part, whatever the size says.
    std::size_t block = std::max<std::size_t>(size, sizeof(OsxAudioBufferList));
    // The () value-initialises the block to zero, and holding it means every early return frees
    // it.
    HeldBufferList list(reinterpret_cast<OsxAudioBufferList*>(new unsigned char[block]()));
    // The count read back could describe more buffers than the block holds; rejecting that keeps
    // every later buffers[s] access inside the block.
    if (osx_audio_get_property_data(device, &address, &size, list.get()) != OsxAudioNoError ||
        osxAudioBufferListSize(list->count) > block)
        return nullptr;
    // Ownership passes to the caller, who must free it with FreeBufferList.
    return list.release();
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::open(const char* deviceName)
{
    // Already open returns true even when a different name is asked for.
    if (this->open_)
        return true;
    releaseConfiguration();
    device_ = driverID(deviceName);
    streamConfiguration_ = createBufferList(device_);
    // Open only when the device was found and its configuration was read; a failure clears both.
    this->open_ = device_ != 0 && streamConfiguration_ != nullptr;
    if (!this->open_) {
        device_ = 0;
        releaseConfiguration();
    }
    return this->open_;
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::close()
{
    if (this->running_)
        end();
    bool wasOpen = this->open_;
    if (wasOpen) {
        device_ = 0;
        this->open_ = false;
    }
    releaseConfiguration();
    return wasOpen;
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::isRunning() const
{
    if (!this->running_)
        return false;
    OsxAudioPropertyAddress address{OsxAudioDeviceIsRunning, OsxAudioScopeGlobal, 0};
    uint32_t running = 0;
    uint32_t size = sizeof running;
    // A failed query counts as not running.
    return osx_audio_get_property_data(device_, &address, &size, &running) == OsxAudioNoError && running != 0;
}

template <class Generic>
void QMsCoreAudioDriver<Generic>::releaseConfiguration()
{
    FreeBufferList()(streamConfiguration_);
    streamConfiguration_ = nullptr;
}

template <class Generic>
void QMsCoreAudioDriver<Generic>::enumerateDrivers(void (*callback)(const char*, void*), void* context) const
{
    if (!callback)
        return;
    char name[NameSize + 1];
    // Channels are summed over every stream in this scope, so a device with none in this
    // direction, such as an output-only device for the input driver, is not listed.
    for (OsxAudioObjectID id : deviceIds()) {
        if (id == 0 || !deviceName(id, name))
            continue;
        HeldBufferList list(createBufferList(id));
        if (!list)
            continue;
        int channels = 0;
        for (uint32_t s = 0; s < list->count; ++s)
            channels += int(list->buffers[s].channels);
        if (channels > 0)
            callback(name, context);
    }
}

template <class Generic>
void QMsCoreAudioDriver<Generic>::enumerateChannels(void (*callback)(const char*, int, int, void*),
                                                    void* context) const
{
    if (!callback || !this->open_)
        return;
    HeldBufferList list(createBufferList(device_));
    if (!list)
        return;
    for (uint32_t s = 0; s < list->count; ++s) {
        // A single-stream device gives an empty label. Two streams of 2 channels give four calls:
        // "Buffer 0" with 0,0 and 0,1, then "Buffer 1" with 1,0 and 1,1.
        char label[LabelSize] = {};
        if (list->count > 1)
            std::snprintf(label, sizeof label, "Buffer %u", s);
        for (uint32_t c = 0; c < list->buffers[s].channels; ++c)
            callback(label, int(s), int(c), context);
    }
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::routeFits(const OsxAudioBufferList& list) const
{
    // The stream is tested before buffers[stream] is read, relying on && short-circuit. With one
    // 2-channel stream, route {0,0,0,1} fits, but a channel of 2 fails because 2 is not below 2.
    auto fits = [&](int32_t stream, int32_t channel) {
        return stream >= 0 && uint32_t(stream) < list.count && channel >= 0 &&
               uint32_t(channel) < list.buffers[stream].channels;
    };
    return fits(route_[LeftStream], route_[LeftChannel]) && fits(route_[RightStream], route_[RightChannel]);
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::cycleChannels(const OsxAudioBufferList* list, CycleChannels& channels) const
{
    if (!list || !routeFits(*list))
        return false;
    // These indexes are in range because routeFits passed on this same list.
    const OsxAudioBuffer& left = list->buffers[route_[LeftStream]];
    const OsxAudioBuffer& right = list->buffers[route_[RightStream]];
    if (!left.data || !right.data)
        return false;
    // Samples are interleaved, so a channel starts at its own number and steps by the channel
    // count; right channel 1 of a 2-channel stream reads floats 1, 3, 5 and so on.
    channels.left = static_cast<float*>(left.data) + route_[LeftChannel];
    channels.right = static_cast<float*>(right.data) + route_[RightChannel];
    channels.leftStep = int(left.channels);
    channels.rightStep = int(right.channels);
    // Frames equal bytes divided by 4 × channels; 4096 bytes over 2 channels gives 512, and the
    // smaller count of the two streams is used.
    channels.frames = int(std::min(left.byteSize / (sizeof(float) * left.channels),
                                   right.byteSize / (sizeof(float) * right.channels)));
    return true;
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::begin(const WAVEFORMATEX& format, int framesPerBuffer,
                                        QMsBufferInitCallback initCallback, void* context, OsxAudioIOProc proc)
{
    // Needs an open device, no run in progress and a configuration read at open.
    if (!this->open_ || this->running_ || !streamConfiguration_)
        return false;
    // The channel numbers come from a peer's request: they must name
    // channels of this device before the I/O thread indexes its buffers.
    route_[LeftStream] = leftStream_;
    // route_ changes only here, before the I/O procedure exists, so the I/O thread never sees it
    // change mid-run.
    route_[LeftChannel] = leftChannel_;
    route_[RightStream] = rightStream_;
    route_[RightChannel] = rightChannel_;
    const OsxAudioBufferList& configuration = *streamConfiguration_;
    if (framesPerBuffer < 1 || configuration.count < 1 || configuration.buffers[0].channels < 1 ||
        !routeFits(configuration))
        return false;
    ioProcCreated_ = false;
    // this becomes the client data that coreAudioIOProc casts back to the driver.
    if (osx_audio_create_io_proc(device_, proc, this, &ioProcId_) != OsxAudioNoError)
        return false;
    // Set before createBuffers because ringCount sizes the ring from deviceFrames_. For example,
    // 512 device frames with 256-frame blocks gives 2 blocks per cycle, so the ring holds at least
    // 3.
    this->deviceFrames_ =
        int32_t(configuration.buffers[0].byteSize / (sizeof(float) * configuration.buffers[0].channels));
    ioProcCreated_ = true;
    bool started = this->createBuffers(framesPerBuffer, QMsGenericDriver::MinimumCount, initCallback, context);
    if (started) {
        this->initNotificationDecimation(format.sampleRate, framesPerBuffer);
        double rate = format.sampleRate;
        // The rate is set before the start; a failure of either counts as a failed start.
        started = osx_audio_set_device_property(device_, nullptr, 0, IsInput, OsxAudioNominalSampleRate,
                                                sizeof rate, &rate) == OsxAudioNoError &&
                  osx_audio_start(device_, ioProcId_) == OsxAudioNoError;
    }
    if (!started) {
        // Nothing half-open: the next start or listing begins afresh.
        osx_audio_destroy_io_proc(device_, ioProcId_);
        ioProcCreated_ = false;
        this->destroyBuffers();
        return false;
    }
    this->running_ = true;
    // Refused quietly where the system does not allow it.
    if (osx_audio_set_thread_realtime(true))
        realtimeThread_ = std::this_thread::get_id();
    return true;
}

template <class Generic>
bool QMsCoreAudioDriver<Generic>::end()
{
    if (this->running_) {
        // The device stops before its I/O procedure is destroyed, so no cycle runs against a
        // destroyed procedure or ring.
        osx_audio_stop(device_, ioProcId_);
        this->running_ = false;
    }
    if (ioProcCreated_) {
        osx_audio_destroy_io_proc(device_, ioProcId_);
        ioProcCreated_ = false;
    }
    this->destroyBuffers();
    if (realtimeThread_ == std::this_thread::get_id())
        osx_audio_set_thread_realtime(false);
    realtimeThread_ = {};
    // Always false, whatever was stopped.
    return false;
}

template <class Generic>
void QMsCoreAudioDriver<Generic>::copyCycle(const OsxAudioBufferList* list, bool toDevice)
{
    CycleChannels device;
    if (!cycleChannels(list, device))
        return;
    // At most the frames the cycle really offers.
    this->consumeCycle(std::min(this->deviceFrames_, device.frames),
                       [&](MdlInterleavedBuffer* buffer, int first, int n, int at) {
                           // Ring samples step by the buffer's alignment. first is the offset into
                           // the ring block, and at is the offset into the device cycle.
                           const std::ptrdiff_t stride = buffer->alignment();
                           double* left = buffer->writeBuffer(0) + first * stride;
                           double* right = buffer->writeBuffer(1) + first * stride;
                           float* deviceLeft = device.left + std::ptrdiff_t(at) * device.leftStep;
                           float* deviceRight = device.right + std::ptrdiff_t(at) * device.rightStep;
                           for (std::ptrdiff_t i = 0; i < n; ++i) {
                               float& outLeft = deviceLeft[i * device.leftStep];
                               float& outRight = deviceRight[i * device.rightStep];
                               // Output narrows double to float; input widens float to double.
                               if (toDevice) {
                                   outLeft = float(left[i * stride]);
                                   outRight = float(right[i * stride]);
                               } else {
                                   left[i * stride] = outLeft;
                                   right[i * stride] = outRight;
                               }
                           }
                       });
}

// Both directions are instantiated here, matching the extern declarations in the header.
template class QMsCoreAudioDriver<QMsGenericOutputDriver>;
template class QMsCoreAudioDriver<QMsGenericInputDriver>;

bool QMsCoreAudioOutputDriver::beginPlay(const WAVEFORMATEX& format, int framesPerBuffer,
                                         QMsBufferInitCallback initCallback, void* context)
{
    return begin(format, framesPerBuffer, initCallback, context, coreAudioIOProc);
}

bool QMsCoreAudioOutputDriver::endPlay()
{
    return end();
}

OsxAudioStatus QMsCoreAudioOutputDriver::coreAudioIOProc(OsxAudioObjectID, const OsxAudioTimeStamp*,
                                                         const OsxAudioBufferList*, const OsxAudioTimeStamp*,
                                                         OsxAudioBufferList* outputData,
                                                         const OsxAudioTimeStamp* outputTime, void* clientData)
{
    // Null client data is ignored, and the status is no error in every case.
    if (clientData)
        static_cast<QMsCoreAudioOutputDriver*>(clientData)->fillCoreAudioBuffers(outputData, outputTime);
    return OsxAudioNoError;
}

void QMsCoreAudioOutputDriver::fillCoreAudioBuffers(OsxAudioBufferList* list, const OsxAudioTimeStamp*)
{
    // true means the copy runs from the ring to the device.
    copyCycle(list, true);
}

bool QMsCoreAudioInputDriver::beginRecord(const WAVEFORMATEX& format, int framesPerBuffer,
                                          QMsBufferInitCallback initCallback, void* context)
{
    return begin(format, framesPerBuffer, initCallback, context, coreAudioIOProc);
}

bool QMsCoreAudioInputDriver::endRecord()
{
    return end();
}

OsxAudioStatus QMsCoreAudioInputDriver::coreAudioIOProc(OsxAudioObjectID, const OsxAudioTimeStamp*,
                                                        const OsxAudioBufferList* inputData,
                                                        const OsxAudioTimeStamp* inputTime, OsxAudioBufferList*,
                                                        const OsxAudioTimeStamp*, void* clientData)
{
    if (clientData)
        static_cast<QMsCoreAudioInputDriver*>(clientData)->readCoreAudioBuffers(inputData, inputTime);
    return OsxAudioNoError;
}

void QMsCoreAudioInputDriver::readCoreAudioBuffers(const OsxAudioBufferList* list, const OsxAudioTimeStamp*)
{
    // false means the copy runs from the device into the ring.
    copyCycle(list, false);
}
