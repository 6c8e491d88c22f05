// The audio devices of this platform, offered in the form the player's output
// drivers use them: numbered objects whose properties are read by a
// {selector, scope, element} address, and I/O procedures that the layer calls
// on a thread of its own once per device cycle with a zeroed buffer of 32-bit
// float frames, which it then plays.
//
// The devices are the built-in "null" device, always listed first, and every
// output PCM that ALSA offers. The null device accepts any sample rate, paces
// its cycles by the monotonic clock and, when the environment variable
// QM_AUDIO_NULL_RECORDING names a file, writes what it played to that file as
// a float WAV (the file is created anew at each start). Machines without a
// sound card play on it. When QM_AUDIO_NULL_FAIL_AFTER holds a number n, the
// null device fails after n cycles of each start, as a device that is
// unplugged while playing: its thread ends and it reads as not running. This
// lets the tests show what the player does with a failing device.
//
// Every device has one output stream and no input stream (recording is not
// offered: an input scope reads as a configuration of no buffers).
#pragma once

#include <cstddef>
#include <cstdint>

using OsxAudioObjectID = uint32_t;
// 0 for success, one of the codes below otherwise.
using OsxAudioStatus = int32_t;

constexpr OsxAudioStatus OsxAudioNoError = 0;
constexpr OsxAudioStatus OsxAudioUnknownObject = 1;
constexpr OsxAudioStatus OsxAudioUnknownProperty = 2;
constexpr OsxAudioStatus OsxAudioBadArgument = 3;
constexpr OsxAudioStatus OsxAudioUnsupported = 4;
constexpr OsxAudioStatus OsxAudioDeviceFailed = 5;
constexpr OsxAudioStatus OsxAudioIllegalOperation = 6;

// A four-character code as a big-endian 32-bit number ("dev#" -> 0x64657623).
constexpr uint32_t osxAudioCode(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// The object that holds the device list.
constexpr OsxAudioObjectID OsxAudioSystemObject = 1;

// Selectors: the device ids of the system object (array of OsxAudioObjectID),
// a device's name (zero-terminated text of at most 255 characters, unique
// among the devices), a device's stream configuration (OsxAudioBufferList,
// data pointers null), its nominal sample rate (double, Hz) and whether it
// is running (uint32_t: 1 while an I/O procedure started on it is still
// called; 0 when none was started or the device failed and stopped them).
constexpr uint32_t OsxAudioDeviceList = osxAudioCode("dev#");
constexpr uint32_t OsxAudioDeviceName = osxAudioCode("name");
constexpr uint32_t OsxAudioStreamConfiguration = osxAudioCode("slay");
constexpr uint32_t OsxAudioNominalSampleRate = osxAudioCode("nsrt");
constexpr uint32_t OsxAudioDeviceIsRunning = osxAudioCode("goin");
// Scopes.
constexpr uint32_t OsxAudioScopeGlobal = osxAudioCode("glob");
constexpr uint32_t OsxAudioScopeOutput = osxAudioCode("outp");
constexpr uint32_t OsxAudioScopeInput = osxAudioCode("inpt");

struct OsxAudioPropertyAddress {
    uint32_t selector;
    uint32_t scope;
    uint32_t element;
};

// One stream: channels interleaved 32-bit floats per frame, byteSize bytes.
struct OsxAudioBuffer {
    uint32_t channels;
    uint32_t byteSize;
    void* data;
};

// A count followed by that many streams; a block holding `count` streams is
// osxAudioBufferListSize(count) bytes.
struct OsxAudioBufferList {
    uint32_t count;
    OsxAudioBuffer buffers[1];
};

constexpr std::size_t osxAudioBufferListSize(uint32_t count)
{
    std::size_t size = offsetof(OsxAudioBufferList, buffers) + count * sizeof(OsxAudioBuffer);
    return size < sizeof(OsxAudioBufferList) ? sizeof(OsxAudioBufferList) : size;
}

// When a cycle plays: frames played since the start, and the monotonic clock
// in nanoseconds.
struct OsxAudioTimeStamp {
    double sampleTime;
    uint64_t hostTimeNs;
};

// Called once per cycle on the device's thread; output holds one zeroed
// buffer of the device's frames per cycle; input holds no buffers. The result
// is not used.
using OsxAudioIOProc = OsxAudioStatus (*)(OsxAudioObjectID device, const OsxAudioTimeStamp* now,
                                          const OsxAudioBufferList* input, const OsxAudioTimeStamp* inputTime,
                                          OsxAudioBufferList* output, const OsxAudioTimeStamp* outputTime,
                                          void* clientData);
// Never 0.
using OsxAudioIOProcID = uint32_t;

// Bytes the property holds now.
OsxAudioStatus osx_audio_get_property_data_size(OsxAudioObjectID object, const OsxAudioPropertyAddress* address,
                                                uint32_t* size);
// Copies at most *size bytes of the property into data and sets *size to the
// bytes copied. The device list is read anew from ALSA at each call on the
// system object; a device keeps its id for the life of the process.
OsxAudioStatus osx_audio_get_property_data(OsxAudioObjectID object, const OsxAudioPropertyAddress* address,
                                           uint32_t* size, void* data);
// Sets a device property; only the nominal sample rate of the output is
// settable. A rate the device refuses (not finite or not above 0; for an ALSA
// device one its hardware parameters do not allow) fails and leaves the rate
// as it was; a running device refuses any other rate than its own.
OsxAudioStatus osx_audio_set_device_property(OsxAudioObjectID device, const OsxAudioTimeStamp* when,
                                             uint32_t channel, bool isInput, uint32_t selector, uint32_t size,
                                             const void* data);

// Registers an I/O procedure for a device; it is called only between a start
// and a stop.
OsxAudioStatus osx_audio_create_io_proc(OsxAudioObjectID device, OsxAudioIOProc proc, void* clientData,
                                        OsxAudioIOProcID* id);
// Stops the procedure when it runs, then forgets it.
OsxAudioStatus osx_audio_destroy_io_proc(OsxAudioObjectID device, OsxAudioIOProcID id);
// Opens the device at its nominal rate and starts the thread that calls the
// procedure; that thread runs in real time where the system allows it (as
// osx_audio_set_thread_realtime asks). Starting a running procedure succeeds
// and changes nothing.
OsxAudioStatus osx_audio_start(OsxAudioObjectID device, OsxAudioIOProcID id);
// Ends the thread and waits for it, so the procedure is not called after this
// returns; an ALSA device first plays out what it holds. Refused on the
// procedure's own thread, which cannot wait for itself.
OsxAudioStatus osx_audio_stop(OsxAudioObjectID device, OsxAudioIOProcID id);

// Asks that the calling thread be scheduled in real time, at a fixed
// priority above every ordinary thread, as audio programs schedule the
// thread that feeds a device, so that a loaded machine does not starve it;
// with false, returns it to ordinary scheduling. True when the system
// granted it. Where the system does not allow it (no privilege and a
// real-time priority limit of 0) the thread stays as it was, nothing is
// reported and the caller goes on at the ordinary priority.
bool osx_audio_set_thread_realtime(bool realtime);
// The real-time priority asked for (1 to 99); a lower limit of the process
// (RLIMIT_RTPRIO) is asked for instead.
constexpr int OsxAudioRealtimePriority = 10;

// Frames of one cycle, for every device.
constexpr uint32_t OsxAudioFramesPerCycle = 512;
// Channels of the null device.
constexpr uint32_t OsxAudioNullChannels = 2;
// The variable that names the null device's recording file.
constexpr const char* OsxAudioNullRecordingVariable = "QM_AUDIO_NULL_RECORDING";
// The variable that makes the null device fail after that many cycles.
constexpr const char* OsxAudioNullFailVariable = "QM_AUDIO_NULL_FAIL_AFTER";
