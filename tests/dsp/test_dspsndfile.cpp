// Sound-file streams as a program uses them: created from the staged module,
// writing and reading real files through the libsndfile it loads.
#include <gtest/gtest.h>

#include "qmsoundfile.h"
#include "qmtestfiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "dsptesthost.h"
#include "mdldsp.h"
#include "mdlsnd.h"

namespace fs = std::filesystem;
using dsptest::Held;

namespace {

// A test signal that differs per channel and per frame: multiples of 1/1024
// within +-0.98 of full scale.
double testSample(int64_t frame, int32_t channel)
{
    // Maps each frame and channel to an integer from -1000 to 1000 and divides by 1024, so every
    // value is an exact multiple of 1/1024 that both float and double hold exactly. For example,
    // frame 1, channel 1 gives (37 + 211) % 2001 - 1000 = -752, which is -0.734375.
    return static_cast<double>((frame * 37 + channel * 211) % 2001 - 1000) / 1024.0;
}

using qmtest::soundDescription;

// Fixture for the stream tests: it owns a temporary folder for their files and builds streams and
// buffers from the staged module.
class SndStreamTest : public ::testing::Test {
protected:
    // Each test writes into the temporary folder, so a folder that could not be made stops the
    // test before any file is touched.
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }

    std::string path(const char* name) const { return temp_.path(name); }

    // Asks for class version 2; the first test shows that a request for version 1 yields no
    // object.
    static Held<MdlSndStream> newStream() { return dsptest::create<MdlSndStream>(MdlSndStreamClassId, 2); }

    // Returns an empty holder when creation fails, so the caller checks it before use; initialise
    // runs only on a created buffer.
    static Held<MdlInterleavedBuffer> newBuffer(int32_t channels, int32_t frames)
    {
        auto buffer = dsptest::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
        if (buffer)
            buffer->initialise(channels, frames);
        return buffer;
    }

    // Writes `frames` frames of the test signal (or another) through the
    // module's writer, in blocks of 1000 frames through a ring of 1000 frames.
    static bool writeTestFile(const std::string& file, const SF_INFO& info, int32_t frames,
                              const std::function<double(int64_t, int32_t)>& sample = testSample)
    {
        // The buffer holds 1000 frames, so each pass below fills it once from frame 0 and hands it
        // to the stream whole.
        auto stream = newStream();
        auto buffer = newBuffer(info.channels, 1000);
        // A missing stream or buffer, or a refused open, is reported as a plain false, the same as
        // a failed write.
        if (!stream || !buffer || !stream->openForWriting(file.c_str(), info))
            return false;
        int32_t written = 0;
        while (written < frames) {
            // For example, 5000 frames go out as five full blocks, while 300 frames go out as one
            // block of 300.
            const int32_t n = std::min(1000, frames - written);
            for (int32_t f = 0; f < n; ++f)
                for (int32_t c = 0; c < info.channels; ++c)
                    buffer->writeBuffer(c)[f * buffer->alignment()] = sample(written + f, c);
            // Reset for every block, because write advances the frame it is given; without the
            // reset the second block would start at frame 1000 of a 1000-frame ring.
            int32_t bufferFrame = 0;
            // A short count means the stream took fewer frames than offered, and the file is
            // reported as not written.
            if (stream->write(buffer.get(), bufferFrame, n) != n)
                return false;
            written += n;
        }
        // The result of close counts as well, because data still held back can fail only when the
        // file is closed, as the disk-full test shows.
        return stream->close();
    }

    qmtest::TempFolder temp_{"qmsnd"};
    // Declared after temp_ because members are initialised in declaration order, and this one
    // reads temp_.dir().
    const fs::path folder_{temp_.dir()};
};

double sampleOf(const MdlInterleavedBuffer& buffer, int32_t frame, int32_t channel)
{
    // The product is taken in 64 bits, so a large frame number times the stride cannot overflow
    // int32.
    return buffer.readBuffer(channel)[static_cast<int64_t>(frame) * buffer.alignment()];
}

TEST_F(SndStreamTest, CreatedStreamIsTheLibsndfileStreamOfVersionTwo)
{
    auto stream = newStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_STREQ(stream->className(), "MdlSndStream");
    EXPECT_EQ(stream->classVersion(), 2);
    EXPECT_TRUE(stream->hasClassNameAndVersion("MdlSndStream", 2));
    EXPECT_FALSE(stream->hasClassNameAndVersion("MdlSndStream", 1));
    EXPECT_FALSE(stream->hasClassNameAndVersion("MdlSndStreamWave", 2));
    // The same class identifier at version 1 yields nothing, so the version is part of what
    // creation matches.
    EXPECT_EQ(dsptest::create<MdlSndStream>(MdlSndStreamClassId, 1), nullptr);
}

struct RoundTripCase {
    const char* name;
    int32_t format;
    int32_t channels;
    int32_t rate;
    // The largest absolute difference allowed between a sample read back and the one written.
    double tolerance;
};

class SndStreamRoundTrip : public SndStreamTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The writer's file read back through a ring whose size divides neither the
// file nor the read size, so reads wrap in the middle; the last read is
// short.
TEST_P(SndStreamRoundTrip, ReadsBackWhatItWrote)
{
    const RoundTripCase& c = GetParam();
    // With a 777-frame ring, reads of 600 and a start at ring frame 500, the first read runs 277
    // frames to the end of the ring and 323 from its start, leaving ringFrame at 323.
    const int32_t frames = 5000;
    const int32_t ringFrames = 777;
    const std::string file = path("roundtrip");
    ASSERT_TRUE(writeTestFile(file, soundDescription(c.format, c.channels, c.rate), frames));

    auto stream = newStream();
    ASSERT_TRUE(stream->openForReading(file.c_str()));
    EXPECT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->samples(), frames);
    EXPECT_EQ(stream->channels(), c.channels);
    EXPECT_EQ(stream->samplingRate(), c.rate);
    EXPECT_EQ(stream->format() & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.format);
    EXPECT_TRUE(stream->seekable());

    auto ring = newBuffer(c.channels, ringFrames);
    int32_t ringFrame = 500;
    int64_t fileFrame = 0;
    double worst = 0.0;
    // 5000 frames take eight reads of 600 and a ninth of 200, which is the short one.
    while (fileFrame < frames) {
        const int32_t start = ringFrame;
        const int32_t got = stream->read(ring.get(), ringFrame, 600);
        // Each read returns what remains of the file, capped at 600.
        ASSERT_EQ(got, std::min<int64_t>(600, frames - fileFrame));
        // read moves ringFrame past the last frame it filled, wrapping modulo the ring size.
        ASSERT_EQ(ringFrame, (start + got) % ringFrames);
        for (int32_t f = 0; f < got; ++f)
            for (int32_t ch = 0; ch < c.channels; ++ch)
                worst = std::max(worst, std::fabs(sampleOf(*ring, (start + f) % ringFrames, ch) -
                                                  testSample(fileFrame + f, ch)));
        fileFrame += got;
    }
    EXPECT_EQ(fileFrame, frames);
    EXPECT_LE(worst, c.tolerance);
    // After the last frame the position is the frame count, so a further read has nothing left to
    // give.
    EXPECT_EQ(stream->tell(), frames);
    int32_t ringFrame2 = 3;
    // At the end of the file a read returns 0 and leaves the caller's ring frame where it was.
    EXPECT_EQ(stream->read(ring.get(), ringFrame2, 100), 0);
    EXPECT_EQ(ringFrame2, 3);
}

// The integer tolerances are two steps of the sample size: 1/16384 for 16 bits and 1/4194304 for
// 24 bits. The float and double cases must be exact, because every test sample is a multiple of
// 1/1024 that both types hold.
INSTANTIATE_TEST_SUITE_P(
    Formats, SndStreamRoundTrip,
    ::testing::Values(RoundTripCase{"Wav16Stereo44k", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1.0 / 16384},
                      RoundTripCase{"Aiff24Mono48k", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 48000, 1.0 / 4194304},
                      RoundTripCase{"WavFloat6Ch48k", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 48000, 0.0},
                      RoundTripCase{"Flac16Stereo48k", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 1.0 / 16384},
                      RoundTripCase{"W64DoubleStereo44k", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, 2, 44100, 0.0}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// The writer's output checked byte by byte, so that a fault shared by the
// writer and the reader (channel order, scaling) cannot hide.
TEST_F(SndStreamTest, WritesAStandardSixteenBitWaveFile)
{
    const std::string file = path("plain.wav");
    ASSERT_TRUE(writeTestFile(file, soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100), 300));

    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Twelve bytes hold the RIFF tag, the size and the WAVE tag that come before the first chunk.
    ASSERT_GE(bytes.size(), 12u);
    ASSERT_EQ(std::string(bytes.data(), 4), "RIFF");
    ASSERT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
    // RIFF fields are little-endian, so the low byte comes first.
    auto u16 = [&](size_t at) { return static_cast<uint16_t>((uint8_t)bytes[at] | (uint8_t)bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };

    size_t at = 12;
    size_t data = 0;
    uint32_t dataSize = 0;
    // Walks the chunks after the RIFF header; each has a 4-byte identifier, then a 4-byte size,
    // then its body.
    while (at + 8 <= bytes.size()) {
        const std::string id(bytes.data() + at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            EXPECT_EQ(u16(at + 8), 1);      // PCM
            EXPECT_EQ(u16(at + 10), 2);     // channels
            // The rate sits 4 bytes into the fmt body, after the format tag and the channel count.
            EXPECT_EQ(u32(at + 12), 44100u);
            // Bits per sample sit 14 bytes into the fmt body, after the byte rate and the block
            // align.
            EXPECT_EQ(u16(at + 22), 16);    // bits
        } else if (id == "data") {
            data = at + 8;
            dataSize = size;
        }
        // RIFF pads an odd-sized chunk to an even length, so the next chunk starts one byte later.
        at += 8 + size + (size & 1);
    }
    // A file without a data chunk leaves data at 0 and fails here, before any samples are read.
    ASSERT_NE(data, 0u);
    // 300 frames of 2 channels of 2-byte samples make 1200 bytes.
    ASSERT_EQ(dataSize, 300u * 2 * 2);
    for (int32_t f = 0; f < 300; ++f)
        for (int32_t c = 0; c < 2; ++c) {
            // Samples are interleaved, so frame f, channel c is sample f * 2 + c, at twice that
            // many bytes into the data.
            const int16_t value = static_cast<int16_t>(u16(data + (f * 2 + c) * 2));
            // Divided by 32768, so full-scale 16-bit values map onto -1 to 1, the range the writer
            // was given.
            EXPECT_NEAR(value / 32768.0, testSample(f, c), 1.0 / 16384) << "frame " << f << " channel " << c;
        }
}

TEST_F(SndStreamTest, FloatFilesHoldEachSampleRoundedToTheNearestFloat)
{
    // Samples that a float cannot hold, in transfers of several of the
    // stream's blocks through a ring that wraps within them: each is read
    // back as the nearest float, as libsndfile's own conversion gives it.
    // Two channels lie side by side in the buffer, three leave a gap.
    const auto sample = [](int64_t frame, int32_t channel) {
        // The 1e-9 term puts bits below a float's precision into most samples, so a float holds
        // them only after rounding, and each read-back value is compared exactly with that
        // rounding.
        return std::sin(0.001 * double(frame) + channel) / 3.0 + 1e-9 * double(frame % 7);
    };
    // 20000 frames go out as 7001, 7001 and 5998; a ring of 7001 frames started at frame 6000
    // wraps 1001 frames into each full transfer.
    constexpr int32_t Frames = 20000, Ring = 7001;
    for (const int32_t channels : {2, 3}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        // The same file name serves both channel counts, so the second pass writes over the first.
        const std::string file = path("float.wav");
        auto ring = newBuffer(channels, Ring);
        auto stream = newStream();
        ASSERT_TRUE(ring && stream);
        ASSERT_TRUE(stream->openForWriting(file.c_str(),
                                           soundDescription(SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, 44100)));
        int32_t ringFrame = 6000;
        for (int32_t done = 0; done < Frames;) {
            // A transfer is never longer than the ring, so it never overwrites its own frames.
            const int32_t n = std::min(Ring, Frames - done);
            for (int32_t f = 0; f < n; ++f)
                for (int32_t c = 0; c < channels; ++c)
                    ring->writeBuffer(c)[int64_t((ringFrame + f) % Ring) * ring->alignment()] = sample(done + f, c);
            // The write advances ringFrame; with a full ring of 7001 frames it comes back to 6000.
            ASSERT_EQ(stream->write(ring.get(), ringFrame, n), n);
            done += n;
        }
        ASSERT_TRUE(stream->close());

        ASSERT_TRUE(stream->openForReading(file.c_str()));
        // Reading starts at a different ring frame from writing, so the read-side wrap has to be
        // right on its own.
        ringFrame = 123;
        for (int32_t done = 0; done < Frames;) {
            const int32_t start = ringFrame;
            const int32_t got = stream->read(ring.get(), ringFrame, std::min(Ring, Frames - done));
            ASSERT_GT(got, 0);
            ASSERT_EQ(ringFrame, (start + got) % Ring);
            for (int32_t f = 0; f < got; ++f)
                for (int32_t c = 0; c < channels; ++c)
                    ASSERT_EQ(sampleOf(*ring, (start + f) % Ring, c), double(float(sample(done + f, c))))
                        << "frame " << done + f << ", channel " << c;
            done += got;
        }
    }
}

// A file written in order reaches the disk in whole page-aligned pieces of
// the write-behind buffer while it is written, and whole when it closes. A
// device without room fails the write that sends a piece, or the close that
// sends the last one, with the system's reason.
TEST_F(SndStreamTest, WritesReachTheDiskInWholeAlignedPiecesAndTheirFailureIsTold)
{
    // 100 blocks of 4096 stereo float frames are 3,276,800 bytes: three 1 MiB pieces and 131,072
    // bytes more.
    constexpr int32_t Channels = 2, Block = 4096, Blocks = 100;   // 3.1 MiB of floats
    // The size of the pieces the stream sends to disk while writing; the file size is checked as a
    // multiple of it.
    constexpr uintmax_t Piece = uintmax_t{1} << 20;
    const SF_INFO floats = soundDescription(SF_FORMAT_WAV | SF_FORMAT_FLOAT, Channels, 44100);
    auto buffer = newBuffer(Channels, Block);
    auto stream = newStream();
    ASSERT_TRUE(buffer && stream);
    const auto fill = [&](int32_t first) {
        for (int32_t f = 0; f < Block; ++f)
            for (int32_t c = 0; c < Channels; ++c)
                buffer->writeBuffer(c)[int64_t(f) * buffer->alignment()] = testSample(first + f, c);
    };
    const std::string file = path("pieces.wav");
    ASSERT_TRUE(stream->openForWriting(file.c_str(), floats));
    for (int32_t b = 0; b < Blocks; ++b) {
        fill(b * Block);
        int32_t frame = 0;
        ASSERT_EQ(stream->write(buffer.get(), frame, Block), Block);
        // Between writes the file holds only whole pieces, starting from zero bytes before the
        // first piece is sent.
        EXPECT_EQ(fs::file_size(file) % Piece, 0u) << "after block " << b;
    }
    // The last 131,072 bytes and the header stay held until the close.
    EXPECT_EQ(fs::file_size(file), 3 * Piece);
    ASSERT_TRUE(stream->close());
    // Larger than the samples alone, because the close adds the header.
    EXPECT_GT(fs::file_size(file), uintmax_t{Blocks} * Block * Channels * sizeof(float));
    ASSERT_TRUE(stream->openForReading(file.c_str()));
    EXPECT_EQ(stream->samples(), int64_t{Blocks} * Block);
    for (int32_t b = 0; b < Blocks; ++b) {
        int32_t frame = 0;
        // Each block is read back into frame 0 of the same buffer and compared exactly, since
        // stereo floats hold the test signal without loss.
        ASSERT_EQ(stream->read(buffer.get(), frame, Block), Block);
        for (int32_t f = 0; f < Block; ++f)
            for (int32_t c = 0; c < Channels; ++c)
                ASSERT_EQ(sampleOf(*buffer, f, c), testSample(b * Block + f, c)) << "frame " << b * Block + f;
    }
    stream->close();

    // The disk-full cases need a device that refuses every write with ENOSPC; without one they are
    // skipped.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Less than a piece: held until the close, which fails.
    ASSERT_TRUE(stream->openForWriting("/dev/full", floats));
    int32_t frame = 0;
    // One block is 32,768 bytes, less than a piece, so the write is only buffered and reports full
    // success.
    EXPECT_EQ(stream->write(buffer.get(), frame, Block), Block);
    // Cleared first so that the ENOSPC checked next can only have come from the close.
    errno = 0;
    EXPECT_FALSE(stream->close());
    EXPECT_EQ(errno, ENOSPC);
    // More than a piece: the write that sends it comes up short.
    ASSERT_TRUE(stream->openForWriting("/dev/full", floats));
    // Starts at a full block so the loop begins; it stops at the first short write, which should
    // come once about a piece's worth, 32 blocks, has been offered.
    int32_t written = Block;
    for (int32_t b = 0; b < Blocks && written == Block; ++b) {
        // Cleared before every write, so after the loop errno belongs to the write that came up
        // short.
        errno = 0;
        frame = 0;
        written = stream->write(buffer.get(), frame, Block);
    }
    EXPECT_LT(written, Block);
    EXPECT_EQ(errno, ENOSPC);
    // The stream was left unfinished on a full device, so its close fails too.
    EXPECT_FALSE(stream->close());
    // The compressed types end their stream inside the library's close:
    // their last writes fail there, and the close tells it.
    for (const int32_t format : {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS,
                                 SF_FORMAT_OGG | SF_FORMAT_OPUS, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
        ASSERT_TRUE(stream->openForWriting("/dev/full", soundDescription(format, Channels, 48000)));
        fill(0);
        frame = 0;
        // The block is taken in full; the encoders' final output reaches the device only in the
        // close.
        EXPECT_EQ(stream->write(buffer.get(), frame, Block), Block);
        errno = 0;
        EXPECT_FALSE(stream->close());
        EXPECT_EQ(errno, ENOSPC);
    }
}

namespace {

// The test signal written straight to the path by libsndfile, with the calls
// the module's writer makes: its encoding quality, doubles in blocks of 1000
// frames, and the header's update.
bool writeThroughTheLibrary(const std::string& file, SF_INFO info, int32_t frames)
{
    // libsndfile opens the path itself here, while the module writes through a file it opens,
    // which is what the comparison sets against each other.
    SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!handle)
        return false;
    double quality = 0.7;
    sf_command(handle, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    // One interleaved block: frame f, channel c at f * channels + c.
    std::vector<double> block(size_t(1000) * size_t(info.channels));
    bool whole = true;
    for (int32_t written = 0; written < frames && whole; written += 1000) {
        const int32_t n = std::min(1000, frames - written);
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < info.channels; ++c)
                block[size_t(f) * size_t(info.channels) + size_t(c)] = testSample(written + f, c);
        // A short write ends the loop and makes the function report failure.
        whole = sf_writef_double(handle, block.data(), n) == n;
    }
    // The header brought up to date before the close, except for the
    // compressed types, which end their stream in the close.
    const int32_t type = info.format & SF_FORMAT_TYPEMASK;
    if (type != SF_FORMAT_FLAC && type != SF_FORMAT_OGG && type != SF_FORMAT_MPEG)
        sf_command(handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    // Both must hold: a clean close and every block written in full.
    return sf_close(handle) == 0 && whole;
}

} // namespace

// Every type the module writes through its own file (the compressed types,
// whose encoders rewrite their headers in the library's close, among them)
// comes out byte for byte as libsndfile writes it to a path.
TEST_F(SndStreamTest, EachTypeIsWrittenByteForByteAsTheLibraryWritesItToAPath)
{
    struct Case {
        int32_t format;
        int32_t channels;
        int32_t rate;
    };
    const Case cases[] = {
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000},    {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 44100},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100},     {SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 48000},
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100},
        {SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, 44100},      {SF_FORMAT_RAW | SF_FORMAT_PCM_16, 2, 44100},
        {SF_FORMAT_PAF | SF_FORMAT_PCM_24, 2, 44100},     {SF_FORMAT_NIST | SF_FORMAT_PCM_16, 2, 44100},
        {SF_FORMAT_IRCAM | SF_FORMAT_FLOAT, 2, 44100},    {SF_FORMAT_VOC | SF_FORMAT_PCM_16, 2, 44100},
        {SF_FORMAT_MAT4 | SF_FORMAT_DOUBLE, 2, 44100},    {SF_FORMAT_PVF | SF_FORMAT_PCM_16, 2, 44100},
        {SF_FORMAT_AVR | SF_FORMAT_PCM_16, 2, 44100},     {SF_FORMAT_HTK | SF_FORMAT_PCM_16, 1, 16000},
        {SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, 44100},     {SF_FORMAT_XI | SF_FORMAT_DPCM_16, 1, 44100},
        {SF_FORMAT_WVE | SF_FORMAT_ALAW, 1, 8000},        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 96000},
    };
    constexpr int32_t Frames = 30000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << c.format);
        const SF_INFO info = soundDescription(c.format, c.channels, c.rate);
        // Both names are reused for every case, so each pass overwrites the previous pair of
        // files.
        const std::string module = path("module"), library = path("library");
        ASSERT_TRUE(writeTestFile(module, info, Frames));
        ASSERT_TRUE(writeThroughTheLibrary(library, info, Frames));
        qmtest::Bytes written = qmtest::readBytes(module), expected = qmtest::readBytes(library);
        // An empty reference would make an empty module file compare equal, so the reference has
        // to hold bytes.
        ASSERT_FALSE(expected.empty());
        // Ogg pages carry a stream serial number picked for each file, so two encodings of the
        // same sound differ there; the serials are taken out of both before they are compared.
        if ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
            written = qmtest::oggWithoutSerials(written);
            expected = qmtest::oggWithoutSerials(expected);
            ASSERT_FALSE(expected.empty());
        }
        // Compared whole, with both sizes shown when they differ.
        EXPECT_TRUE(written == expected) << written.size() << " bytes, the library's " << expected.size();
    }
}

TEST_F(SndStreamTest, RingReadWrapsAndLeavesTheFrameAfterTheLastFilled)
{
    const std::string file = path("ring.wav");
    ASSERT_TRUE(writeTestFile(file, soundDescription(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100), 4000));
    auto stream = newStream();
    ASSERT_TRUE(stream->openForReading(file.c_str()));
    auto ring = newBuffer(2, 1024);

    // 3000 frames into a 1024-frame ring starting at frame 1000 go round the ring nearly three
    // times, so most ring frames are overwritten several times.
    int32_t ringFrame = 1000;
    EXPECT_EQ(stream->read(ring.get(), ringFrame, 3000), 3000);
    // 4000 % 1024 = 928, the ring frame just after the last one filled.
    EXPECT_EQ(ringFrame, (1000 + 3000) % 1024);
    EXPECT_EQ(stream->tell(), 3000);
    // Every ring frame holds the last file frame that landed on it.
    for (int32_t r = 0; r < 1024; ++r) {
        // Counts down from the last frame read to the latest file frame that landed on ring frame
        // r. For r = 0 that is 2072, since 1000 + 2072 = 3072 = 3 * 1024.
        int64_t source = 2999;
        while ((1000 + source) % 1024 != r)
            --source;
        EXPECT_EQ(sampleOf(*ring, r, 0), testSample(source, 0)) << r;
        EXPECT_EQ(sampleOf(*ring, r, 1), testSample(source, 1)) << r;
    }
}

// Buffer channels past the file's repeat the file's channels; a buffer with
// fewer channels than the file takes nothing.
TEST_F(SndStreamTest, SpreadsFileChannelsOverTheBufferChannels)
{
    struct Case {
        int32_t fileChannels;
        int32_t bufferChannels;
        int32_t expectedFrames;
    };
    // Mono into two channels and six into eight both read all 64 frames; two file channels into a
    // one-channel buffer read nothing.
    for (const Case& c : {Case{1, 2, 64}, Case{6, 8, 64}, Case{2, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.fileChannels << " into " << c.bufferChannels);
        const std::string file = path("spread.wav");
        ASSERT_TRUE(writeTestFile(file, soundDescription(SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.fileChannels, 48000), 64));
        auto stream = newStream();
        ASSERT_TRUE(stream->openForReading(file.c_str()));
        // A fresh buffer for each case, because the channel count changes.
        auto buffer = newBuffer(c.bufferChannels, 64);
        buffer->reset();
        int32_t bufferFrame = 0;
        EXPECT_EQ(stream->read(buffer.get(), bufferFrame, 64), c.expectedFrames);
        // The 64 frames fill the 64-frame buffer exactly, so the frame wraps back to 0; where
        // nothing is read it stays at 0 anyway.
        EXPECT_EQ(bufferFrame, 0);
        // Where nothing was read, the file position stays at the start as well.
        EXPECT_EQ(stream->tell(), c.expectedFrames);
        for (int32_t f = 0; f < c.expectedFrames; ++f)
            for (int32_t ch = 0; ch < c.bufferChannels; ++ch)
                ASSERT_EQ(sampleOf(*buffer, f, ch), testSample(f, ch % c.fileChannels)) << f << "/" << ch;
    }
}

TEST_F(SndStreamTest, SeeksMoveThePositionAndRefuseFramesOutsideTheFile)
{
    const std::string file = path("seek.aiff");
    ASSERT_TRUE(writeTestFile(file, soundDescription(SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 48000), 1000));
    auto stream = newStream();
    ASSERT_TRUE(stream->openForReading(file.c_str()));
    auto buffer = newBuffer(2, 16);

    // Positions count frames, so 500 is the middle of the 1000-frame file.
    EXPECT_EQ(stream->seekAbsolute(500), 500);
    EXPECT_EQ(stream->tell(), 500);
    int32_t bufferFrame = 0;
    ASSERT_EQ(stream->read(buffer.get(), bufferFrame, 10), 10);
    // 24-bit samples are within about 1.2e-7 of the signal, well inside 1e-6.
    EXPECT_NEAR(sampleOf(*buffer, 0, 1), testSample(500, 1), 1e-6);
    EXPECT_EQ(stream->tell(), 510);
    // Relative to 510, where the read of 10 left the position, so 510 - 110 = 400.
    EXPECT_EQ(stream->seekRelative(-110), 400);
    EXPECT_EQ(stream->seekEnd(), 1000);
    // Counted back from the end: 1000 - 10 = 990.
    EXPECT_EQ(stream->seekAbsoluteFromEnd(10), 990);
    bufferFrame = 0;
    // Sixteen frames are asked for but only 10 remain, so the read is short.
    EXPECT_EQ(stream->read(buffer.get(), bufferFrame, 16), 10);
    EXPECT_EQ(stream->tell(), 1000);
    EXPECT_EQ(stream->seekStart(), 0);
    // Frame 1001 lies past the end; the seek fails with -1, and the position that tell reports
    // becomes -1 too.
    EXPECT_EQ(stream->seekAbsolute(1001), -1);
    EXPECT_EQ(stream->tell(), -1);
}

struct FormatCase {
    const char* what;
    // The format asked for; the rows show it may lack a subtype or name one the type cannot hold.
    int32_t request;
    // The format already in the description, which supplies a subtype where the request has none.
    int32_t descriptionFormat;
    int32_t channels;
    // The format the description must hold afterwards, which for a refused request is still the
    // fallback tried.
    int32_t expectedFormat;
    // What updateFormat must return: whether a valid format for these channels resulted.
    bool expectedValid;
};

TEST_F(SndStreamTest, UpdateFormatFitsTheRequestOrFallsBack)
{
    const FormatCase cases[] = {
        {"ogg whatever the description", SF_FORMAT_OGG | SF_FORMAT_PCM_24, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2,
         SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
        {"valid request kept as it is", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2,
         SF_FORMAT_WAV | SF_FORMAT_PCM_24, true},
        {"no subtype keeps the description's", SF_FORMAT_WAV, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 2,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"a codec the request names is kept", SF_FORMAT_AIFF | SF_FORMAT_ULAW, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1,
         SF_FORMAT_AIFF | SF_FORMAT_ULAW, true},
        {"ADPCM is kept over a float description", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         2, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, true},
        {"ADPCM of three channels falls back to little-endian 16 bit", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, SF_FORMAT_WAV | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16, true},
        {"8SVX of a float mono description falls back to 16 bit", SF_FORMAT_SVX, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1,
         SF_FORMAT_SVX | SF_ENDIAN_BIG | SF_FORMAT_PCM_16, true},
        {"8SVX holds one channel: stereo is refused", SF_FORMAT_SVX, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
         SF_FORMAT_SVX | SF_ENDIAN_BIG | SF_FORMAT_PCM_16, false},
        {"signed 8-bit wav falls back to little-endian 16 bit", SF_FORMAT_WAV | SF_FORMAT_PCM_S8,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, SF_FORMAT_WAV | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16, true},
        {"little-endian float aiff falls back to big-endian 16 bit", SF_FORMAT_AIFF | SF_ENDIAN_LITTLE | SF_FORMAT_FLOAT,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, SF_FORMAT_AIFF | SF_ENDIAN_BIG | SF_FORMAT_PCM_16, true},
        {"32-bit flac falls back to 16 bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_32, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2,
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
        {"other types fall back to the requested subtype", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
        {"no channels: nothing valid results", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0,
         SF_FORMAT_WAV | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16, false},
    };
    // One stream serves all rows, since updateFormat is used here without a file being open.
    auto stream = newStream();
    for (const FormatCase& c : cases) {
        // A new description for each row, so no row sees the format a previous row wrote.
        SF_INFO info = soundDescription(c.descriptionFormat, c.channels, 44100);
        EXPECT_EQ(stream->updateFormat(info, c.request), c.expectedValid) << c.what;
        // The fitted format is written back into the description, including when the result is not
        // valid.
        EXPECT_EQ(info.format, c.expectedFormat) << c.what;
        // Only the format changes; channels and rate stay as given.
        EXPECT_EQ(info.channels, c.channels) << c.what;
        EXPECT_EQ(info.samplerate, 44100) << c.what;
    }
}

// A codec the request names (ADPCM, u-law, A-law) is what the file holds,
// whatever the sample format of the description it is fitted into, and the
// sound it decodes to is the tone written, within what the codec keeps.
TEST_F(SndStreamTest, FilesAreWrittenInTheCodecTheRequestNames)
{
    // Each codec is fitted into each description below, giving ten files.
    const int32_t codecs[] = {
        SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, SF_FORMAT_WAV | SF_FORMAT_ULAW,
        SF_FORMAT_WAV | SF_FORMAT_ALAW,      SF_FORMAT_AIFF | SF_FORMAT_ULAW,
    };
    const int32_t descriptions[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_FLOAT};
    // A second of a 440 Hz tone at -6 dBFS, a third lower on the right.
    constexpr int32_t Rate = 44100;
    const auto tone = [](int64_t frame, int32_t channel) {
        // Amplitude 0.5 is -6 dBFS; the right channel runs at 0.8 times 440 Hz, that is 352 Hz.
        return 0.5 * std::sin(2.0 * M_PI * 440.0 * (channel == 0 ? 1.0 : 0.8) * double(frame) / Rate);
    };
    // The reference signal, interleaved as it should read back.
    std::vector<double> written(size_t(Rate) * 2);
    for (int32_t f = 0; f < Rate; ++f)
        for (int32_t c = 0; c < 2; ++c)
            written[size_t(f) * 2 + size_t(c)] = tone(f, c);
    auto stream = newStream();
    for (const int32_t codec : codecs) {
        for (const int32_t description : descriptions) {
            SCOPED_TRACE(testing::Message() << std::hex << "codec 0x" << codec << " into 0x" << description);
            SF_INFO info = soundDescription(description, 2, Rate);
            // Fitting has to keep the named codec exactly, whichever description it starts from.
            ASSERT_TRUE(stream->updateFormat(info, codec));
            EXPECT_EQ(info.format, codec);
            const std::string file = path("codec");
            // The tone, not the test signal, so the encoding error can be judged against a known
            // sound.
            ASSERT_TRUE(writeTestFile(file, info, Rate, tone));
            const qmtest::SoundFileContent read = qmtest::readSoundFile(file);
            // The file itself must carry the codec, not just the description passed to the writer.
            EXPECT_EQ(read.info.format, codec);
            const qmtest::SoundDifference difference = qmtest::soundDifference(written, read.samples);
            // A lossy codec cannot read back exactly, so the difference is judged against a
            // tolerance chosen for that subtype.
            EXPECT_TRUE(difference.within(qmtest::encodingTolerance(codec & SF_FORMAT_SUBMASK)))
                << "largest error " << difference.largest << ", relative RMS " << difference.relativeRms;
        }
    }
}

TEST_F(SndStreamTest, WritesTheDescriptionOfAnotherStream)
{
    const std::string source = path("source.aiff");
    ASSERT_TRUE(writeTestFile(source, soundDescription(SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 6, 48000), 10));
    auto reader = newStream();
    ASSERT_TRUE(reader->openForReading(source.c_str()));

    auto writer = newStream();
    // A null source stream is refused rather than dereferenced.
    EXPECT_FALSE(writer->openForWriting(path("none.aiff").c_str(), static_cast<const MdlSndStream*>(nullptr)));
    // The writer takes its channels, rate and format from the open reader.
    ASSERT_TRUE(writer->openForWriting(path("copy.aiff").c_str(), reader.get()));
    EXPECT_EQ(writer->channels(), 6);
    EXPECT_EQ(writer->samplingRate(), 48000);
    EXPECT_EQ(writer->format(), reader->format());
    // A newly opened writer starts at frame 0.
    EXPECT_EQ(writer->tell(), 0);
    EXPECT_TRUE(writer->close());
}

// Failed opens leave a closed stream that reads and writes nothing; the
// description of a refused format stays visible, a failed libsndfile open
// clears it.
TEST_F(SndStreamTest, FailedOpensLeaveAClosedStream)
{
    const std::string text = path("notes.wav");
    // Text in a file with a sound-file name: the open has to judge by the contents, not the
    // extension.
    std::ofstream(text) << "These are not samples, whatever the name says.\n";
    const std::string refused = path("refused.wav");
    // The subfolder does not exist, so the file cannot be created.
    const std::string unreachable = (folder_ / "no" / "x.wav").string();

    struct Attempt {
        const char* what;
        std::function<bool(MdlSndStream&)> open;
        // Channels the stream reports after the failure: 2 where the refused description stays
        // visible, 0 where it is cleared.
        int32_t channelsAfter;
    };
    const Attempt attempts[] = {
        {"text file", [&](MdlSndStream& s) { return s.openForReading(text.c_str()); }, 0},
        {"missing file", [&](MdlSndStream& s) { return s.openForReading(path("missing.wav").c_str()); }, 0},
        {"null path", [&](MdlSndStream& s) { return s.openForReading(nullptr); }, 0},
        {"refused format",
         [&](MdlSndStream& s) {
             // Vorbis inside WAV is a pairing the stream refuses before it creates any file.
             return s.openForWriting(refused.c_str(), soundDescription(SF_FORMAT_WAV | SF_FORMAT_VORBIS, 2, 44100));
         },
         2},
        {"folder missing",
         [&](MdlSndStream& s) {
             return s.openForWriting(unreachable.c_str(), soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100));
         },
         0},
    };
    auto buffer = newBuffer(2, 64);
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        auto stream = newStream();
        // An open stream first, so the failure must also close it.
        ASSERT_TRUE(writeTestFile(path("good.wav"), soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100), 10));
        ASSERT_TRUE(stream->openForReading(path("good.wav").c_str()));

        EXPECT_FALSE(a.open(*stream));
        EXPECT_FALSE(stream->isOpen());
        EXPECT_EQ(stream->channels(), a.channelsAfter);
        EXPECT_EQ(stream->tell(), 0);
        // Starts at 5 so that any change to the frame after a failed read or write shows.
        int32_t bufferFrame = 5;
        EXPECT_EQ(stream->read(buffer.get(), bufferFrame, 10), 0);
        EXPECT_EQ(stream->write(buffer.get(), bufferFrame, 10), 0);
        EXPECT_EQ(bufferFrame, 5);
        // Nothing is open any more, so close has no file to close.
        EXPECT_FALSE(stream->close());
    }
    // The refusal came before any file was created at that path.
    EXPECT_FALSE(fs::exists(refused));
}

TEST_F(SndStreamTest, CloseAnswersWhetherAFileWasClosed)
{
    auto stream = newStream();
    // Nothing has been opened yet, so there is nothing to close.
    EXPECT_FALSE(stream->close());
    ASSERT_TRUE(stream->openForWriting(path("c.wav").c_str(), soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000)));
    EXPECT_TRUE(stream->close());
    EXPECT_FALSE(stream->isOpen());
    // Closing clears the description along with the file.
    EXPECT_EQ(stream->channels(), 0);
    // A second close finds nothing open.
    EXPECT_FALSE(stream->close());
}

TEST_F(SndStreamTest, ListsTheFileTypesLibsndfileWrites)
{
    auto stream = newStream();
    const int32_t count = stream->numberOfSupportedFileTypes();
    ASSERT_GT(count, 0);
    bool sawWave = false;
    for (int32_t i = 0; i < count; ++i) {
        const char* name = nullptr;
        const char* extension = nullptr;
        // Every index below the count has to yield a name and an extension.
        ASSERT_TRUE(stream->supportedFileTypeInfo(i, name, extension)) << i;
        ASSERT_NE(name, nullptr);
        ASSERT_NE(extension, nullptr);
        sawWave = sawWave || std::strcmp(extension, "wav") == 0;
    }
    EXPECT_TRUE(sawWave);
    // Non-null starting values, so the checks below show that a failed lookup sets both to null.
    const char* name = "x";
    const char* extension = "x";
    // The count itself is one past the last index and is refused.
    EXPECT_FALSE(stream->supportedFileTypeInfo(count, name, extension));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(extension, nullptr);
}

// A copy of the module in a folder of its own looks for libsndfile there
// first; what that folder holds decides which stream it hands out. (Each
// case has its own folder: the loader remembers a path it once opened.)
class SndStreamModuleCopy : public SndStreamTest {
protected:
    // Copies the staged module into `folder` and loads it.
    bool loadCopy(const fs::path& folder)
    {
        // Each case passes its own temporary folder, so no loaded path repeats between cases.
        fs::create_directories(folder);
        copy_ = folder / "libqmdsp.so.0";
        fs::copy_file(dsptest::stagedModulePath(), copy_);
        // Loaded from the copy, so the copy's own folder is where it looks for libsndfile first.
        return module_.load(copy_.c_str());
    }
    std::string createdKind()
    {
        // Created from this copy's module, not from the module the rest of the tests load.
        auto stream = dsptest::create<MdlSndStream>(module_, MdlSndStreamClassId, 2);
        // The class name shows which stream was handed out; "none" means creation failed.
        return stream ? std::string(stream->className()) : std::string("none");
    }

    static fs::path stagedSndfile() { return fs::path(QM_STAGE_DIR) / "lib" / "libsndfile.so.1"; }

    // Each test owns this handle, so the copy it loads belongs to that test.
    OsiModule module_;
    fs::path copy_;
};

TEST_F(SndStreamModuleCopy, UnloadableLibsndfileGivesTheInertStreamUntilItLoads)
{
    ASSERT_TRUE(loadCopy(folder_));
    const fs::path sndfile = folder_ / "libsndfile.so.1";
    // A text file under the library's name, so the copy finds libsndfile but cannot load it.
    std::ofstream(sndfile) << "not a library\n";
    EXPECT_EQ(createdKind(), "MdlSndStreamWave");

    auto inert = dsptest::create<MdlSndStream>(module_, MdlSndStreamClassId, 2);
    ASSERT_NE(inert, nullptr);
    // The fallback stream answers to its own class name and not to MdlSndStream, though it is made
    // from the same class identifier and version.
    EXPECT_TRUE(inert->hasClassNameAndVersion("MdlSndStreamWave", 2));
    EXPECT_FALSE(inert->hasClassNameAndVersion("MdlSndStream", 2));
    EXPECT_FALSE(inert->openForReading(path("any.wav").c_str()));
    const SF_INFO wanted = soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100);
    EXPECT_FALSE(inert->openForWriting(path("any.wav").c_str(), wanted));
    // A refused open still leaves the wanted description visible on the stream.
    EXPECT_EQ(inert->channels(), 2);
    EXPECT_EQ(inert->samplingRate(), 44100);
    EXPECT_EQ(inert->format(), wanted.format);
    EXPECT_FALSE(inert->isOpen());
    EXPECT_FALSE(inert->close());
    SF_INFO info = wanted;
    // This stream can change no format.
    EXPECT_FALSE(inert->updateFormat(info, SF_FORMAT_AIFF));
    // Seeking goes nowhere and reports frame 0.
    EXPECT_EQ(inert->seekAbsolute(10), 0);
    EXPECT_EQ(inert->tell(), 0);
    EXPECT_EQ(inert->numberOfSupportedFileTypes(), 1);
    const char* name = nullptr;
    const char* extension = nullptr;
    EXPECT_TRUE(inert->supportedFileTypeInfo(0, name, extension));
    // The one file type this stream lists.
    EXPECT_STREQ(name, "aiff files");
    EXPECT_STREQ(extension, "*.aiff");
    // Index 1 is past the single entry; both outputs come back null.
    EXPECT_FALSE(inert->supportedFileTypeInfo(1, name, extension));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(extension, nullptr);
    // None of the failed calls above left a file behind.
    EXPECT_FALSE(fs::exists(path("any.wav")));

    // Every creation tries again: with libsndfile in place the real stream.
    fs::remove(sndfile);
    // The real library behind the same name, so the next creation, which looks for libsndfile
    // again, yields the full stream.
    fs::create_symlink(stagedSndfile(), sndfile);
    EXPECT_EQ(createdKind(), "MdlSndStream");
}

TEST_F(SndStreamModuleCopy, LibraryWithoutLibsndfileFunctionsGivesTheInertStream)
{
    ASSERT_TRUE(loadCopy(folder_));
    // The module itself: a library, but not libsndfile.
    fs::create_symlink(copy_, folder_ / "libsndfile.so.1");
    EXPECT_EQ(createdKind(), "MdlSndStreamWave");
}

TEST_F(SndStreamModuleCopy, FolderWithoutLibsndfileUsesTheSystemCopy)
{
    ASSERT_TRUE(loadCopy(folder_));
    // Nothing by that name in the copy's folder, so the libsndfile found elsewhere is used and the
    // full stream results.
    EXPECT_EQ(createdKind(), "MdlSndStream");
}

} // namespace
