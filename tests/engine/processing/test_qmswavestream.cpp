// The wave-stream processor: rendering real sound files of exactly the
// input's length with the chain's latency removed, playback with its flush,
// cue and loop end, the checks of open, switching designs while playing,
// and a real analysed session rendered through its own design.

#include "qmswavestream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cofilelock.h"
#include "cosync.h"
#include "filewatch.h"
#include "qmasession_fixture.h"
#include "qmasubanalysis.h"
#include "qmsprocessdesign.h"
#include "qmsprocessinfo.h"
#include "qmsprocessor_fixture.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"

namespace {

using qmsprocessor::Realisation;
using qmsprocessor::Ref;
using qmsprocessor::Sound;
using Clock = std::chrono::steady_clock;

constexpr int Block = 2048;
constexpr int Steps = 24;
constexpr int64_t TenAndAHalf = 10 * Block + Block / 2;
// Generous: a loaded machine may be slow; nothing here is a timing bound.
constexpr auto Deadline = std::chrono::seconds(60);

class WaveStreamTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qmafixture::loadModule());
        folder_ = std::make_unique<qmtest::TempFolder>("qmswavestream");
        ASSERT_TRUE(qmsprocessor::makeDesign(path("stereo.qmir"), qmsprocessor::flat(2, Steps), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("quieter.qmir"), qmsprocessor::flat(2, Steps, 0.0, -6.0), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("longer.qmir"), qmsprocessor::flat(2, Steps + 6), true));
        ASSERT_TRUE(qmsprocessor::makeDesign(path("mono-air.qmir"), qmsprocessor::flat(1, Steps, 0.3), true));
        Realisation nearRate = qmsprocessor::flat(2, Steps);
        nearRate.rate = 44100.4;
        ASSERT_TRUE(qmsprocessor::makeDesign(path("near-rate.qmir"), nearRate, true));
        ASSERT_TRUE(qmsprocessor::writeSines(path("stereo.wav"), 2, TenAndAHalf));
        ASSERT_TRUE(qmsprocessor::writeSines(path("mono.wav"), 1, TenAndAHalf));
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static std::string path(const std::string& name) { return folder_->path(name); }


    struct Rendered {
        int calls = 0;          // fillBuffer calls until more turned false
        int blocksRead = 0;     // calls that read frames from the file
        int64_t framesRead = 0;
        bool allTrue = true;
    };

    static Rendered render(QMsWaveStreamProcessor& stream)
    {
        Rendered r;
        bool more = true;
        while (more && r.calls < 1000) {
            int n = -1;
            r.allTrue = stream.fillBuffer(nullptr, more, &n) && r.allTrue;
            ++r.calls;
            if (n > 0) {
                ++r.blocksRead;
                r.framesRead += n;
            }
        }
        return r;
    }

    // The level of block 4 in channel 0 when rendered through a design.
    static double renderedLevel(const std::string& design)
    {
        QMsWaveStreamProcessor stream;
        const std::string out = path("level.wav");
        if (!stream.open(path("stereo.wav").c_str(), design.c_str(), out.c_str(), -1, 0))
            return 0.0;
        stream.processor()->air = false;
        render(stream);
        stream.close();
        const Sound sound = qmsprocessor::readSound(out);
        return qmsprocessor::rms(sound.channels[0], 4 * Block, 5 * Block);
    }

    // Plays block 4 over and over while the update thread follows, until
    // its level is the target's; false when a block fails (playback ends).
    static bool levelReaches(QMsWaveStreamProcessor& stream, double target)
    {
        for (const auto end = Clock::now() + Deadline; Clock::now() < end;) {
            stream.cue(4, -1);
            stream.retrySwitch();
            bool more = false;
            stream.fillBuffer(nullptr, more, nullptr);
            if (stream.blockFailed())
                return false;
            std::vector<double> x;
            for (int i = 0; i < Block; ++i)
                x.push_back(qmsresponse::at(stream.outputBuffer(), 0, i));
            if (std::fabs(20.0 * std::log10(qmsprocessor::rms(x, 0, x.size()) / target)) < 0.5)
                return true;
            msSleep(2);
        }
        return false;
    }

    static std::unique_ptr<qmtest::TempFolder> folder_;
};

std::unique_ptr<qmtest::TempFolder> WaveStreamTest::folder_;

// While it lives, folders are taken to lie on a file system that reports no
// events (one shared over a network or served by a user program).
struct NoFileEvents {
    explicit NoFileEvents(bool on)
    {
        if (on)
            OsiFileWatch::fileSystemTypeForTests([](const char*) -> int64_t { return 0x65735546; });
    }
    ~NoFileEvents() { OsiFileWatch::fileSystemTypeForTests(nullptr); }
};

// A copy written over a file in pieces with pauses between them, as a copy
// from a slow medium or over a network is, taking no lock: the file is
// truncated, then the first `length` bytes of `bytes` are written in eight
// pieces. An endless copy starts again from the truncation until stopped
// and never writes the whole (length short of the bytes).
class PieceCopy {
public:
    // Pauses between pieces (ms), shorter than a reader's wait for a file
    // to stand still.
    using Pauses = std::vector<int>;
    PieceCopy(const std::string& path, const qmtest::Bytes& bytes, std::size_t length, bool endless,
              Pauses pauses = {60, 200, 120, 90, 200, 60, 150})
        : pauses_(std::move(pauses)), thread_([=, this] {
              do {
                  copy(path, bytes, length);
              } while (endless && !stop_.load());
          })
    {
    }
    ~PieceCopy()
    {
        stop_.store(true);
        thread_.join();
    }
    PieceCopy(const PieceCopy&) = delete;
    PieceCopy& operator=(const PieceCopy&) = delete;

    // Waits until the first piece is written.
    void started()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        written_.wait(guard, [&] { return pieces_ > 0; });
    }
    // Whether the file stood still as long as a reader waits for (a piece
    // written late on a loaded machine): a reader then rightly takes what it
    // holds as the whole file.
    bool stoodStill()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return longestGap_ >= std::chrono::milliseconds(OsiChangingFileWait::StillMs);
    }

private:
    void copy(const std::string& path, const qmtest::Bytes& bytes, std::size_t length)
    {
        constexpr std::size_t Pieces = 8;
        const int file = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const std::size_t piece = (length + Pieces - 1) / Pieces;
        for (std::size_t at = 0, n = 0; file >= 0 && at < length && !stop_.load(); at += piece, ++n) {
            if (n > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pauses_[(n - 1) % pauses_.size()]));
            const std::size_t size = std::min(piece, length - at);
            if (::write(file, bytes.data() + at, size) != ssize_t(size))
                break;
            std::lock_guard<std::mutex> guard(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (pieces_ > 0)
                longestGap_ = std::max(longestGap_, now - lastWrite_);
            lastWrite_ = now;
            ++pieces_;
            written_.notify_all();
        }
        if (file >= 0)
            ::close(file);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable written_;
    int pieces_ = 0;
    std::chrono::steady_clock::time_point lastWrite_;
    std::chrono::steady_clock::duration longestGap_{};
    const Pauses pauses_;
    std::thread thread_;
};

TEST_F(WaveStreamTest, RenderKeepsTheInputsLengthAndAlignment)
{
    struct Case {
        const char* name;
        int format;
        int bits;
        double tolerance;   // of an output sample against the input's
    };
    const Case cases[] = {
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0, 1e-4},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, 4e-4},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, 1e-4},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16, 4e-4},
        {"pcm24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, 1e-4},
        {"float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0, 1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMsWaveStreamProcessor stream;
        ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), path(c.name).c_str(),
                                c.format, c.bits));
        stream.processor()->air = false;
        EXPECT_TRUE(stream.rendering());
        EXPECT_EQ(stream.wholeSteps(), 10);
        const Rendered r = render(stream);
        EXPECT_TRUE(r.allTrue);
        EXPECT_EQ(r.blocksRead, 11) << "the last block short and padded";
        EXPECT_EQ(r.framesRead, TenAndAHalf);
        EXPECT_EQ(stream.framesWritten(), TenAndAHalf);
        EXPECT_TRUE(stream.close());

        const Sound out = qmsprocessor::readSound(path(c.name));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.format, c.format);
        ASSERT_EQ(out.channels.size(), 2u);
        ASSERT_EQ(int64_t(out.frames()), TenAndAHalf);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> x = qmsprocessor::blockedSine(ch, TenAndAHalf);
            EXPECT_LT(qmsprocessor::largestDifference(x, out.channels[std::size_t(ch)], 0, 0, x.size()),
                      c.tolerance)
                << "channel " << ch << ": the output starts with the input's frame 0";
        }
    }
}

// Playback plays the file to its last frame, the partial block too: block
// after block until that frame has left the chain, each equal to the render
// (which has the latency removed) to float rounding; then nine flushed
// blocks and plain silence.
TEST_F(WaveStreamTest, PlaybackPlaysTheFileToItsLastFrameThenFlushesNineBlocks)
{
    const std::string rendered = path("played-against.wav");
    {
        QMsWaveStreamProcessor render;
        ASSERT_TRUE(render.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), rendered.c_str(),
                                SF_FORMAT_WAV | SF_FORMAT_FLOAT, -1));
        ASSERT_TRUE(WaveStreamTest::render(render).allTrue);
        ASSERT_TRUE(render.close());
    }
    const Sound expected = qmsprocessor::readSound(rendered);
    ASSERT_TRUE(expected.ok);
    ASSERT_EQ(int64_t(expected.frames()), TenAndAHalf);

    QMsWaveStreamProcessor stream;
    stream.setPatient(true);
    ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, -1));
    EXPECT_FALSE(stream.rendering());
    const int64_t delay = stream.processor()->delayLength();
    ASSERT_GT(delay, 0);
    const int64_t blocks = (TenAndAHalf + delay + Block - 1) / Block;
    std::vector<std::vector<double>> played(2);
    int64_t framesRead = 0;
    bool more = true;
    for (int b = 0; more && b < 100; ++b) {
        int n = -1;
        EXPECT_TRUE(stream.fillBuffer(nullptr, more, &n)) << "block " << b;
        EXPECT_EQ(more, b + 1 < blocks) << "block " << b;
        framesRead += n;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Block; ++i)
                played[std::size_t(c)].push_back(qmsresponse::at(stream.outputBuffer(), c, i));
    }
    EXPECT_EQ(int64_t(played[0].size()), blocks * Block);
    EXPECT_EQ(framesRead, TenAndAHalf) << "the partial block is read";
    ASSERT_GE(int64_t(played[0].size()), TenAndAHalf + delay);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<double>& heard = played[std::size_t(c)];
        for (int64_t o = 0; o < delay; ++o)
            ASSERT_EQ(heard[std::size_t(o)], 0.0) << "frame " << o;
        EXPECT_LT(qmsprocessor::largestDifference(expected.channels[std::size_t(c)], heard, std::size_t(delay), 0,
                                                  std::size_t(TenAndAHalf)),
                  1e-6)
            << "to the file's last frame";
    }

    for (int b = 0; b < 12; ++b) {
        bool again = true;
        int n = -1;
        EXPECT_EQ(stream.fillBuffer(nullptr, again, &n), b < QMsWaveStreamProcessor::FlushBlocks) << "flush " << b;
        EXPECT_FALSE(again);
        EXPECT_EQ(n, 0);
    }
    // From the tenth flushed block on the output is plain silence.
    const MdlInterleavedBuffer* out = stream.outputBuffer();
    for (int i = 0; i < Block; ++i)
        ASSERT_EQ(qmsresponse::at(out, 0, i), 0.0);
    EXPECT_TRUE(stream.close());
    EXPECT_FALSE(stream.close());
    EXPECT_FALSE(stream.fillBuffer(nullptr, more, nullptr));
}

TEST_F(WaveStreamTest, CueBeforeTheStartAndLoopEnd)
{
    QMsWaveStreamProcessor stream;
    stream.setPatient(true);
    ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    stream.cue(-3, -1);
    for (int b = 0; b < 3; ++b) {
        bool more = true;
        int n = -1;
        EXPECT_TRUE(stream.fillBuffer(nullptr, more, &n));
        EXPECT_EQ(n, 0) << "flushed block " << b;
    }
    bool more = false;
    int n = 0;
    EXPECT_TRUE(stream.fillBuffer(nullptr, more, &n));
    EXPECT_EQ(n, Block) << "audio from frame 0";
    EXPECT_EQ(stream.position(), 1);

    stream.cue(2, 4);
    EXPECT_EQ(stream.endStep(), 4);
    const bool expected[] = {true, true, false};
    for (bool wanted : expected) {
        EXPECT_TRUE(stream.fillBuffer(nullptr, more, nullptr));
        EXPECT_EQ(more, wanted) << "at position " << stream.position();
    }
    EXPECT_EQ(stream.position(), 5);
    stream.cue(5, 3);
    EXPECT_EQ(stream.endStep(), -1);
    stream.cue(0, 0);
    EXPECT_EQ(stream.endStep(), -1);

    int position = -1;
    double level = 0.0;
    stream.cue(3, -1);
    stream.status(5, position, level, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(position, 0);
    stream.status(1, position, level, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(position, 2);
    EXPECT_DOUBLE_EQ(level, 1.0);

    stream.processor()->volume(-12.0);
    stream.processor()->solo = QMsSoloMid;
    double volume = 0.0;
    bool equaliser = false, compressor = true;
    QMsProcessorSolo solo = QMsSoloStereo;
    stream.queryState(&volume, nullptr, &equaliser, nullptr, nullptr, &compressor, &solo);
    EXPECT_DOUBLE_EQ(volume, -12.0);
    EXPECT_TRUE(equaliser);
    EXPECT_FALSE(compressor);
    EXPECT_EQ(solo, QMsSoloMid);
}

// A playing loop: the wrap goes back to the start the disk thread read
// ahead, and a moved loop end keeps the blocks read that the new loop plays
// too. Neither waits: with the disk thread held the kept blocks still carry
// the file, and no request waits on it.
TEST_F(WaveStreamTest, ALoopWrapsAndMovesItsEndOnTheBlocksReadAheadWithoutWaiting)
{
    QMsWaveStreamProcessor stream;
    ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    QMsReadAhead& reader = stream.readAhead();
    constexpr int LoopStart = 2;
    stream.cue(LoopStart, 5);
    ASSERT_TRUE(stream.waitForReadAhead(int(std::chrono::milliseconds(Deadline).count())));
    ASSERT_TRUE(reader.waitForRing(int(std::chrono::milliseconds(Deadline).count())));
    const int64_t waited = reader.waits();
    reader.hold(true);

    // One block as the player plays it: the loop's end cues back to its
    // start. Answers the frames read from the file.
    const auto play = [&stream](int expected) {
        EXPECT_EQ(stream.position(), expected);
        bool more = false;
        int n = -1;
        EXPECT_TRUE(stream.fillBuffer(nullptr, more, &n));
        if (!more)
            stream.cue(LoopStart, stream.endStep());
        return n;
    };
    for (int step : {2, 3, 4, 5, 2, 3})
        EXPECT_EQ(play(step), Block) << "step " << step;
    // A longer loop: 4 and 5 were read and stay; 6 is not read yet.
    stream.endTimeStep(7);
    for (int step : {4, 5})
        EXPECT_EQ(play(step), Block) << "step " << step;
    EXPECT_EQ(play(6), 0);
    EXPECT_EQ(reader.waits(), waited) << "the fill waited for the disk thread";

    reader.hold(false);
    ASSERT_TRUE(reader.waitForRing(int(std::chrono::milliseconds(Deadline).count())));
    reader.hold(true);
    const int64_t rewaited = reader.waits();
    for (int step : {6, 7, 2})
        EXPECT_EQ(play(step), Block) << "step " << step;
    // A shorter loop: 3 and 4 stay, and the way back to 2 was read along
    // the old loop.
    stream.endTimeStep(4);
    for (int step : {3, 4, 2, 3, 4, 2})
        EXPECT_EQ(play(step), Block) << "step " << step;
    EXPECT_EQ(reader.waits(), rewaited);
    reader.hold(false);
    EXPECT_TRUE(stream.close());
}

// A player's stream whose update thread or disk thread cannot start does
// not open: it would otherwise read the design file on the thread that fills
// the device's blocks. A render starts neither.
TEST_F(WaveStreamTest, APlayerWhoseThreadCannotStartFailsItsOpen)
{
    const struct {
        int refused;
        const char* thread;
    } cases[] = {{1, "update thread"}, {2, "disk thread"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        QMsWaveStreamProcessor stream;
        OsdThread::refuseStart(c.refused);
        EXPECT_FALSE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
        OsdThread::refuseStart(0);
        EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Thread);
        EXPECT_FALSE(stream.isOpen());
        EXPECT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    }
    QMsWaveStreamProcessor render;
    OsdThread::refuseStart(1);
    EXPECT_TRUE(render.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), path("thread.wav").c_str(),
                            -1, 0));
    OsdThread::refuseStart(0);
    EXPECT_TRUE(render.close());
}

TEST_F(WaveStreamTest, OpenRefusesWhatDoesNotFitAndStaysClosed)
{
    ASSERT_TRUE(qmsprocessor::writeSines(path("48k.wav"), 2, TenAndAHalf, 48000));
    ASSERT_TRUE(qmsprocessor::writeSines(path("44101.wav"), 2, TenAndAHalf, 44101));
    // The design's 24 steps cover 26 whole steps (a design made for a
    // slightly older state of the audio), not 27.
    ASSERT_TRUE(qmsprocessor::writeSines(path("26.wav"), 2, 26 * Block + Block / 2));
    ASSERT_TRUE(qmsprocessor::writeSines(path("27.wav"), 2, 27 * Block));
    const qmtest::Bytes design = qmtest::readBytes(path("stereo.qmir"));
    qmtest::writeBytes(path("cut.qmir"), qmtest::Bytes(design.begin(), design.begin() + design.size() / 2));
    using Failure = QMsWaveStreamProcessor::Failure;
    struct Case {
        const char* what;
        std::string audio;
        std::string design;
        std::string output;
        Failure failure;
    };
    const Case cases[] = {
        {"48 kHz against 44.1 kHz", path("48k.wav"), path("stereo.qmir"), "", Failure::Format},
        {"1 Hz away", path("44101.wav"), path("stereo.qmir"), "", Failure::Format},
        {"0.4 Hz away", path("stereo.wav"), path("near-rate.qmir"), "", Failure::None},
        {"mono against stereo", path("mono.wav"), path("stereo.qmir"), "", Failure::Format},
        {"no design", path("stereo.wav"), path("missing.qmir"), "", Failure::Design},
        {"design cut short", path("stereo.wav"), path("cut.qmir"), "", Failure::Design},
        {"no audio", path("missing.wav"), path("stereo.qmir"), "", Failure::Audio},
        {"audio within the design's margin", path("26.wav"), path("stereo.qmir"), "", Failure::None},
        {"audio longer than the design", path("27.wav"), path("stereo.qmir"), "", Failure::Length},
        {"rendering longer audio", path("27.wav"), path("stereo.qmir"), path("long.wav"), Failure::Length},
        {"output folder missing", path("stereo.wav"), path("stereo.qmir"), path("none/out.wav"), Failure::Output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QMsWaveStreamProcessor stream;
        const bool opens = c.failure == Failure::None;
        EXPECT_EQ(stream.open(c.audio.c_str(), c.design.c_str(), c.output.empty() ? nullptr : c.output.c_str(),
                              -1, 16),
                  opens);
        EXPECT_EQ(stream.isOpen(), opens);
        EXPECT_EQ(stream.failure(), c.failure);
    }
}

// A design copied over in pieces with pauses is read once the copy ends,
// for a player and a render; one rewritten without end is given up with
// that reason.
TEST_F(WaveStreamTest, ADesignBeingCopiedOverIsWaitedForAndOneThatKeepsChangingIsGivenUp)
{
    const qmtest::Bytes design = qmtest::readBytes(path("stereo.qmir"));
    const qmtest::Bytes other = qmtest::readBytes(path("quieter.qmir"));
    for (const bool player : {true, false}) {
        SCOPED_TRACE(player ? "player" : "render");
        const std::string copied = path("copied.qmir");
        const std::string output = path("copied.wav");
        qmtest::writeBytes(copied, other);
        QMsWaveStreamProcessor stream;
        {
            PieceCopy copy(copied, design, design.size(), false);
            copy.started();
            EXPECT_TRUE(stream.open(path("stereo.wav").c_str(), copied.c_str(), player ? nullptr : output.c_str(),
                                    -1, 0));
        }
        stream.close();

        PieceCopy endless(copied, design, design.size() * 3 / 4, true);
        endless.started();
        EXPECT_FALSE(stream.open(path("stereo.wav").c_str(), copied.c_str(), player ? nullptr : output.c_str(),
                                 -1, 0));
        // Unless the machine held the copy up for a reader's wait, when the
        // file it left is rightly refused as incomplete.
        if (endless.stoodStill() && stream.failure() != QMsWaveStreamProcessor::Failure::Locked)
            continue;
        EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Locked);
        EXPECT_EQ(std::string(stream.lockFailure().c_str()), "\"" + copied + "\" kept changing while it was read.");
    }
}

// A design copied over the playing one in pieces 100 to 200 ms apart (a
// copy from a share, which takes no lock), with the system's file events
// and on a file system that sends none: playback goes on with the old
// design while the copy moves and takes the new one once it stood still.
// A copy that never ends ends playback once, saying that the design kept
// changing.
TEST_F(WaveStreamTest, ADesignCopiedOverThePlayingOneIsTakenOnceItStoodStill)
{
    const double before = renderedLevel(path("stereo.qmir"));
    const double after = renderedLevel(path("quieter.qmir"));
    ASSERT_LT(after, before / 2.0);
    const qmtest::Bytes quieter = qmtest::readBytes(path("quieter.qmir"));
    const PieceCopy::Pauses pauses = {100, 200, 150, 120, 180, 200, 110};
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events ? "file events" : "no file events");
        const NoFileEvents silent(!events);
        const std::string playing = path("playing.qmir");
        qmtest::writeBytes(playing, qmtest::readBytes(path("stereo.qmir")));
        QMsWaveStreamProcessor stream;
        stream.setPatient(true);
        ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), playing.c_str(), nullptr, -1, 0));
        stream.processor()->air = false;
        ASSERT_TRUE(levelReaches(stream, before));
        {
            PieceCopy copy(playing, quieter, quieter.size(), false, pauses);
            copy.started();
            EXPECT_TRUE(levelReaches(stream, after)) << stream.blockFailureMessage().c_str();
        }
        EXPECT_FALSE(stream.blockFailed());

        PieceCopy endless(playing, quieter, quieter.size() * 3 / 4, true, pauses);
        endless.started();
        bool more = false;
        for (const auto end = Clock::now() + Deadline; !stream.blockFailed() && Clock::now() < end; msSleep(2)) {
            stream.cue(4, -1);
            stream.fillBuffer(nullptr, more, nullptr);
        }
        // The copy never stood still for a reader's wait, unless the
        // machine held it up that long: then the file it left is incomplete.
        const std::string failure = stream.blockFailureMessage().c_str();
        if (endless.stoodStill() && failure == "The design file \"" + playing + "\" could not be read whole")
            continue;
        EXPECT_EQ(failure, "The design file \"" + playing + "\" kept changing while it was read");
    }
}

// A switch, while playing and while rendering, to a design that is still
// being copied waits for the copy as an open does, and takes it whole.
TEST_F(WaveStreamTest, ASwitchToADesignStillBeingCopiedWaitsForTheCopy)
{
    const qmtest::Bytes quieter = qmtest::readBytes(path("quieter.qmir"));
    for (const bool player : {true, false}) {
        SCOPED_TRACE(player ? "player" : "render");
        const std::string coming = path("coming.qmir");
        qmtest::writeBytes(coming, qmtest::readBytes(path("stereo.qmir")));
        QMsWaveStreamProcessor stream;
        stream.setPatient(true);
        ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(),
                                player ? nullptr : path("switched.wav").c_str(), -1, 0));
        PieceCopy copy(coming, quieter, quieter.size(), false, {100, 200, 150, 120, 180, 200, 110});
        copy.started();
        EXPECT_TRUE(stream.openFilter(coming.c_str()));
        bool more = false;
        for (const auto end = Clock::now() + Deadline; stream.switchPending() && Clock::now() < end; msSleep(2)) {
            stream.retrySwitch();
            if (player)
                stream.fillBuffer(nullptr, more, nullptr);
        }
        EXPECT_FALSE(stream.takeRefusedSwitch()) << stream.lockFailure().c_str();
        EXPECT_EQ(std::string(stream.designPath().c_str()), coming);
        if (!player) {
            EXPECT_TRUE(stream.close());
        }
    }
}

TEST_F(WaveStreamTest, MonoWithAirRendersStereoAndAFormatTheWriterCannotMakeIsRefused)
{
    struct Case {
        const char* name;
        int format;
        int channels;   // 0: the open is refused and nothing is written
        const char* why; // what the refusal says beyond its failure
    };
    // Amiga IFF/8SVX holds one channel: the refusal says why there are two.
    const char* const oneChannel =
        "Can't write the destination in this format: it holds only one channel, and this recording has 2 (the air "
        "of its design makes the mono source stereo). Choose a type that holds 2 channels, such as Wave, AIFF or "
        "FLAC.";
    const Case cases[] = {{"air.wav", -1, 2, ""},
                          {"air16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ""},
                          {"refused.wav", 0x7f0000 | SF_FORMAT_PCM_16, 0, ""},
                          {"stereo.svx", SF_FORMAT_SVX, 0, oneChannel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMsWaveStreamProcessor stream;
        const bool opened =
            stream.open(path("mono.wav").c_str(), path("mono-air.qmir").c_str(), path(c.name).c_str(), c.format, 16);
        ASSERT_EQ(opened, c.channels > 0);
        if (!opened) {
            EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Output);
            EXPECT_STREQ(stream.outputFailure().c_str(), c.why);
            EXPECT_FALSE(stream.isOpen());
            EXPECT_FALSE(std::filesystem::exists(path(c.name)));
            continue;
        }
        const Rendered r = render(stream);
        EXPECT_TRUE(r.allTrue);
        EXPECT_TRUE(stream.close());
        const Sound out = qmsprocessor::readSound(path(c.name));
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(int(out.channels.size()), c.channels);
        EXPECT_EQ(int64_t(out.frames()), TenAndAHalf);
        for (const auto& channel : out.channels)
            EXPECT_GT(qmsprocessor::rms(channel, Block, TenAndAHalf - Block), 0.1);
    }
}

TEST_F(WaveStreamTest, PlaybackSwitchesToACompatibleDesign)
{
    const double before = renderedLevel(path("stereo.qmir"));
    const double after = renderedLevel(path("quieter.qmir"));
    ASSERT_LT(after, before / 2.0);

    QMsWaveStreamProcessor stream;
    stream.setPatient(true);
    ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    stream.processor()->air = false;
    // A switch that cannot serve is refused once the disk thread has read
    // the new header, between blocks as a player takes it.
    const auto refused = [&stream](const std::string& design) {
        if (!stream.openFilter(design.c_str()))
            return false;
        for (const auto end = Clock::now() + Deadline; stream.switchPending() && Clock::now() < end; msSleep(1))
            stream.retrySwitch();
        return stream.takeRefusedSwitch();
    };
    EXPECT_TRUE(refused(path("longer.qmir"))) << "another length";
    EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Mismatch);
    EXPECT_TRUE(refused(path("missing.qmir")));
    EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Design);
    // A lock file that cannot be made ends the switch, with the lock's
    // message.
    const std::string unlockable = path("gone/quieter.qmir");
    EXPECT_TRUE(refused(unlockable));
    EXPECT_FALSE(stream.switchPending());
    EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Locked);
    EXPECT_NE(std::string(stream.lockFailure().c_str()).find(unlockable + ".lck"), std::string::npos)
        << stream.lockFailure().c_str();

    EXPECT_TRUE(levelReaches(stream, before));

    // While another process holds the new file's lock the switch waits and
    // the old design plays on; it is made before the first block after the
    // lock was let go.
    const pid_t holder = qmtest::holdLock(path("quieter.qmir"), 1500);
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(stream.openFilter(path("quieter.qmir").c_str()));
    EXPECT_TRUE(stream.switchPending());
    EXPECT_EQ(std::string(stream.designPath().c_str()), path("stereo.qmir"));
    EXPECT_TRUE(levelReaches(stream, before));
    EXPECT_EQ(qmtest::exitCode(holder), 0);
    EXPECT_TRUE(levelReaches(stream, after));
    EXPECT_FALSE(stream.switchPending());
    EXPECT_FALSE(stream.takeRefusedSwitch());
    EXPECT_EQ(std::string(stream.designPath().c_str()), path("quieter.qmir"));

    // A pending switch whose file turns out damaged once the lock is free
    // is refused once, and the design in use stays.
    const qmtest::Bytes whole = qmtest::readBytes(path("stereo.qmir"));
    qmtest::writeBytes(path("spoilt.qmir"), whole);
    const pid_t writer = qmtest::holdLock(path("spoilt.qmir"), 1500);
    ASSERT_GT(writer, 0);
    EXPECT_TRUE(stream.openFilter(path("spoilt.qmir").c_str()));
    qmtest::writeBytes(path("spoilt.qmir"), qmtest::Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    EXPECT_EQ(qmtest::exitCode(writer), 2);
    bool more = false;
    for (const auto end = Clock::now() + Deadline; stream.switchPending() && Clock::now() < end; msSleep(2)) {
        stream.retrySwitch();
        stream.fillBuffer(nullptr, more, nullptr);
    }
    EXPECT_TRUE(stream.takeRefusedSwitch());
    EXPECT_FALSE(stream.takeRefusedSwitch());
    EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Design);
    EXPECT_EQ(std::string(stream.designPath().c_str()), path("quieter.qmir"));
    EXPECT_TRUE(levelReaches(stream, after));
    EXPECT_TRUE(stream.close());
}

// A switch whose lock a living process keeps past the wait is refused as
// locked, with the lock's message, not as a damaged design; the design in
// use stays. For a player (the disk thread reads) and for a render.
TEST_F(WaveStreamTest, ASwitchLockedPastTheWaitIsRefusedAsLockedWithTheLocksMessage)
{
    const std::string locked = path("quieter.qmir");
    const qmtest::LockHolder holder(locked);
    ASSERT_TRUE(holder.holds());
    for (const bool player : {true, false}) {
        SCOPED_TRACE(player ? "player" : "render");
        QMsWaveStreamProcessor stream;
        ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(),
                                player ? nullptr : path("locked.wav").c_str(), -1, 0));
        stream.setSwitchLockWait(std::chrono::milliseconds(200));
        EXPECT_TRUE(stream.openFilter(locked.c_str()));
        for (const auto end = Clock::now() + Deadline; stream.switchPending() && Clock::now() < end; msSleep(2))
            stream.retrySwitch();
        EXPECT_TRUE(stream.takeRefusedSwitch());
        EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Locked);
        EXPECT_EQ(std::string(stream.lockFailure().c_str()),
                  "The lock file \"" + locked + ".lck\" is still held by another process.");
        EXPECT_EQ(std::string(stream.designPath().c_str()), path("stereo.qmir"));
        stream.close();
    }
}

// A player's switch: the disk thread reads the new design's header and the
// fill of a block only takes it ready; while that thread is held the switch
// waits and the blocks play on with the old design.
TEST_F(WaveStreamTest, ASwitchsHeaderIsReadByTheDiskThreadAndTakenReady)
{
    QMsWaveStreamProcessor stream;
    ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("stereo.qmir").c_str(), nullptr, -1, 0));
    stream.readAhead().hold(true);
    ASSERT_TRUE(stream.openFilter(path("quieter.qmir").c_str()));
    for (int block = 0; block < 5; ++block) {
        bool more = false;
        EXPECT_TRUE(stream.fillBuffer(nullptr, more, nullptr));
        stream.retrySwitch();
    }
    EXPECT_TRUE(stream.switchPending());
    EXPECT_EQ(std::string(stream.designPath().c_str()), path("stereo.qmir"));
    stream.readAhead().hold(false);
    for (const auto end = Clock::now() + Deadline; stream.switchPending() && Clock::now() < end; msSleep(1))
        stream.retrySwitch();
    EXPECT_FALSE(stream.takeRefusedSwitch());
    EXPECT_EQ(std::string(stream.designPath().c_str()), path("quieter.qmir"));
    EXPECT_EQ(std::string(stream.processor()->design()->path().c_str()), path("quieter.qmir"));
    EXPECT_TRUE(stream.close());
}

// A design file spoilt while it is rendered or played: the stream fails at
// a block whose segment cannot be read (a player's update thread reads
// ahead, so perhaps before it) instead of writing it unfiltered or playing
// it with another segment's responses, and says why, naming the file.
TEST_F(WaveStreamTest, AStreamFailsWhenItsDesignIsSpoiltMidway)
{
    Realisation two = qmsprocessor::flat(2, Steps);
    // The second segment starts after the first run of blocks, which the
    // first fill reads and processes.
    two.segments = {qmsdesign::Segment{0, 6, 0, 1, 0.0, 0.0, 0.0}, qmsdesign::Segment{6, Steps, 1, 1, 0.0, 0.0, -6.0}};
    for (const bool render : {true, false}) {
        SCOPED_TRACE(render ? "render" : "player");
        ASSERT_TRUE(qmsprocessor::makeDesign(path("two.qmir"), two, true));
        const qmtest::Bytes whole = qmtest::readBytes(path("two.qmir"));
        QMsWaveStreamProcessor stream;
        stream.setPatient(true);
        ASSERT_TRUE(stream.open(path("stereo.wav").c_str(), path("two.qmir").c_str(),
                                render ? path("spoilt.wav").c_str() : nullptr, -1, 0));
        stream.syncFilter(0, true);
        bool more = true;
        ASSERT_TRUE(stream.fillBuffer(nullptr, more, nullptr));
        EXPECT_FALSE(stream.blockFailed());
        qmtest::writeBytes(path("two.qmir"), qmtest::Bytes(whole.begin(), whole.begin() + whole.size() / 2));
        bool failed = false;
        // A player's update thread finds the change within a few of its
        // looks; the blocks are played over and over meanwhile.
        for (const auto end = Clock::now() + Deadline; !failed && Clock::now() < end;) {
            failed = !stream.fillBuffer(nullptr, more, nullptr);
            if (!render && !failed && stream.position() >= 7) {
                stream.cue(1, -1);
                msSleep(2);
            }
            if (render && !more)
                break;
        }
        EXPECT_TRUE(failed);
        EXPECT_LT(stream.position(), 8);
        EXPECT_TRUE(stream.blockFailed());
        EXPECT_EQ(stream.failure(), QMsWaveStreamProcessor::Failure::Damaged);
        EXPECT_EQ(std::string(stream.blockFailureMessage().c_str()),
                  "The design file \"" + path("two.qmir") + "\" could not be read whole");
        stream.close();
    }
}

// A source cut short in place between two blocks (its header still
// announcing the old length), in render and in player mode: the block that
// meets the early end is still processed but fails, ends the stream and
// names the source; every frame before the cut was read. The player's disk
// thread reads ahead, so its source is longer than the seconds it holds.
TEST_F(WaveStreamTest, ASourceCutShortWhileItIsReadFailsTheBlockThatMeetsTheCut)
{
    const struct {
        const char* name;
        bool render;
        int64_t frames;      // of the source
        int64_t cutAt;       // frames left by the cut
    } cases[] = {
        {"render", true, TenAndAHalf, 5 * Block + 100},
        {"player", false, 8 * 44100, 6 * 44100 + 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = path(std::string("cut-") + c.name + ".wav");
        const std::string design = path(std::string("cut-") + c.name + ".qmir");
        const int steps = int(c.frames / Block) + 1;
        ASSERT_TRUE(qmsprocessor::makeDesign(design, qmsprocessor::flat(2, steps), true));
        ASSERT_TRUE(qmsprocessor::writeSines(source, 2, c.frames));
        const std::string output = c.render ? path(std::string("cut-") + c.name + "-out.wav") : std::string();
        QMsWaveStreamProcessor stream;
        stream.setPatient(true);
        ASSERT_TRUE(stream.open(source.c_str(), design.c_str(), c.render ? output.c_str() : nullptr, -1, -1));
        bool more = true;
        int n = 0;
        ASSERT_TRUE(stream.fillBuffer(nullptr, more, &n));
        int64_t framesRead = n;
        // Float stereo: 8 bytes a frame after the header.
        const auto size = std::filesystem::file_size(source);
        std::filesystem::resize_file(source, size - uintmax_t(c.frames - c.cutAt) * 8);

        bool failed = false;
        const auto start = Clock::now();
        while (more && !failed && Clock::now() - start < Deadline) {
            failed = !stream.fillBuffer(nullptr, more, &n);
            framesRead += n;
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(more);
        EXPECT_TRUE(stream.sourceEndedEarly());
        EXPECT_EQ(std::string(stream.sourceEndedMessage().c_str()),
                  "The source \"" + source + "\" ended early: it was changed while it was read.");
        EXPECT_EQ(framesRead, c.cutAt);
        stream.close();
    }
}

TEST_F(WaveStreamTest, SessionRendersWithItsFilterCurve)
{
    qmasession::Session session;
    ASSERT_TRUE(qmasession::createSession(folder_->dir(), session));
    // An equaliser curve on both parts, a different one on each spectrum,
    // realised again.
    QMaSubAnalysis* root = session.document->tree();
    for (std::size_t part = 0; part < root->subAnalyses().size(); ++part) {
        QMaSubAnalysis* node = root->subAnalyses()[part];
        QMaAverageSpectrum* curve = node->beginFilterChange();
        ASSERT_NE(curve, nullptr);
        for (int s = 0; s < curve->SpectrumBuffers.count(); ++s) {
            QMaSpectrumRecord* record = curve->SpectrumBuffers[s];
            for (int band = 0; band < record->numberOfBands(); ++band) {
                double centre = 0.0, level = 0.0;
                record->band_dB(band, centre, level);
                record->bandMagnitude_dB(band, level + (3.0 + part + s) * std::sin(std::log(centre)));
            }
        }
        node->endFilterChange(FilterChanged);
    }
    session.document->createFilterRealisationFile();
    const std::string qmir = path("session.qmir");
    {
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session.realisationFile.c_str()));
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
        design->synchronise(file.get(), nullptr, 0, true);
    }
    // White noise of the session's length and rate, so that every band shows.
    const Sound source = qmsprocessor::readSound(session.audio);
    ASSERT_TRUE(source.ok);
    const std::string noise = path("noise.wav");
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> uniform(-0.1, 0.1);
    ASSERT_TRUE(qmasession::writeSignal(noise, 2, source.rate, int64_t(source.frames()),
                                        [&](int64_t, int32_t) { return uniform(generator); }));

    QMsWaveStreamProcessor stream;
    const std::string rendered = path("rendered.wav");
    ASSERT_TRUE(stream.open(noise.c_str(), qmir.c_str(), rendered.c_str(), -1, 0));
    stream.processor()->air = false;
    EXPECT_TRUE(render(stream).allTrue);
    EXPECT_TRUE(stream.close());
    const Sound in = qmsprocessor::readSound(noise);
    const Sound out = qmsprocessor::readSound(rendered);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.frames(), in.frames());

    // Per segment, a third of an octave around every sixth band: the output
    // power of the left channel, measured with the module's analyser, is the
    // left input through the through response plus the (independent) right
    // input through the cross response. Their magnitudes follow the realised
    // curves (linear gains cL, cR, m, s at the band) and the gain G:
    // G cL (m + s) / 2 and G cR (m - s) / 2.
    Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session.realisationFile.c_str()));
    QMaFilterRealisationAccessor accessor(file.get());
    const QMaAnalysisFramework* framework = file->analysisFramework();
    ASSERT_NE(framework, nullptr);
    const QMsProcessInfo plan(framework);
    const int step = framework->samplesPerTimeStep();
    constexpr int Order = 12;
    constexpr int N = 1 << Order;
    auto analyser = qmafixture::create<MdlQuimerSpectrumAnalyser>(MdlQuimerSpectrumAnalyserClassId, 1);
    ASSERT_TRUE(analyser && analyser->initialise(Order, 1, nullptr, 0, N));
    const auto spectrum = [&](const std::vector<double>& x, std::size_t from, std::size_t to) {
        std::vector<double> power(N / 2 + 1, 0.0);
        auto buffer = qmsresponse::buffer(1, N);
        const int32_t map[1] = {0};
        for (std::size_t start = from; start + N <= to; start += N) {
            for (int i = 0; i < N; ++i)
                qmsresponse::at(buffer.get(), 0, i) = x[start + std::size_t(i)];
            int32_t frame = 0;
            analyser->process(buffer.get(), map, frame);
            const double* p = analyser->channelSpectrum(0);
            for (int k = 0; k <= N / 2; ++k)
                power[std::size_t(k)] += p[k];
        }
        return power;
    };
    const auto gainAt = [&accessor](const QMsProcessInfo::Map& map, int band) {
        double centre = 0.0, level = 0.0;
        accessor.filter()->SpectrumBuffers[QMsProcessInfo::find(map, 0)]->band_dB(band, centre, level);
        return std::pow(10.0, level / 20.0);
    };
    int checked = 0;
    double largestCurve = 0.0;
    for (int s = 0; s < file->numberOfSegments(); ++s) {
        ASSERT_TRUE(accessor.index(s, nullptr));
        // Leave the filter's and limiter's settling at the segment's start.
        const std::size_t from = std::size_t(accessor.beginTime() + 2) * std::size_t(step);
        const std::size_t to = std::min(std::size_t(accessor.endTime()) * std::size_t(step), in.frames());
        ASSERT_GT(to, from + 4 * N) << "segment " << s;
        const std::vector<double> left = spectrum(in.channels[0], from, to);
        const std::vector<double> right = spectrum(in.channels[1], from, to);
        const std::vector<double> output = spectrum(out.channels[0], from, to);
        const double G = std::pow(10.0, accessor.gain() / 20.0);
        const QMaSpectrumRecord* curve = accessor.filter()->SpectrumBuffers[0];
        for (int band = 0; band < curve->numberOfBands(); band += 6) {
            double centre = 0.0, level = 0.0;
            curve->band_dB(band, centre, level);
            if (centre < 100.0 || centre > 15000.0)
                continue;
            largestCurve = std::max(largestCurve, std::fabs(level));
            const double m = gainAt(plan.midSpectrum, band), side = gainAt(plan.sideSpectrum, band);
            const double through = G * gainAt(plan.leftSpectrum, band) * (m + side) / 2.0;
            const double cross = G * gainAt(plan.rightSpectrum, band) * (m - side) / 2.0;
            const int lo = int(centre / std::cbrt(2.0) / source.rate * N);
            const int hi = int(centre * std::cbrt(2.0) / source.rate * N);
            double a = 0.0, b = 0.0, c = 0.0;
            for (int k = lo; k <= hi; ++k) {
                a += left[std::size_t(k)];
                b += right[std::size_t(k)];
                c += output[std::size_t(k)];
            }
            // Within 1.5 dB: the analyser's frame resolves a third of an
            // octave at 100 Hz into a few bins only.
            EXPECT_NEAR(10.0 * std::log10(c / (through * through * a + cross * cross * b)), 0.0, 1.5)
                << "segment " << s << " at " << centre << " Hz";
            ++checked;
        }
    }
    EXPECT_GT(largestCurve, 1.0) << "the curve is not flat";
    EXPECT_GT(checked, 10);
}

} // namespace

// A render filters runs of blocks at once through longer partitions. Over a
// session whose segments change the gain and the air (and so the stages'
// mode) inside runs, with every combination of the switches, the chain's
// output in doubles stays within 1e-10 of full scale (below -200 dBFS) of
// filtering block by block, as playback does; the runs did take the longer
// partitions, whose rounding differs.
TEST_F(WaveStreamTest, RunsOfBlocksRenderWhatBlocksDoWithinRounding)
{
    constexpr double Bound = 1e-10;
    qmasession::SessionSettings settings;
    settings.audio.frames = 32 * Block + 700;
    // Steps 10 and 21 lie inside runs of four blocks.
    settings.splits = {10, 21};
    settings.childGains = {-3.0, 4.0, -1.0};
    settings.childAir = {0.0, 30.0, 0.0};
    qmasession::Session session;
    const std::string folder = path("runs");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(qmasession::createSession(folder, session, settings));
    const std::string qmir = folder + "/session.qmir";
    {
        Ref<QMaFilterRealisationFile> file(new QMaFilterRealisationFile(session.realisationFile.c_str()));
        Ref<QMsProcessDesign> design(new QMsProcessDesign(qmir.c_str()));
        design->synchronise(file.get(), nullptr, 0, false);
    }
    const Sound source = qmsprocessor::readSound(session.audio);
    ASSERT_TRUE(source.ok);
    ASSERT_EQ(source.channels.size(), 2u);
    const int runBlocks = QMsWaveStreamProcessor::RunFrames / Block;
    const int runs = int(source.frames() / QMsWaveStreamProcessor::RunFrames) + 2;
    const auto fill = [&](MdlInterleavedBuffer* buffer, int64_t first, int frames) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i) {
                const std::size_t frame = std::size_t(first + i);
                qmsresponse::at(buffer, c, i) = frame < source.frames() ? source.channels[std::size_t(c)][frame] : 0.0;
            }
    };
    for (int bits = 0; bits < 16; ++bits) {
        SCOPED_TRACE("switches " + std::to_string(bits));
        Ref<QMsProcessDesign> blockDesign(new QMsProcessDesign(qmir.c_str()));
        Ref<QMsProcessDesign> runDesign(new QMsProcessDesign(qmir.c_str()));
        Ref<QMsProcessor> blocks(new QMsProcessor());
        Ref<QMsProcessor> runsAtOnce(new QMsProcessor());
        ASSERT_TRUE(blocks->initialise(blockDesign.get(), Block, 24));
        ASSERT_TRUE(runsAtOnce->initialise(runDesign.get(), Block, 24));
        ASSERT_TRUE(runsAtOnce->enableRuns(QMsWaveStreamProcessor::RunFrames));
        for (QMsProcessor* p : {blocks.get(), runsAtOnce.get()}) {
            p->switches(bits & 1, bits >> 1 & 1, bits >> 2 & 1, bits >> 3 & 1);
            p->gain(6.0);
        }
        auto blockIn = qmsresponse::buffer(2, Block);
        auto blockOut = qmsresponse::buffer(2, Block);
        auto runIn = qmsresponse::buffer(2, QMsWaveStreamProcessor::RunFrames);
        auto runOut = qmsresponse::buffer(2, QMsWaveStreamProcessor::RunFrames);
        double largest = 0.0;
        for (int r = 0; r < runs; ++r) {
            std::vector<int> steps;
            for (int b = 0; b < runBlocks; ++b)
                steps.push_back(r * runBlocks + b + 1);
            fill(runIn.get(), int64_t(r) * QMsWaveStreamProcessor::RunFrames, QMsWaveStreamProcessor::RunFrames);
            ASSERT_TRUE(runsAtOnce->processRun(steps.data(), runBlocks, runOut.get(), runIn.get()));
            for (int b = 0; b < runBlocks; ++b) {
                fill(blockIn.get(), int64_t(steps[std::size_t(b)] - 1) * Block, Block);
                ASSERT_TRUE(blocks->process(steps[std::size_t(b)], blockOut.get(), 0, blockIn.get(), 0));
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < Block; ++i)
                        largest = std::max(largest, std::fabs(qmsresponse::at(blockOut.get(), c, i) -
                                                              qmsresponse::at(runOut.get(), c, b * Block + i)));
            }
        }
        EXPECT_LT(largest, Bound);
        EXPECT_GT(largest, 0.0) << "the runs were filtered block by block";
    }
}
