// MP3 decoding, standing in for the platform's audio file and converter
// services (libmpg123): an MP3 file read as interleaved signed 16-bit native
// frames at the source's own rate and channel count, with its exact length
// (encoder delay and padding removed) and its position in MPEG frames
// ("packets") for progress reports.
#pragma once

#include <cstdint>

struct mpg123_handle_struct;

class OsdMp3Decoder {
public:
    OsdMp3Decoder() = default;
    OsdMp3Decoder(const OsdMp3Decoder&) = delete;
    OsdMp3Decoder& operator=(const OsdMp3Decoder&) = delete;
    ~OsdMp3Decoder();

    // Opens the file and reads its format and length: from the stream's
    // Info frame where it has one with the encoder's gapless fields (the
    // file is then read once, while decoding), otherwise by a scan of the
    // whole file. False (nothing left open) when it cannot be opened or
    // holds no decodable MPEG audio.
    bool open(const char* path);
    void close();
    bool isOpen() const { return handle_ != nullptr; }

    int32_t samplingRate() const { return rate_; }  // Hz
    int32_t channels() const { return channels_; }  // 1 or 2
    // Decoded length in frames without encoder delay and padding; -1 when
    // unknown.
    int64_t frames() const { return frames_; }
    // MPEG frames in the file (0 when unknown) and those decoded so far.
    int64_t packets() const { return packets_; }
    int64_t packetPosition() const;

    // Decodes up to maxFrames frames into out (maxFrames × channels values).
    // Answers the frames decoded, 0 at the end of the stream, -1 on an error
    // (a damaged stream or a change of rate or channels inside the file).
    int32_t read(int16_t* out, int32_t maxFrames);

private:
    // Opens the file for the decoder.
    bool openFile(const char* path);

    mpg123_handle_struct* handle_ = nullptr;
    int descriptor_ = -1;
    int32_t rate_ = 0;
    int32_t channels_ = 0;
    int64_t frames_ = -1;
    int64_t packets_ = 0;
    bool ended_ = false;
};
