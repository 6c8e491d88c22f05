// Streams one audio file through a QMsProcessor under a process design, one
// block (one time step of the design's framework, B frames) per call.
// Player mode (no output path): blocks go back to the caller, the design's
// update thread follows the position, playback can be cued, looped and
// switched to a compatible design; the file plays to its last frame, the
// blocks after its end running silence through the chain until that frame
// has left it, and past either end the chain is flushed with nine blocks of
// silence. In player mode the file is read ahead by a disk thread of its
// own (QMsReadAhead), so that filling a block never touches the file, and a
// switch that waits for its design file's lock is tried again once that
// thread finds the lock free. Render mode (an output path): every block is
// also written to a new sound file of exactly the input's length, the
// chain's latency removed. A read that comes up short before the file's
// announced end (the file was cut or replaced while it was read) fails the
// block in either mode. Positions are time steps unless named frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "costring.h"
#include "mdldsp.h"
#include "mdlsnd.h"
#include "qmsmoduleobject.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor.h"
#include "qmsreadahead.h"


class QMsWaveStreamProcessor {
public:
    // Silent blocks processed past an end of the file in player mode, so
    // that the filter and limiter tails come out.
    static constexpr int FlushBlocks = 9;
    // The module's sound-stream and buffer class versions.
    static constexpr int32_t SndStreamVersion = 2;
    static constexpr int32_t BufferVersion = 1;
    // Largest block a design may ask for (frames).
    static constexpr int MaximumBlockLength = 1 << 16;
    // How long an open and a player about to start wait for the disk thread
    // to read the first blocks (ms); a block still missing then plays as
    // silence until it is read.
    static constexpr int CueWaitMs = 250;
    // How long a patient stream's block waits for the disk thread (ms).
    static constexpr int PatientWaitMs = 60000;
    // A render reads and processes this many frames of blocks at once (when
    // the block length divides it) and hands the blocks out one a call: the
    // stages filter such a run through longer partitions, which costs less
    // and gives the same output to rounding.
    static constexpr int RunFrames = 8192;
    // Bytes a design file's path may have, its end included: a player's
    // switch is kept in storage of this size made at its open, so that
    // asking for it and taking it allocate nothing on the thread that fills
    // the device's blocks.
    static constexpr std::size_t PathCapacity = 4096;

    // Why the last open or design switch failed.
    enum class Failure {
        None,
        Design,     // the design file is missing, incomplete or damaged
        Locked,     // the design file's lock could not be had (lockFailure() says why)
        Audio,      // the audio file cannot be opened
        Format,     // the audio's channel count or rate is not the design's
        Length,     // the design's time steps do not cover the audio
        Mismatch,   // a switch to a design of another framework or length
        Setup,      // the chain or its buffers cannot be prepared
        Thread,     // a player's update or disk thread cannot start
        Output,     // the output file cannot be opened
        TooLong,    // the output's type cannot hold the render (outputFailure() says why)
        SourceEnded, // the audio file ended before its announced end
        Damaged,     // the design file could not be read whole while it played (kept changing, or its
                     // lock file could not be made)
        Process      // the chain failed to process a block
    };

    // Creates both streams, both buffers and the processor; nothing is open.
    QMsWaveStreamProcessor();
    // The same fresh state: nothing is copied.
    QMsWaveStreamProcessor(const QMsWaveStreamProcessor&);
    QMsWaveStreamProcessor& operator=(const QMsWaveStreamProcessor&) = delete;
    virtual ~QMsWaveStreamProcessor();

    // Opens the audio file under the design file; with an output path, the
    // output file (format: a libsndfile format code fitted into the input's
    // description, negative for the input's own; bits: the limiter's dither
    // word length). False, closed, when a module object is missing, the
    // design or input cannot be read, the channel count differs from the
    // design's, the rate is 1 Hz or more away from the design's, the audio
    // has more whole steps than the design's time steps and their 5 % margin,
    // the processor or buffers cannot be prepared, a player's update or disk
    // thread cannot start, the output's type cannot hold the input's length
    // (refused before the file is made) or the output cannot be opened;
    // failure() then says which.
    bool open(const char* audioPath, const char* designPath, const char* outputPath, int format, int bits);
    // Stops the update thread and closes everything. False when nothing was
    // open, or when a rendered output file did not close cleanly.
    bool close();
    // Position = step; the loop end is endStep when endStep > step and
    // endStep >= 1, else none. A step outside the file is sought when the
    // position comes back into it. Never waits: a player's stream asks for
    // the step's responses and its disk thread for the step's block, and
    // going back to a loop's start finds that block read ahead.
    void cue(int step, int endStep);
    // Requests only, before playback starts: waits up to timeoutMs each for
    // the disk thread to read the block at the position and to fill its
    // ring from there (or read the file to its end); true when it has (or
    // there is no disk thread).
    bool waitForReadAhead(int timeoutMs);
    // A stream that plays nothing in real time (a tool, a test that follows
    // the blocks) is patient: a block the disk thread has not read yet is
    // waited for (up to PatientWaitMs) instead of played as silence, and a
    // player's segment the update thread has not read yet is waited for (as
    // before playback starts) instead of played with the responses in hand.
    void setPatient(bool patient) { patient_ = patient; }
    // Sets the loop end while open; a playing stream keeps the blocks read
    // ahead that the new loop plays too and reads on after them. Never
    // waits.
    void endTimeStep(int step);
    // Switches to another design file with the same framework and length in
    // time steps. The switch never waits. A player's stream leaves it
    // pending (true) while its disk thread reads the new file's header,
    // trying its lock again while a living holder has it (as long as a read
    // waits for a lock), and retrySwitch takes it ready or refuses it
    // (takeRefusedSwitch): another framework or length, a file that cannot
    // be read, a lock file that cannot be made or tested or a lock still
    // held when the wait is over (Failure::Locked with the lock's
    // message). Rendering, the header is read at once:
    // false, the old design still in use, when it is refused. The old
    // responses play until the new file's are read.
    bool openFilter(const char* designPath);
    // Between blocks: takes a switch whose header the disk thread has read
    // (or notes its refusal), and hands it the newest switch asked for.
    // Touches no file, waits for nothing; rendering, it tries the switch
    // again.
    void retrySwitch();
    // A switch waits for its design file.
    bool switchPending() const { return !pendingDesign_.empty(); }
    // True once after a pending switch was refused (failure() says why).
    bool takeRefusedSwitch();
    // How long a switch waits for its design file's lock while a living
    // process holds it: as long as a read waits, unless set (before the
    // switch is asked for).
    void setSwitchLockWait(std::chrono::milliseconds wait) { switchLockWait_ = wait; }
    Failure failure() const { return failure_; }
    // With Failure::Locked, the lock's message naming the lock file.
    const string_ext<char>& lockFailure() const { return lockFailure_; }
    // With Failure::TooLong, the message naming the type's limit; with
    // Failure::Output, the one naming the channels the type holds when that
    // is why it was refused (empty otherwise).
    const string_ext<char>& outputFailure() const { return outputFailure_; }
    // The system's error number of the last open, write or close of the
    // output file that failed (ENOSPC on a full disk), 0 when none failed or
    // the cause is not known; kept until the next open.
    int outputError() const { return outputError_; }
    // The system's error number of the source's failed open, or of the read
    // that stopped it before its announced end; 0 when the system reported
    // none (a file that is not sound, or that ended early).
    int sourceError() const { return sourceError_.load(std::memory_order_acquire); }
    // The last block failed because the audio file ended before its
    // announced end or a read of it failed; sourceEndedMessage() says which,
    // naming the file and the system's reason. Asked between blocks.
    bool sourceEndedEarly() const { return failure_ == Failure::SourceEnded; }
    // A segment of the design could not be read while rendering.
    bool designDamaged() const;
    // ... because the design file kept changing while it was read.
    bool designKeptChanging() const;
    string_ext<char> sourceEndedMessage() const;
    // The last block failed and ends the stream: its source ended early or
    // failed to read (SourceEnded), its design file could not be read whole
    // (Damaged: in player mode the block is not played with the responses
    // of another segment), or the chain failed (Process). Asked between
    // blocks; a cue clears it.
    bool blockFailed() const
    {
        return failure_ == Failure::SourceEnded || failure_ == Failure::Damaged || failure_ == Failure::Process;
    }
    // Why the last block failed, naming the file and the system's reason
    // where it gave one; empty when it did not fail.
    string_ext<char> blockFailureMessage() const;
    // The lock's message when the design's lock file could not be made or
    // tested while rendering or playing; empty otherwise.
    string_ext<char> designLockFailure() const;
    // The text for a design file that could not be read whole, that kept
    // changing while it was read, or whose lock file could not be made or
    // tested (lockFailure: the lock's message, naming the lock file and the
    // system's reason).
    static string_ext<char> designDamagedMessage(const char* designPath, bool keptChanging,
                                                 const string_ext<char>& lockFailure = string_ext<char>());
    // Asks for the responses of step (clamped to the file's steps); with wait
    // they are read at once, waiting for the design file's lock.
    void syncFilter(int step, bool wait);
    // Produces one block into out (null: the own output buffer; a buffer
    // with fewer channels than the output gets its first channels); more tells
    // whether further blocks follow, framesRead (may be null) the frames read
    // from the file. Answers the processor's result; false when not open,
    // when the file ended before its announced end (more false, the frames
    // read still processed), and in render mode when the output file took
    // fewer frames than given. In player mode a block the disk thread has
    // not read yet comes out silent and the position waits for it.
    bool fillBuffer(MdlInterleavedBuffer* out, bool& more, int* framesRead);
    // Clears the history of the processor's stages and limiters.
    void reset();
    // Copies the settings into the non-null pointers while open.
    void queryState(double* volume, double* gain, bool* equaliser, bool* roomEQ, bool* air, bool* compressor,
                    QMsProcessorSolo* solo) const;
    // While open: position less the latency (at least 0), the limiter level
    // (1.0 without one) and output channel 0's meters (squares).
    void status(int latencySteps, int& position, double& level, double* inputPeak, double* inputMean,
                double* outputPeak, double* outputMean) const;

    QMsProcessor* processor() const { return processor_; }
    MdlInterleavedBuffer* outputBuffer() const { return outputBuffer_.get(); }
    bool isOpen() const { return open_; }
    bool rendering() const { return render_; }
    int position() const { return position_; }
    int endStep() const { return endStep_; }
    int blockLength() const { return blockLength_; }
    // Whole blocks in the input (W).
    int wholeSteps() const { return wholeSteps_; }
    int64_t framesWritten() const { return framesWritten_; }
    int inputFormat() const { return inputFormat_; }
    const string_ext<char>& audioPath() const { return audioPath_; }
    const string_ext<char>& designPath() const { return designPath_; }
    // A player's disk thread (tests hold it, and count the waits).
    QMsReadAhead& readAhead() { return reader_; }

private:
    bool prepare(const char* audioPath, const char* designPath, int bits);
    // The design's time steps cover the audio's whole steps, allowing the
    // margin of a design made for a slightly older state of the audio.
    bool designCovers(int64_t wholeSteps) const;
    enum class SwitchResult { Switched, Pending, Refused };
    // What a read of the pending switch's header means for it.
    SwitchResult settleSwitch(QMsProcessDesign::ReadResult result);
    // Hands the pending switch to the disk thread unless it reads one.
    void postSwitch();
    // Disk thread: reads the posted switch's header; true once it is read
    // or refused, or its lock wait is over.
    static bool prepareSwitch(void* stream);
    // A pending switch has waited as long as its lock wait.
    bool lockWaitOver() const;
    static std::chrono::milliseconds lockWait();
    // Refuses a switch whose lock a living holder kept past the wait, with
    // the lock's message (prepared by the disk thread for a player).
    void refuseLocked();
    bool openOutput(const char* outputPath, int format);
    // With an output format refused for the description's channels but
    // taken with fewer, the message naming how many it holds.
    void noteChannelLimit(SF_INFO description, int format);
    // Blocks from the start of the file until its last frame has left the
    // chain (the file's frames and the chain's latency, rounded up).
    int playedBlocks() const;
    // fillBuffer's work, into a buffer that holds every output channel.
    bool produceBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead);
    bool flushBlock(MdlInterleavedBuffer* out);
    // ended: the file ended before its announced end.
    bool readBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead, bool& ended);
    bool writeBlock(const MdlInterleavedBuffer* out, bool& more);
    // Keeps errno as outputError when it names a failure of the medium.
    void noteOutputError();
    void seekTo(int step);
    // Player mode: the next block from the disk thread; false when it is not
    // read yet.
    bool takeBlock(int block, int& frames);
    // Render mode: prepares runs of several blocks when the block length
    // allows them.
    void prepareRuns();
    // Reads the next run from the file and processes it, each block with
    // the step its own read would have given it.
    void readRun();
    // readBlock's render part with runs: the run's next block into out.
    bool takeRunBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead, bool& ended);

    string_ext<char> audioPath_;
    bool patient_ = false;
    string_ext<char> designPath_;
    QMsModuleObject<MdlSndStream> input_;
    QMsModuleObject<MdlSndStream> output_;
    QMsModuleObject<MdlInterleavedBuffer> inputBuffer_;
    QMsModuleObject<MdlInterleavedBuffer> outputBuffer_;
    QMsProcessor* processor_ = nullptr;     // owned reference
    QMsProcessDesign* design_ = nullptr;    // owned reference while open
    int position_ = 0;
    int endStep_ = -1;
    int latencyToSkip_ = 0;                 // frames
    int shortReads_ = 0;
    int silentBlocks_ = 0;
    int inputFormat_ = 0;
    int blockLength_ = 0;                   // B, frames
    int wholeSteps_ = 0;                    // W
    int64_t inputFrames_ = 0;
    int64_t framesWritten_ = 0;
    bool seekNeeded_ = false;
    int loopStart_ = 0;                     // where a loop goes back to
    QMsReadAhead reader_;                   // player mode
    std::atomic<int> sourceError_{0};
    string_ext<char> pendingDesign_;        // a switch waiting for its file
    // The path of the switch handed to the disk thread, which copies it into
    // prepared_ (written only while no switch is posted).
    string_ext<char> postedDesign_;
    std::chrono::steady_clock::time_point pendingSince_;
    // The switch the disk thread reads the header of (while switchPosted_,
    // the thread's): asked for as switch number preparedTicket_ of
    // switchTicket_, given up when its lock is still held at giveUpAt_.
    QMsProcessDesign::PreparedSwitch prepared_;
    bool switchPosted_ = false;
    uint32_t switchTicket_ = 0;
    uint32_t preparedTicket_ = 0;
    std::chrono::steady_clock::time_point giveUpAt_;
    // How long a switch waits for a lock that a living holder keeps.
    std::chrono::milliseconds switchLockWait_ = lockWait();
    bool switchRefused_ = false;
    Failure failure_ = Failure::None;
    string_ext<char> lockFailure_;
    string_ext<char> outputFailure_;
    int outputError_ = 0;
    bool open_ = false;
    bool render_ = false;
    // Render runs: blocks a run holds (0: none, block by block), the blocks
    // the render processes in all and so far, and the run in hand: each
    // block's frames read, position after it and whether its read met an
    // early end, the next one to hand out, the error of the run's read and
    // its processing's result.
    struct RunBlock {
        int frames = 0;
        int position = 0;
        bool ended = false;
    };
    int runBlocks_ = 0;
    int64_t blocksToRender_ = 0;
    int64_t blocksRendered_ = 0;
    std::vector<RunBlock> run_;
    std::vector<int> runSteps_;
    std::size_t runNext_ = 0;
    int runError_ = 0;
    bool runResult_ = false;
    QMsModuleObject<MdlInterleavedBuffer> runInput_;
    QMsModuleObject<MdlInterleavedBuffer> runOutput_;
};
