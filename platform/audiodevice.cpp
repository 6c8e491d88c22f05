#include "audiodevice.h"

#include <alsa/asoundlib.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr OsxAudioObjectID NullDeviceId = 2;
constexpr const char* NullDeviceName = "null";
constexpr std::size_t MaximumNameLength = 255;
// Plug devices report channel maxima far beyond any speaker layout.
constexpr unsigned MaximumChannels = 8;
constexpr double DefaultRate = 44100.0;
// The null device's rates; any rate in this range is accepted.
constexpr double MinimumNullRate = 1.0;
constexpr double MaximumNullRate = 1000000.0;
// An ALSA device holds this many cycles ahead of the one being computed.
constexpr unsigned AlsaPeriodsPerBuffer = 4;
// When the null device's thread falls behind by more than this, it starts
// pacing afresh instead of running the missed cycles back to back.
constexpr auto NullResyncLag = std::chrono::milliseconds(200);
// How long a stopping ALSA device may take to play out what it holds.
constexpr auto AlsaDrainLimit = std::chrono::milliseconds(500);

uint64_t monotonicNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// ALSA reports every probe of a missing card on stderr; the layer answers
// with status codes instead.
void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

void silenceAlsa()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quietAlsaError); });
}

struct Device {
    OsxAudioObjectID id = 0;
    std::string name;
    // The ALSA PCM name; empty for the null device.
    std::string pcm;
    bool present = true;
    // 0 until the device could be probed.
    unsigned channels = 0;
    double rate = DefaultRate;
    int running = 0;

    bool isNull() const { return id == NullDeviceId; }
};

// The hardware parameters of an ALSA device opened for a probe or for play.
class AlsaHandle {
public:
    explicit AlsaHandle(const std::string& pcm)
    {
        silenceAlsa();
        if (snd_pcm_open(&pcm_, pcm.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            pcm_ = nullptr;
        if (pcm_ && (snd_pcm_hw_params_malloc(&params_) < 0 || snd_pcm_hw_params_any(pcm_, params_) < 0)) {
            close();
        }
    }
    AlsaHandle(const AlsaHandle&) = delete;
    AlsaHandle& operator=(const AlsaHandle&) = delete;
    ~AlsaHandle() { close(); }

    bool isOpen() const { return pcm_ != nullptr; }
    snd_pcm_t* pcm() const { return pcm_; }
    snd_pcm_hw_params_t* params() const { return params_; }
    // Hands the PCM over to its player; the parameters go.
    snd_pcm_t* release()
    {
        snd_pcm_t* pcm = pcm_;
        pcm_ = nullptr;
        close();
        return pcm;
    }

    unsigned channels() const
    {
        unsigned low = 0, high = 0;
        if (!pcm_ || snd_pcm_hw_params_get_channels_min(params_, &low) < 0 ||
            snd_pcm_hw_params_get_channels_max(params_, &high) < 0)
            return 0;
        return std::max(low, std::min(high, MaximumChannels));
    }

    bool allowsRate(double rate) const
    {
        return pcm_ && rate == std::floor(rate) && rate >= 1.0 && rate <= 4294967295.0 &&
               snd_pcm_hw_params_test_rate(pcm_, params_, unsigned(rate), 0) == 0;
    }

private:
    void close()
    {
        if (params_)
            snd_pcm_hw_params_free(params_);
        params_ = nullptr;
        if (pcm_)
            snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_hw_params_t* params_ = nullptr;
};

// Where a running procedure's cycles go.
class Sink {
public:
    virtual ~Sink() = default;
    // Plays one cycle of interleaved frames; false when the device failed and
    // the thread must end. Returns early once stop is set.
    virtual bool play(const float* samples, uint32_t frames, const std::atomic<bool>& stop) = 0;
    // Wakes a play that waits, after stop was set.
    virtual void wake() {}
    // After the thread ended: plays out and closes.
    virtual void finish() {}
};

// The null device: optionally records, then waits for the cycle's deadline
// on the monotonic clock.
class NullSink : public Sink {
public:
    NullSink(double rate, unsigned channels)
        : period_(std::chrono::nanoseconds(int64_t(std::llround(1e9 * OsxAudioFramesPerCycle / rate))))
    {
        if (const char* failAfter = std::getenv(OsxAudioNullFailVariable); failAfter && *failAfter)
            cyclesLeft_ = std::strtoll(failAfter, nullptr, 10);
        const char* path = std::getenv(OsxAudioNullRecordingVariable);
        if (!path || !*path)
            return;
        SF_INFO info{};
        info.samplerate = int(std::lround(rate));
        info.channels = int(channels);
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file_ = sf_open(path, SFM_WRITE, &info);
        if (!file_) {
            std::fprintf(stderr, "The null audio device cannot record to %s: %s\n", path, sf_strerror(nullptr));
            failed_ = true;
        }
    }
    ~NullSink() override
    {
        if (file_)
            sf_close(file_);
    }

    bool failed() const { return failed_; }

    bool play(const float* samples, uint32_t frames, const std::atomic<bool>& stop) override
    {
        if (cyclesLeft_ >= 0 && cyclesLeft_-- == 0)
            return false;
        if (file_)
            sf_writef_float(file_, samples, frames);
        auto now = std::chrono::steady_clock::now();
        // The clock starts with the first cycle, however late the thread
        // began to run.
        if (!started_) {
            deadline_ = now;
            started_ = true;
        }
        deadline_ += period_;
        if (now - deadline_ > NullResyncLag)
            deadline_ = now;
        std::unique_lock<std::mutex> hold(lock_);
        wakeUp_.wait_until(hold, deadline_, [&] { return stop.load(std::memory_order_acquire); });
        return true;
    }

    void wake() override
    {
        { std::lock_guard<std::mutex> hold(lock_); }
        wakeUp_.notify_all();
    }

private:
    std::chrono::nanoseconds period_;
    std::chrono::steady_clock::time_point deadline_;
    bool started_ = false;
    std::mutex lock_;
    std::condition_variable wakeUp_;
    SNDFILE* file_ = nullptr;
    bool failed_ = false;
    // Cycles to play before failing; -1 never fails.
    long long cyclesLeft_ = -1;
};

// An ALSA PCM in non-blocking mode, so a stop never waits on a stalled
// device for longer than one poll.
class AlsaSink : public Sink {
public:
    AlsaSink(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, double rate)
        : pcm_(pcm), format_(format), channels_(channels), rate_(rate)
    {
        // Room for one cycle in 32-bit or 16-bit integers.
        converted_.resize(std::size_t(OsxAudioFramesPerCycle) * channels);
    }
    ~AlsaSink() override
    {
        if (pcm_)
            snd_pcm_close(pcm_);
    }

    bool play(const float* samples, uint32_t frames, const std::atomic<bool>& stop) override
    {
        const void* data = convert(samples, std::size_t(frames) * channels_);
        std::size_t frameBytes = std::size_t(snd_pcm_format_physical_width(format_) / 8) * channels_;
        uint32_t done = 0;
        while (done < frames && !stop.load(std::memory_order_acquire)) {
            snd_pcm_sframes_t written =
                snd_pcm_writei(pcm_, static_cast<const char*>(data) + done * frameBytes, frames - done);
            if (written == -EAGAIN) {
                snd_pcm_wait(pcm_, 100);
                continue;
            }
            if (written < 0) {
                // Underruns and suspends are recovered; anything else ends play.
                if (snd_pcm_recover(pcm_, int(written), 1) < 0)
                    return false;
                continue;
            }
            done += uint32_t(written);
        }
        return true;
    }

    void finish() override
    {
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm_);
        auto limit = std::chrono::steady_clock::now() + AlsaDrainLimit;
        snd_pcm_sframes_t delay = 0;
        while (std::chrono::steady_clock::now() < limit && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING &&
               snd_pcm_delay(pcm_, &delay) == 0 && delay > 0) {
            auto wait = std::chrono::microseconds(int64_t(1e6 * double(delay) / rate_));
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(wait, std::chrono::milliseconds(10)));
        }
        snd_pcm_drop(pcm_);
    }

private:
    const void* convert(const float* samples, std::size_t count)
    {
        if (format_ == SND_PCM_FORMAT_FLOAT_LE)
            return samples;
        if (format_ == SND_PCM_FORMAT_S32_LE) {
            auto* out = reinterpret_cast<int32_t*>(converted_.data());
            for (std::size_t i = 0; i < count; ++i)
                out[i] = int32_t(std::lrint(std::clamp(double(samples[i]), -1.0, 1.0) * 2147483647.0));
            return out;
        }
        auto* out = reinterpret_cast<int16_t*>(converted_.data());
        for (std::size_t i = 0; i < count; ++i)
            out[i] = int16_t(std::lrint(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
        return out;
    }

    snd_pcm_t* pcm_;
    snd_pcm_format_t format_;
    unsigned channels_;
    double rate_;
    std::vector<int32_t> converted_;
};

// Opens an ALSA device for play in float, 32-bit or 16-bit samples, the
// first the device takes. Null when it refuses the channels or the rate.
std::unique_ptr<Sink> openAlsaSink(const Device& device)
{
    AlsaHandle handle(device.pcm);
    if (!handle.isOpen())
        return nullptr;
    snd_pcm_t* pcm = handle.pcm();
    snd_pcm_hw_params_t* params = handle.params();
    if (snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, params, device.channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, params, unsigned(device.rate), 0) < 0)
        return nullptr;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    for (snd_pcm_format_t candidate : {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE}) {
        if (snd_pcm_hw_params_set_format(pcm, params, candidate) == 0) {
            format = candidate;
            break;
        }
    }
    snd_pcm_uframes_t period = OsxAudioFramesPerCycle;
    snd_pcm_uframes_t buffer = OsxAudioFramesPerCycle * AlsaPeriodsPerBuffer;
    if (format == SND_PCM_FORMAT_UNKNOWN || snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer) < 0 || snd_pcm_hw_params(pcm, params) < 0)
        return nullptr;
    snd_pcm_sw_params_t* software = nullptr;
    if (snd_pcm_sw_params_malloc(&software) < 0)
        return nullptr;
    bool ready = snd_pcm_sw_params_current(pcm, software) == 0 &&
                 snd_pcm_sw_params_set_start_threshold(pcm, software, period) == 0 &&
                 snd_pcm_sw_params_set_avail_min(pcm, software, period) == 0 &&
                 snd_pcm_sw_params(pcm, software) == 0 && snd_pcm_prepare(pcm) == 0;
    snd_pcm_sw_params_free(software);
    if (!ready)
        return nullptr;
    return std::make_unique<AlsaSink>(handle.release(), format, device.channels, device.rate);
}

// The thread of one started procedure and the buffers it hands over, all
// made before the thread starts.
class Runner {
public:
    Runner(OsxAudioObjectID device, OsxAudioIOProc proc, void* client, unsigned channels,
           std::unique_ptr<Sink> sink)
        : device_(device), proc_(proc), client_(client), channels_(channels), sink_(std::move(sink)),
          samples_(std::size_t(OsxAudioFramesPerCycle) * channels)
    {
        output_.count = 1;
        input_.count = 0;
        thread_ = std::thread([this] { run(); });
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner() { stop(); }

    bool onOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // The procedure is still called: the thread has not ended on a failure.
    bool isRunning() const { return !failed_.load(std::memory_order_acquire); }

    void stop()
    {
        if (!thread_.joinable())
            return;
        stop_.store(true, std::memory_order_release);
        sink_->wake();
        thread_.join();
        sink_->finish();
    }

private:
    void run()
    {
        // The device's timing depends on this thread alone: it runs in real
        // time where the system allows it, as a platform's own audio thread
        // does, and at the ordinary priority (quietly) where it does not.
        osx_audio_set_thread_realtime(true);
        OsxAudioTimeStamp stamp{0.0, 0};
        const uint32_t frames = OsxAudioFramesPerCycle;
        while (!stop_.load(std::memory_order_acquire)) {
            std::fill(samples_.begin(), samples_.end(), 0.0f);
            output_.count = 1;
            output_.buffers[0] = {channels_, uint32_t(samples_.size() * sizeof(float)), samples_.data()};
            stamp.hostTimeNs = monotonicNs();
            proc_(device_, &stamp, &input_, &stamp, &output_, &stamp, client_);
            if (!sink_->play(samples_.data(), frames, stop_)) {
                failed_.store(true, std::memory_order_release);
                break;
            }
            stamp.sampleTime += frames;
        }
    }

    OsxAudioObjectID device_;
    OsxAudioIOProc proc_;
    void* client_;
    unsigned channels_;
    std::unique_ptr<Sink> sink_;
    std::vector<float> samples_;
    OsxAudioBufferList output_{};
    OsxAudioBufferList input_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

struct Procedure {
    OsxAudioIOProcID id = 0;
    OsxAudioObjectID device = 0;
    OsxAudioIOProc proc = nullptr;
    void* client = nullptr;
    std::unique_ptr<Runner> runner;
};

// Every device seen since the process started and every procedure created.
// Runners never take this lock, so it may be held while one is joined.
class Registry {
public:
    Registry()
    {
        Device null;
        null.id = NullDeviceId;
        null.name = NullDeviceName;
        null.channels = OsxAudioNullChannels;
        devices_.push_back(null);
    }

    std::mutex lock;

    // Reads ALSA's output PCMs; devices no longer offered stay known but
    // are not listed.
    std::vector<OsxAudioObjectID> refresh()
    {
        silenceAlsa();
        for (Device& device : devices_)
            device.present = device.isNull();
        void** hints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &hints) == 0 && hints) {
            for (void** hint = hints; *hint; ++hint)
                addHint(*hint);
            snd_device_name_free_hint(hints);
        }
        std::vector<OsxAudioObjectID> ids;
        for (const Device& device : devices_)
            if (device.present)
                ids.push_back(device.id);
        return ids;
    }

    Device* device(OsxAudioObjectID id)
    {
        if (id < NullDeviceId || id - NullDeviceId >= devices_.size())
            return nullptr;
        return &devices_[id - NullDeviceId];
    }

    // Probes an ALSA device's channels until one probe succeeds.
    unsigned channels(Device& device)
    {
        if (device.channels == 0 && !device.isNull()) {
            AlsaHandle handle(device.pcm);
            device.channels = handle.channels();
        }
        return device.channels;
    }

    Procedure* procedure(OsxAudioObjectID device, OsxAudioIOProcID id)
    {
        for (auto& procedure : procedures_)
            if (procedure->id == id && procedure->device == device)
                return procedure.get();
        return nullptr;
    }

    OsxAudioIOProcID add(OsxAudioObjectID device, OsxAudioIOProc proc, void* client)
    {
        auto procedure = std::make_unique<Procedure>();
        procedure->id = ++lastProcedure_;
        procedure->device = device;
        procedure->proc = proc;
        procedure->client = client;
        procedures_.push_back(std::move(procedure));
        return lastProcedure_;
    }

    // A procedure started on the device is still called.
    bool isRunning(OsxAudioObjectID device) const
    {
        return std::any_of(procedures_.begin(), procedures_.end(), [&](const auto& procedure) {
            return procedure->device == device && procedure->runner && procedure->runner->isRunning();
        });
    }

    void remove(const Procedure* procedure)
    {
        std::erase_if(procedures_, [&](const auto& held) { return held.get() == procedure; });
    }

private:
    void addHint(void* hint)
    {
        char* name = snd_device_name_get_hint(hint, "NAME");
        char* direction = snd_device_name_get_hint(hint, "IOID");
        if (name && (!direction || std::strcmp(direction, "Output") == 0)) {
            auto known = std::find_if(devices_.begin(), devices_.end(),
                                      [&](const Device& device) { return device.pcm == name; });
            if (known != devices_.end()) {
                known->present = true;
            } else {
                Device device;
                device.id = OsxAudioObjectID(NullDeviceId + devices_.size());
                device.name = uniqueName(name);
                device.pcm = name;
                devices_.push_back(device);
            }
        }
        std::free(name);
        std::free(direction);
    }

    // The PCM name cut to the longest name allowed, with " #2", " #3", ...
    // when another device already has it (ALSA's own "null" PCM among them).
    std::string uniqueName(const std::string& pcm) const
    {
        auto taken = [&](const std::string& name) {
            return std::any_of(devices_.begin(), devices_.end(),
                               [&](const Device& device) { return device.name == name; });
        };
        std::string name = pcm.substr(0, MaximumNameLength);
        for (int n = 2; taken(name); ++n) {
            std::string suffix = " #" + std::to_string(n);
            name = pcm.substr(0, MaximumNameLength - suffix.size()) + suffix;
        }
        return name;
    }

    std::vector<Device> devices_;
    std::vector<std::unique_ptr<Procedure>> procedures_;
    OsxAudioIOProcID lastProcedure_ = 0;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Copies a property value of `bytes` bytes, cut to what the caller offers.
OsxAudioStatus copyOut(const void* value, std::size_t bytes, uint32_t* size, void* data)
{
    if (!size || !data)
        return OsxAudioBadArgument;
    std::size_t copied = std::min<std::size_t>(bytes, *size);
    std::memcpy(data, value, copied);
    *size = uint32_t(copied);
    return OsxAudioNoError;
}

// The value of a property as bytes; an unknown object or property leaves it
// empty and answers why.
OsxAudioStatus readProperty(OsxAudioObjectID object, const OsxAudioPropertyAddress* address,
                            std::vector<unsigned char>& value)
{
    if (!address)
        return OsxAudioBadArgument;
    Registry& devices = registry();
    if (object == OsxAudioSystemObject) {
        if (address->selector != OsxAudioDeviceList)
            return OsxAudioUnknownProperty;
        std::vector<OsxAudioObjectID> ids = devices.refresh();
        value.resize(ids.size() * sizeof(OsxAudioObjectID));
        std::memcpy(value.data(), ids.data(), value.size());
        return OsxAudioNoError;
    }
    Device* device = devices.device(object);
    if (!device)
        return OsxAudioUnknownObject;
    if (address->selector == OsxAudioDeviceName) {
        value.assign(device->name.begin(), device->name.end());
        value.push_back(0);
        return OsxAudioNoError;
    }
    if (address->selector == OsxAudioNominalSampleRate) {
        value.resize(sizeof(double));
        std::memcpy(value.data(), &device->rate, sizeof(double));
        return OsxAudioNoError;
    }
    if (address->selector == OsxAudioDeviceIsRunning) {
        const uint32_t running = devices.isRunning(object) ? 1 : 0;
        value.resize(sizeof running);
        std::memcpy(value.data(), &running, sizeof running);
        return OsxAudioNoError;
    }
    if (address->selector != OsxAudioStreamConfiguration)
        return OsxAudioUnknownProperty;
    unsigned channels = address->scope == OsxAudioScopeOutput ? devices.channels(*device) : 0;
    uint32_t streams = channels > 0 ? 1 : 0;
    value.assign(osxAudioBufferListSize(streams), 0);
    auto* list = reinterpret_cast<OsxAudioBufferList*>(value.data());
    list->count = streams;
    if (streams)
        list->buffers[0] = {channels, uint32_t(OsxAudioFramesPerCycle * channels * sizeof(float)), nullptr};
    return OsxAudioNoError;
}

} // namespace

OsxAudioStatus osx_audio_get_property_data_size(OsxAudioObjectID object, const OsxAudioPropertyAddress* address,
                                                uint32_t* size)
{
    if (!size)
        return OsxAudioBadArgument;
    std::lock_guard<std::mutex> hold(registry().lock);
    std::vector<unsigned char> value;
    OsxAudioStatus status = readProperty(object, address, value);
    if (status == OsxAudioNoError)
        *size = uint32_t(value.size());
    return status;
}

OsxAudioStatus osx_audio_get_property_data(OsxAudioObjectID object, const OsxAudioPropertyAddress* address,
                                           uint32_t* size, void* data)
{
    std::lock_guard<std::mutex> hold(registry().lock);
    std::vector<unsigned char> value;
    OsxAudioStatus status = readProperty(object, address, value);
    return status == OsxAudioNoError ? copyOut(value.data(), value.size(), size, data) : status;
}

OsxAudioStatus osx_audio_set_device_property(OsxAudioObjectID deviceId, const OsxAudioTimeStamp*, uint32_t,
                                             bool isInput, uint32_t selector, uint32_t size, const void* data)
{
    std::lock_guard<std::mutex> hold(registry().lock);
    Device* device = registry().device(deviceId);
    if (!device)
        return OsxAudioUnknownObject;
    if (isInput || selector != OsxAudioNominalSampleRate)
        return OsxAudioUnknownProperty;
    if (size != sizeof(double) || !data)
        return OsxAudioBadArgument;
    double rate = 0.0;
    std::memcpy(&rate, data, sizeof rate);
    if (!std::isfinite(rate))
        return OsxAudioUnsupported;
    if (device->running > 0)
        return rate == device->rate ? OsxAudioNoError : OsxAudioIllegalOperation;
    bool allowed = device->isNull() ? rate >= MinimumNullRate && rate <= MaximumNullRate
                                    : AlsaHandle(device->pcm).allowsRate(rate);
    if (!allowed)
        return OsxAudioUnsupported;
    device->rate = rate;
    return OsxAudioNoError;
}

OsxAudioStatus osx_audio_create_io_proc(OsxAudioObjectID device, OsxAudioIOProc proc, void* clientData,
                                        OsxAudioIOProcID* id)
{
    if (!proc || !id)
        return OsxAudioBadArgument;
    std::lock_guard<std::mutex> hold(registry().lock);
    if (!registry().device(device))
        return OsxAudioUnknownObject;
    *id = registry().add(device, proc, clientData);
    return OsxAudioNoError;
}

namespace {

// A device and one of its procedures, each null when unknown.
struct Target {
    Device* device;
    Procedure* procedure;
};

// Under the registry's lock.
Target findProcedure(OsxAudioObjectID deviceId, OsxAudioIOProcID id)
{
    return {registry().device(deviceId), registry().procedure(deviceId, id)};
}

OsxAudioStatus stopLocked(Device& device, Procedure& procedure)
{
    if (!procedure.runner)
        return OsxAudioNoError;
    if (procedure.runner->onOwnThread())
        return OsxAudioIllegalOperation;
    procedure.runner.reset();
    --device.running;
    return OsxAudioNoError;
}

} // namespace

OsxAudioStatus osx_audio_destroy_io_proc(OsxAudioObjectID deviceId, OsxAudioIOProcID id)
{
    std::lock_guard<std::mutex> hold(registry().lock);
    auto [device, procedure] = findProcedure(deviceId, id);
    if (!device || !procedure)
        return OsxAudioUnknownObject;
    OsxAudioStatus status = stopLocked(*device, *procedure);
    if (status == OsxAudioNoError)
        registry().remove(procedure);
    return status;
}

OsxAudioStatus osx_audio_start(OsxAudioObjectID deviceId, OsxAudioIOProcID id)
{
    std::lock_guard<std::mutex> hold(registry().lock);
    auto [device, procedure] = findProcedure(deviceId, id);
    if (!device || !procedure)
        return OsxAudioUnknownObject;
    if (procedure->runner)
        return OsxAudioNoError;
    unsigned channels = registry().channels(*device);
    if (channels == 0)
        return OsxAudioDeviceFailed;
    std::unique_ptr<Sink> sink;
    if (device->isNull()) {
        auto null = std::make_unique<NullSink>(device->rate, channels);
        if (!null->failed())
            sink = std::move(null);
    } else {
        sink = openAlsaSink(*device);
    }
    if (!sink)
        return OsxAudioDeviceFailed;
    procedure->runner =
        std::make_unique<Runner>(deviceId, procedure->proc, procedure->client, channels, std::move(sink));
    ++device->running;
    return OsxAudioNoError;
}

OsxAudioStatus osx_audio_stop(OsxAudioObjectID deviceId, OsxAudioIOProcID id)
{
    std::lock_guard<std::mutex> hold(registry().lock);
    auto [device, procedure] = findProcedure(deviceId, id);
    if (!device || !procedure)
        return OsxAudioUnknownObject;
    return stopLocked(*device, *procedure);
}

bool osx_audio_set_thread_realtime(bool realtime)
{
    sched_param param{};
    // On Linux, process id 0 is the calling thread.
    if (!realtime)
        return sched_setscheduler(0, SCHED_OTHER, &param) == 0;
    param.sched_priority = OsxAudioRealtimePriority;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(param.sched_priority))
        param.sched_priority = int(limit.rlim_cur);
    // A process the thread starts begins at the ordinary priority.
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}
