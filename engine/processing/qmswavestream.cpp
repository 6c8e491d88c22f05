#include "qmswavestream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "cofile.h"
#include "cofilelock.h"
#include "qmaframework.h"
#include "qmasubanalysis.h"
#include "qmsoutputsize.h"
#include "qmsprocessdesign.h"

QMsWaveStreamProcessor::QMsWaveStreamProcessor()
    : input_(QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, SndStreamVersion)),
      output_(QMsCreateModuleObject<MdlSndStream>(MdlSndStreamClassId, SndStreamVersion)),
      inputBuffer_(QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, BufferVersion)),
      outputBuffer_(QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, BufferVersion)),
      processor_(new QMsProcessor())
{
}

QMsWaveStreamProcessor::QMsWaveStreamProcessor(const QMsWaveStreamProcessor&) : QMsWaveStreamProcessor() {}

QMsWaveStreamProcessor::~QMsWaveStreamProcessor()
{
    close();
    if (processor_)
        processor_->removeReference();
}

bool QMsWaveStreamProcessor::open(const char* audioPath, const char* designPath, const char* outputPath,
                                  int format, int bits)
{
    if (!input_ || !output_ || !inputBuffer_ || !outputBuffer_ || !processor_)
        return false;
    close();
    // The header is read once, here: a design that is being written is
    // waited for once, and a give-up comes at its stated time.
    design_ = new QMsProcessDesign(nullptr);
    open_ = true;
    failure_ = Failure::Design;
    lockFailure_.clear();
    outputFailure_.clear();
    outputError_ = 0;
    if (!design_->read(designPath)) {
        if (!design_->lockFailure().empty()) {
            failure_ = Failure::Locked;
            lockFailure_ = design_->lockFailure();
        }
        close();
        return false;
    }
    sourceError_.store(0, std::memory_order_release);
    if (!prepare(audioPath, designPath, bits)) {
        close();
        return false;
    }
    failure_ = Failure::None;
    if (!outputPath || !*outputPath) {
        // Without its update thread a player would read the design file on
        // the thread that fills the device's blocks: it does not play.
        failure_ = Failure::Thread;
        if (!design_->openRealTime()) {
            close();
            return false;
        }
        // From now on only the disk thread reads and seeks the input.
        if (!reader_.start(input_.get(), inputBuffer_->channels(), blockLength_, inputFrames_,
                           input_->samplingRate())) {
            close();
            return false;
        }
        failure_ = Failure::None;
        // The first seconds are in hand before the first block is asked for.
        reader_.waitForRing(CueWaitMs);
        return true;
    }
    if (!openOutput(outputPath, format)) {
        close();
        return false;
    }
    return true;
}

bool QMsWaveStreamProcessor::prepare(const char* audioPath, const char* designPath, int bits)
{
    const QMaAnalysisFramework* framework = design_->analysisFramework();
    if (!framework || !audioPath)
        return false;
    const int channels = framework->numberOfChannelSpectra();
    const int outputChannels = channels == 1 ? 2 : channels;
    const int block = framework->samplesPerTimeStep();
    if (channels < 1 || block < 1 || block > MaximumBlockLength)
        return false;
    failure_ = Failure::Audio;
    if (!input_->openForReading(audioPath)) {
        sourceError_.store(errno, std::memory_order_release);
        return false;
    }
    failure_ = Failure::Format;
    if (input_->channels() != channels || !(std::fabs(input_->samplingRate() - framework->samplingFrequency()) < 1.0))
        return false;
    const int64_t frames = input_->samples();
    if (frames < 0 || frames / block > std::numeric_limits<int32_t>::max() - 1)
        return false;
    // A design made for another (shorter) file would leave the rest of the
    // audio unequalised and stop the player's clock at its end.
    failure_ = Failure::Length;
    if (!designCovers(frames / block))
        return false;
    failure_ = Failure::Setup;
    if (!processor_->initialise(design_, block, bits) || !inputBuffer_->initialise(channels, block) ||
        !outputBuffer_->initialise(outputChannels, block))
        return false;
    inputFormat_ = input_->format();
    inputBuffer_->reset();
    outputBuffer_->reset();
    blockLength_ = block;
    inputFrames_ = frames;
    wholeSteps_ = int(frames / block);
    position_ = 0;
    endStep_ = -1;
    silentBlocks_ = 0;
    seekNeeded_ = false;
    input_->seekAbsolute(0);
    audioPath_ = audioPath;
    designPath_ = designPath ? designPath : "";
    // A switch's paths and a refused switch's lock message go into storage
    // made here: taking or refusing a switch while playing allocates
    // nothing. A lock's message names the lock file and the system's reason.
    designPath_.reserve(PathCapacity);
    pendingDesign_.reserve(PathCapacity);
    postedDesign_.reserve(PathCapacity);
    lockFailure_.reserve(2 * PathCapacity);
    render_ = false;
    return true;
}

string_ext<char> QMsWaveStreamProcessor::sourceEndedMessage() const
{
    return OsiSourceReadFailureText(sourceError(), audioPath_.c_str());
}

string_ext<char> QMsWaveStreamProcessor::designDamagedMessage(const char* designPath, bool keptChanging,
                                                              const string_ext<char>& lockFailure)
{
    string_ext<char> text;
    if (!lockFailure.empty()) {
        text.sprintf("The design file \"%s\" could not be read: ", designPath ? designPath : "");
        text += lockFailure;
        return text;
    }
    text.sprintf(keptChanging ? "The design file \"%s\" kept changing while it was read"
                              : "The design file \"%s\" could not be read whole",
                 designPath ? designPath : "");
    return text;
}

string_ext<char> QMsWaveStreamProcessor::blockFailureMessage() const
{
    string_ext<char> text;
    switch (failure_) {
    case Failure::SourceEnded:
        return sourceEndedMessage();
    case Failure::Damaged:
        return designDamagedMessage(designPath_.c_str(), designKeptChanging(), designLockFailure());
    case Failure::Process:
        text.sprintf("The audio of \"%s\" could not be processed through the design file \"%s\"",
                     audioPath_.c_str(), designPath_.c_str());
        return text;
    default:
        return text;
    }
}

bool QMsWaveStreamProcessor::designDamaged() const
{
    return design_ && design_->damaged();
}

bool QMsWaveStreamProcessor::designKeptChanging() const
{
    return design_ && design_->keptChanging();
}

string_ext<char> QMsWaveStreamProcessor::designLockFailure() const
{
    return design_ ? design_->readLockFailure() : string_ext<char>();
}

bool QMsWaveStreamProcessor::designCovers(int64_t wholeSteps) const
{
    // The filters take a design up to this fraction longer than the
    // analysis; the same margin is allowed the other way.
    const int64_t steps = design_->NumberOfTimeSteps;
    return wholeSteps <= steps + int64_t(std::ceil(double(steps) * QMaSubAnalysis::MaximumExtentChange));
}

bool QMsWaveStreamProcessor::openOutput(const char* outputPath, int format)
{
    SF_INFO description = input_->streamInfo();
    // "Air" makes a mono input stereo.
    if (description.channels == 1 && design_->airPresent())
        description.channels = 2;
    // A requested format the writer cannot produce with these channels is
    // refused: writing another format under the name asked for would pass
    // for success.
    failure_ = Failure::Output;
    if (format >= 0 && !output_->updateFormat(description, format)) {
        noteChannelLimit(description, format);
        return false;
    }
    // The output has exactly the input's length: a type whose size fields
    // cannot describe it is refused before the file is made.
    if (!QMsOutputFits(description, inputFrames_, &outputFailure_)) {
        failure_ = Failure::TooLong;
        return false;
    }
    errno = 0;
    render_ = output_->openForWriting(outputPath, description);
    if (!render_)
        noteOutputError();
    latencyToSkip_ = processor_->delayLength();
    shortReads_ = 0;
    framesWritten_ = 0;
    if (render_)
        prepareRuns();
    return render_;
}

void QMsWaveStreamProcessor::noteChannelLimit(SF_INFO description, int format)
{
    // A type refused for these channels that takes fewer (Amiga IFF/8SVX
    // holds one) is refused for the channel count: the message says so and
    // what holds them.
    const int channels = description.channels;
    int holds = channels - 1;
    for (; holds >= 1; --holds) {
        description.channels = holds;
        if (output_->updateFormat(description, format))
            break;
    }
    if (holds < 1)
        return;
    string_ext<char> most;
    if (holds == 1)
        most = "only one channel";
    else
        most.sprintf("at most %d channels", holds);
    // A mono source whose design has air renders in stereo.
    const char* why = input_->channels() < channels ? " (the air of its design makes the mono source stereo)" : "";
    // FLAC holds at most 8 channels, Wave and AIFF many more.
    const char* types = channels <= 8 ? "Wave, AIFF or FLAC" : "Wave or AIFF";
    outputFailure_.sprintf("Can't write the destination in this format: it holds %s, and this recording has %d%s. "
                           "Choose a type that holds %d channels, such as %s.",
                           most.c_str(), channels, why, channels, types);
}

void QMsWaveStreamProcessor::prepareRuns()
{
    runBlocks_ = 0;
    run_.clear();
    runNext_ = 0;
    blocksRendered_ = 0;
    const int blocks = RunFrames / blockLength_;
    if (blocks < 2 || blocks * blockLength_ != RunFrames || !processor_->enableRuns(RunFrames))
        return;
    const auto buffer = [&](int channels) {
        auto b = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, BufferVersion);
        if (b && !b->initialise(channels, RunFrames))
            b.reset();
        if (b)
            b->reset();
        return b;
    };
    runInput_ = buffer(inputBuffer_->channels());
    runOutput_ = buffer(outputBuffer_->channels());
    if (!runInput_ || !runOutput_)
        return;
    // Block by block, the render goes on until the file's frames and the
    // chain's latency are written, and then reads one block more, which
    // ends it; runs stop at that block, so that none reads the design
    // further than blocks do.
    const int64_t frames = inputFrames_ + processor_->delayLength();
    blocksToRender_ = inputFrames_ > 0 ? (frames + blockLength_ - 1) / blockLength_ + 1 : 1;
    run_.reserve(std::size_t(blocks));
    runSteps_.reserve(std::size_t(blocks));
    runBlocks_ = blocks;
}

void QMsWaveStreamProcessor::readRun()
{
    const int blocks = int(std::clamp<int64_t>(blocksToRender_ - blocksRendered_, 1, runBlocks_));
    const int frames = blocks * blockLength_;
    const int64_t start = input_->tell();
    const int64_t announced = std::clamp<int64_t>(inputFrames_ - start, 0, frames);
    int32_t bufferFrame = 0;
    const int n = std::max(0, int(input_->read(runInput_.get(), bufferFrame, frames)));
    runError_ = n < announced ? errno : 0;
    QMsClearFrames(runInput_.get(), n);
    run_.clear();
    runSteps_.clear();
    int64_t tell = start;
    for (int i = 0; i < blocks; ++i) {
        // As the block's own read would have gone: its frames, whether they
        // fell short of the file's announced end, and the step after it.
        RunBlock block;
        block.frames = std::clamp(n - i * blockLength_, 0, blockLength_);
        block.ended = block.frames < std::clamp<int64_t>(inputFrames_ - tell, 0, blockLength_);
        tell += block.frames;
        if (block.frames < blockLength_)
            ++shortReads_;
        block.position = int(tell / blockLength_);
        run_.push_back(block);
        runSteps_.push_back(shortReads_ + block.position);
    }
    runResult_ = processor_->processRun(runSteps_.data(), blocks, runOutput_.get(), runInput_.get());
    blocksRendered_ += blocks;
    runNext_ = 0;
}

bool QMsWaveStreamProcessor::takeRunBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead, bool& ended)
{
    if (runNext_ >= run_.size())
        readRun();
    const std::size_t index = runNext_++;
    const RunBlock& block = run_[index];
    ended = block.ended;
    if (ended)
        sourceError_.store(runError_, std::memory_order_release);
    // The block into the caller's buffer, as processing it there would
    // have left it.
    const int channels = std::min(out->channels(), runOutput_->channels());
    const int64_t from = int64_t(index) * blockLength_;
    const int64_t stride = out->alignment();
    if (out->channels() == runOutput_->channels() && stride == runOutput_->alignment()) {
        // The same layout: the block's frames, gaps and all, are one span.
        const double* x = runOutput_->readBuffer(0) + from * stride;
        std::copy(x, x + blockLength_ * stride, out->writeBuffer(0));
    } else {
        for (int c = 0; c < channels; ++c) {
            const double* x = runOutput_->readBuffer(c) + from * runOutput_->alignment();
            double* y = out->writeBuffer(c);
            const int64_t xStride = runOutput_->alignment();
            for (int i = 0; i < blockLength_; ++i)
                y[i * stride] = x[i * xStride];
        }
    }
    position_ = block.position;
    more = block.frames == blockLength_ && !ended && (position_ <= endStep_ || endStep_ < 0);
    if (ended)
        failure_ = Failure::SourceEnded;
    if (framesRead)
        *framesRead = block.frames;
    return runResult_;
}

bool QMsWaveStreamProcessor::close()
{
    if (!open_)
        return false;
    // The disk thread ends before the input it reads closes and the design
    // whose switch it may prepare goes.
    reader_.stop();
    switchPosted_ = false;
    prepared_.forget();
    if (design_) {
        // The update thread loads responses into the processor's stages: it
        // ends before they go.
        design_->closeRealTime();
        design_->removeReference();
        design_ = nullptr;
    }
    input_->close();
    bool closed = true;
    if (output_->isOpen()) {
        errno = 0;
        closed = output_->close();
        if (!closed)
            noteOutputError();
    }
    processor_->release();
    open_ = false;
    render_ = false;
    pendingDesign_.clear();
    switchRefused_ = false;
    return closed;
}

void QMsWaveStreamProcessor::seekTo(int step)
{
    input_->seekAbsolute(int64_t(step) * blockLength_);
}

void QMsWaveStreamProcessor::cue(int step, int endStep)
{
    if (!open_)
        return;
    position_ = step;
    endStep_ = endStep > step && endStep >= 1 ? endStep : -1;
    loopStart_ = std::max(step, 0);
    // A render sent elsewhere goes on block by block from there.
    runBlocks_ = 0;
    if (blockFailed())
        failure_ = Failure::None;
    if (reader_.isRunning()) {
        // The disk thread follows the loop, so that the block after its end
        // is read ahead too: going back to the loop's start finds it in the
        // ring. A cue to another place plays silence until its first block
        // is read (a player waits for it before playback starts).
        reader_.loop(endStep_, loopStart_);
        reader_.seek(step);
    } else {
        seekNeeded_ = true;
        if (step >= 0 && step <= wholeSteps_) {
            seekNeeded_ = false;
            seekTo(step);
        }
    }
    // A playing stream asks for the new position's responses at once, so
    // that the update thread has read them by the next block.
    if (!render_)
        syncFilter(step, false);
}

void QMsWaveStreamProcessor::endTimeStep(int step)
{
    if (!open_ || step == endStep_)
        return;
    endStep_ = step;
    if (!reader_.isRunning())
        return;
    // The blocks read ahead along the old loop that the new one plays too
    // stay; reading goes on after them.
    reader_.follow(endStep_, loopStart_, position_);
}

bool QMsWaveStreamProcessor::waitForReadAhead(int timeoutMs)
{
    if (!open_ || !reader_.isRunning())
        return true;
    return reader_.waitFor(std::max(position_, 0), timeoutMs) && reader_.waitForRing(timeoutMs);
}

bool QMsWaveStreamProcessor::openFilter(const char* designPath)
{
    if (!design_ || !designPath || !*designPath)
        return false;
    // No file has a longer path; a shorter one fits the storage made at the
    // open, so nothing is allocated here.
    if (std::strlen(designPath) >= PathCapacity) {
        failure_ = Failure::Design;
        return false;
    }
    // A newer switch replaces one that still waits.
    pendingDesign_.assign(designPath);
    pendingSince_ = std::chrono::steady_clock::now();
    switchRefused_ = false;
    ++switchTicket_;
    if (!reader_.isRunning()) {
        // Rendering: the header is read here, at once.
        const SwitchResult result = settleSwitch(design_->trySwitch(pendingDesign_.c_str()));
        return result != SwitchResult::Refused;
    }
    // A player's disk thread reads the new header and the fill of a block
    // takes it ready (retrySwitch); one it still reads for an older switch
    // is dropped.
    if (switchPosted_)
        reader_.cancelChore();
    postSwitch();
    return true;
}

void QMsWaveStreamProcessor::postSwitch()
{
    if (switchPosted_ || !reader_.isRunning())
        return;
    postedDesign_.assign(pendingDesign_);
    prepared_.restart();
    giveUpAt_ = pendingSince_ + switchLockWait_;
    preparedTicket_ = switchTicket_;
    switchPosted_ = reader_.post(&QMsWaveStreamProcessor::prepareSwitch, this);
}

bool QMsWaveStreamProcessor::prepareSwitch(void* stream)
{
    // Disk thread: the stream takes no switch while this runs.
    auto* self = static_cast<QMsWaveStreamProcessor*>(stream);
    // The copy that may allocate is made here, off the thread that fills
    // the blocks.
    self->prepared_.path.assign(self->postedDesign_);
    self->design_->prepareSwitch(self->prepared_);
    // A file being copied over is looked at again until it stood still (or
    // kept changing), as an open waits for it.
    if (self->prepared_.result == QMsProcessDesign::ReadResult::Unsettled)
        return false;
    // A lock that a living holder keeps is tried again, until a read would
    // have given up waiting for it; then the switch is refused with the
    // lock's message, made here since making it allocates.
    if (self->prepared_.result != QMsProcessDesign::ReadResult::Busy)
        return true;
    if (std::chrono::steady_clock::now() < self->giveUpAt_)
        return false;
    self->prepared_.lockFailure = OsiFileLock::stillHeldText(self->prepared_.path.c_str());
    return true;
}

QMsWaveStreamProcessor::SwitchResult QMsWaveStreamProcessor::settleSwitch(QMsProcessDesign::ReadResult result)
{
    if (result == QMsProcessDesign::ReadResult::Busy && !lockWaitOver())
        return SwitchResult::Pending;
    if (result == QMsProcessDesign::ReadResult::Read) {
        // Both hold PathCapacity bytes: the copy allocates nothing.
        designPath_.assign(pendingDesign_);
        pendingDesign_.clear();
        // The new file's responses load even while the position stands still.
        processor_->changed = true;
        return SwitchResult::Switched;
    }
    if (result == QMsProcessDesign::ReadResult::Busy) {
        refuseLocked();
        return SwitchResult::Refused;
    }
    pendingDesign_.clear();
    failure_ = result == QMsProcessDesign::ReadResult::Mismatch ? Failure::Mismatch : Failure::Design;
    // A lock that can never be had ends the switch with the lock's message.
    if (result == QMsProcessDesign::ReadResult::Failed && !design_->lockFailure().empty()) {
        failure_ = Failure::Locked;
        // Within the storage made at the open (a message longer than any
        // lock's would be cut, never allocated for).
        const string_ext<char>& message = design_->lockFailure();
        lockFailure_.assign(message.data(), std::min(message.size(), lockFailure_.capacity()));
    }
    return SwitchResult::Refused;
}

void QMsWaveStreamProcessor::refuseLocked()
{
    failure_ = Failure::Locked;
    // Rendering (no disk thread) the message is made here; a player's disk
    // thread made it with the header it could not read.
    if (!reader_.isRunning() && design_->lockFailure().empty())
        lockFailure_ = OsiFileLock::stillHeldText(pendingDesign_.c_str());
    else
        lockFailure_.assign(design_->lockFailure().data(),
                            std::min(design_->lockFailure().size(), lockFailure_.capacity()));
    pendingDesign_.clear();
}

void QMsWaveStreamProcessor::retrySwitch()
{
    if (!open_ || !switchPending())
        return;
    SwitchResult result = SwitchResult::Pending;
    if (!reader_.isRunning()) {
        // Without a disk thread (rendering) every call tries.
        result = settleSwitch(design_->trySwitch(pendingDesign_.c_str()));
    } else if (switchPosted_) {
        if (!reader_.choreIdle())
            return;
        if (preparedTicket_ != switchTicket_) {
            // Read for a switch that a newer one replaced.
            switchPosted_ = false;
            postSwitch();
            return;
        }
        // A header the update thread keeps from being taken (it reads the
        // design's file) stays ready for the next block.
        const QMsProcessDesign::ReadResult taken = design_->takeSwitch(prepared_);
        if (taken == QMsProcessDesign::ReadResult::Busy && prepared_.result == QMsProcessDesign::ReadResult::Read)
            return;
        switchPosted_ = false;
        result = settleSwitch(taken);
    } else {
        postSwitch();
    }
    if (result == SwitchResult::Refused)
        switchRefused_ = true;
}

std::chrono::milliseconds QMsWaveStreamProcessor::lockWait()
{
    // A lock that stays held is given up after as long as a read waits.
    return std::chrono::milliseconds(int64_t(QMsProcessDesign::LockSleepMs) * QMsProcessDesign::LockTries);
}

bool QMsWaveStreamProcessor::lockWaitOver() const
{
    return std::chrono::steady_clock::now() - pendingSince_ >= switchLockWait_;
}

bool QMsWaveStreamProcessor::takeRefusedSwitch()
{
    const bool refused = switchRefused_;
    switchRefused_ = false;
    return refused;
}

void QMsWaveStreamProcessor::syncFilter(int step, bool wait)
{
    if (!processor_ || !design_ || !processor_->stages())
        return;
    if (step < 0)
        step = 0;
    else if (step > wholeSteps_)
        step = wholeSteps_ - 1;
    processor_->syncFilter(step, wait);
}

bool QMsWaveStreamProcessor::fillBuffer(MdlInterleavedBuffer* out, bool& more, int* framesRead)
{
    more = false;
    if (!open_)
        return false;
    // A buffer with fewer channels than the output (a player's two-channel
    // ring buffer for a 5.1 file) receives the output's first channels: the
    // block is made whole, as a render writes it, in the own buffer.
    MdlInterleavedBuffer* own = outputBuffer_.get();
    if (!out || out == own || out->channels() >= own->channels())
        return produceBlock(out ? out : own, more, framesRead);
    const bool result = produceBlock(own, more, framesRead);
    QMsCopyFrames(own, out);
    return result;
}

bool QMsWaveStreamProcessor::produceBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead)
{
    if (!render_ && (position_ < 0 || position_ >= playedBlocks())) {
        if (framesRead)
            *framesRead = 0;
        return flushBlock(out);
    }
    bool ended = false;
    const bool processed = readBlock(out, more, framesRead, ended);
    // A source cut short ends the stream as a failure, never as silence.
    if (ended)
        return false;
    // Neither a render nor a player goes on with blocks that a damaged
    // design left unfiltered, or filtered with another segment's responses.
    if (design_->damaged()) {
        failure_ = Failure::Damaged;
        return false;
    }
    if (!processed && !render_)
        failure_ = Failure::Process;
    if (!render_ || framesWritten_ >= inputFrames_)
        return processed;
    return writeBlock(out, more) && processed;
}

bool QMsWaveStreamProcessor::flushBlock(MdlInterleavedBuffer* out)
{
    ++silentBlocks_;
    const int step = position_ < 0 ? 0 : wholeSteps_ - 1;
    out->reset();
    inputBuffer_->reset();
    bool result = false;
    if (silentBlocks_ <= FlushBlocks) {
        result = processor_->process(step, out, 0, inputBuffer_.get(), 0);
        if (!result && !render_)
            failure_ = Failure::Process;
    }
    ++position_;
    return result;
}

int QMsWaveStreamProcessor::playedBlocks() const
{
    const int64_t frames = inputFrames_ + processor_->delayLength();
    return int(std::min<int64_t>((frames + blockLength_ - 1) / blockLength_, std::numeric_limits<int>::max()));
}

bool QMsWaveStreamProcessor::readBlock(MdlInterleavedBuffer* out, bool& more, int* framesRead, bool& ended)
{
    silentBlocks_ = 0;
    const int block = position_;
    // Frames of the file in this block: the player reads nothing past its
    // end, where a seek would fail and leave the input elsewhere.
    const int64_t inFile = std::clamp<int64_t>(inputFrames_ - int64_t(block) * blockLength_, 0, blockLength_);
    int n = 0;
    if (render_ && runBlocks_ > 0 && !seekNeeded_)
        return takeRunBlock(out, more, framesRead, ended);
    if (render_) {
        if (seekNeeded_) {
            seekNeeded_ = false;
            seekTo(position_);
        }
        const int64_t announced = std::clamp<int64_t>(inputFrames_ - input_->tell(), 0, blockLength_);
        int32_t bufferFrame = 0;
        n = std::max(0, int(input_->read(inputBuffer_.get(), bufferFrame, blockLength_)));
        ended = n < announced;
        if (ended)
            sourceError_.store(errno, std::memory_order_release);
    } else if (inFile > 0) {
        if (!takeBlock(block, n)) {
            // Not read yet (the disk thread is behind or has just been sent
            // elsewhere): a silent block, and this block again next time.
            out->reset();
            more = position_ <= endStep_ || endStep_ < 0;
            if (framesRead)
                *framesRead = 0;
            return true;
        }
        ended = n < inFile;
        if (ended)
            sourceError_.store(reader_.takenError(), std::memory_order_release);
    }
    if (n < blockLength_) {
        QMsClearFrames(inputBuffer_.get(), n);
        if (render_)
            ++shortReads_;
    }
    if (render_) {
        position_ = int(input_->tell() / blockLength_);
        more = n == blockLength_;
    } else {
        // At the file's end the player goes on block by block, the rest of
        // each block silent, until the file's last frame has left the chain;
        // a block that the file should have filled and did not ends it.
        position_ = block + 1;
        more = n == inFile && position_ < playedBlocks();
    }
    more = more && !ended && (position_ <= endStep_ || endStep_ < 0);
    if (ended)
        failure_ = Failure::SourceEnded;
    // The step after the block just read: the envelopes are positioned so
    // that they match this block.
    const int step = shortReads_ + position_;
    // A patient player also waits for the update thread to have the step's
    // responses, instead of filtering the block with those in hand.
    if (patient_ && !render_)
        processor_->syncFilter(step, true);
    const bool result = processor_->process(step, out, 0, inputBuffer_.get(), 0);
    if (framesRead)
        *framesRead = n;
    return result;
}

bool QMsWaveStreamProcessor::takeBlock(int block, int& frames)
{
    frames = reader_.take(block, inputBuffer_.get());
    if (frames == QMsReadAhead::NotRead && patient_ && reader_.waitFor(block, PatientWaitMs))
        frames = reader_.take(block, inputBuffer_.get());
    return frames != QMsReadAhead::NotRead;
}

bool QMsWaveStreamProcessor::writeBlock(const MdlInterleavedBuffer* out, bool& more)
{
    more = true;
    const int remaining = int(std::min<int64_t>(inputFrames_ - framesWritten_, blockLength_));
    if (latencyToSkip_ > blockLength_) {
        latencyToSkip_ -= blockLength_;
        return true;
    }
    int32_t from = 0;
    int frames = remaining;
    if (latencyToSkip_ > 0) {
        from = latencyToSkip_;
        frames = std::min(remaining, blockLength_ - latencyToSkip_);
        latencyToSkip_ = 0;
    }
    if (frames < 1)
        return true;
    errno = 0;
    const int written = output_->write(out, from, frames);
    framesWritten_ += std::max(0, written);
    if (written != frames)
        noteOutputError();
    return written == frames;
}

void QMsWaveStreamProcessor::noteOutputError()
{
    // The sound-file library writes through the system's calls, which leave
    // their error in errno; only errors of the medium are named, since a
    // refused format sets none of them.
    if (outputError_ == 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG ||
                              errno == EROFS || errno == EACCES || errno == EPERM))
        outputError_ = errno;
}

void QMsWaveStreamProcessor::reset()
{
    if (processor_)
        processor_->reset();
}

void QMsWaveStreamProcessor::queryState(double* volume, double* gain, bool* equaliser, bool* roomEQ, bool* air,
                                        bool* compressor, QMsProcessorSolo* solo) const
{
    if (!open_ || !processor_)
        return;
    if (volume)
        *volume = processor_->volumeDb();
    if (gain)
        *gain = processor_->gainDb();
    if (equaliser)
        *equaliser = processor_->equaliser;
    if (roomEQ)
        *roomEQ = processor_->roomEQ;
    if (air)
        *air = processor_->air;
    if (compressor)
        *compressor = processor_->compressor;
    if (solo)
        *solo = processor_->solo;
}

void QMsWaveStreamProcessor::status(int latencySteps, int& position, double& level, double* inputPeak,
                                    double* inputMean, double* outputPeak, double* outputMean) const
{
    if (!open_)
        return;
    position = std::max(0, position_ - latencySteps);
    level = processor_ ? processor_->level : 1.0;
    if (!processor_)
        return;
    if (inputPeak)
        *inputPeak = processor_->inputPeakSquare[0];
    if (inputMean)
        *inputMean = processor_->inputMeanSquare[0];
    if (outputPeak)
        *outputPeak = processor_->outputPeakSquare[0];
    if (outputMean)
        *outputMean = processor_->outputMeanSquare[0];
}
