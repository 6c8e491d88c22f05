#include "qmadocument.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "cofile.h"
#include "coheld.h"
#include "copath.h"
#include "mdlsnd.h"
#include "qmafilterdoc.h"
#include "qmaframework.h"
#include "qmapass2.h"
#include "qmarealisation.h"
#include "qmasubanalysis.h"
#include "qmsmodule.h"

namespace {

// The sound stream's class version that the analysis reads through.
constexpr int32_t SndStreamVersion = 2;
// Largest number of frames per time step the analysis accepts; far above
// any time step in use and within the pass's 32-bit ring arithmetic.
constexpr int32_t MaximumTimeStepFrames = 1 << 30;

MdlSndStream* openSoundStream(const char* path)
{
    auto* stream =
        static_cast<MdlSndStream*>(Module->create(MdlSndStreamClassId, SndStreamVersion));
    if (stream && !stream->openForReading(path)) {
        // The caller learns why from errno (0: not a sound file).
        const int error = errno;
        OsiReleaseCounted(stream);
        errno = error;
    }
    return stream;
}

// The smallest power of two above half a time step (timeStep seconds at
// samplingFrequency Hz), in frames; 0 when it is not a usable size.
int32_t timeStepFrames(double timeStep, double samplingFrequency)
{
    const double half = timeStep * samplingFrequency * 0.5;
    if (!std::isfinite(half) || half >= double(MaximumTimeStepFrames))
        return 0;
    int32_t n = half > 0.0 ? int32_t(half) : 0;
    int32_t frames = 1;
    for (; n > 0; n /= 2)
        frames *= 2;
    return frames;
}

struct ChannelLayout {
    int spectra;
    int defaultIndex;
    const char* text;
};

const ChannelLayout* layoutFor(int channels)
{
    static const ChannelLayout mono{1, 0, "mid#c"};
    static const ChannelLayout stereo{4, 2, "left#c,right#c,mid#m#left#right,side#s#left#right"};
    static const ChannelLayout surround{
        10, 2,
        "left#c,right#c,mid#m#left#right,side#s#left#right,rear left#c,rear right#c,"
        "rear mid#m#rear left#rear right,rear side#s#rear left#rear right,centre#c,sub#c"};
    switch (channels) {
    case 1:
        return &mono;
    case 2:
        return &stereo;
    case 6:
        return &surround;
    default:
        return nullptr;
    }
}

bool isDirectory(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

std::string blanks(int indent)
{
    return std::string(std::size_t(std::max(indent, 0)), ' ');
}

} // namespace

std::function<void(const char* analysis)> QMaAnalysisFile::BeforeStamp;

QMaAnalysisFile::QMaAnalysisFile() = default;

QMaAnalysisFile::QMaAnalysisFile(const QMaAnalysisFile& other)
    : OsiReferenceCount(other),
      NullFilterFileName(other.NullFilterFileName),
      FilterFileName(other.FilterFileName),
      AnalysisFileName(other.AnalysisFileName),
      SourceFileName(other.SourceFileName),
      WorkingFolder(other.WorkingFolder),
      LastModifiedTime(other.LastModifiedTime)
{
    if (other.framework_)
        framework_ = new QMaAnalysisFramework(*other.framework_);
    if (other.firstPass_)
        firstPass_ = new QMaSpectrumByTimeStep(*other.firstPass_, this);
    if (other.secondPass_)
        secondPass_ = new QMaTimeStepBySpectrum(*other.secondPass_, this);
    if (other.tree_)
        tree_ = new QMaSubAnalysis(*other.tree_, this);
}

QMaAnalysisFile::~QMaAnalysisFile()
{
    // Whatever close releases may look back at this document; the count is
    // raised so that nothing can drop it to zero a second time meanwhile.
    addReference();
    if (analysing_ && !done_)
        discardAnalysisFile();
    close();
    releaseReference();
    OsiReleaseCounted(stream_);
}

bool QMaAnalysisFile::close()
{
    OsiReleaseCounted(framework_);
    OsiReleaseCounted(realisationFile_);
    releaseAnalysis();
    OsiReleaseCounted(tree_);
    opened_ = false;
    NullFilterFileName.clear();
    FilterFileName.clear();
    AnalysisFileName.clear();
    SourceFileName.clear();
    WorkingFolder.clear();
    return true;
}

void QMaAnalysisFile::releaseAnalysis()
{
    OsiReleaseCounted(firstPass_);
    OsiReleaseCounted(secondPass_);
}

bool QMaAnalysisFile::testOpen(const char* path) const
{
    if (!path)
        return false;
    MdlSndStream* stream = openSoundStream(path);
    if (!stream)
        return false;
    stream->close();
    OsiReleaseCounted(stream);
    return true;
}

void QMaAnalysisFile::analysisFramework(QMaAnalysisFramework* framework)
{
    if (!framework || framework == framework_)
        return;
    framework->addReference();
    OsiReleaseCounted(framework_);
    framework_ = framework;
}

bool QMaAnalysisFile::createAnalysis(int channels, double samplingFrequency, int frameOrder,
                                     int timeStepFrames, double baseFrequency, int bandsPerOctave)
{
    const ChannelLayout* layout = layoutFor(channels);
    if (!layout)
        return false;
    OsiReleaseCounted(framework_);
    releaseAnalysis();
    framework_ = new QMaAnalysisFramework(layout->spectra, layout->defaultIndex, layout->text,
                                          samplingFrequency, frameOrder, timeStepFrames,
                                          baseFrequency, bandsPerOctave);
    firstPass_ = new QMaSpectrumByTimeStep(framework_, this);
    secondPass_ = new QMaTimeStepBySpectrum(framework_, this);
    return true;
}

// ---- analysis ----

bool QMaAnalysisFile::beginAnalysis(const char* path, int frameOrder, double timeStep,
                                    double baseFrequency, int bandsPerOctave, bool& done,
                                    bool start, const char* folder)
{
    const auto workingFolderOf = [folder](const char* source) -> string_ext<char> {
        if (folder && *folder)
            return folder;
        return QMaConstructFileName(source, QMaFileNameType::WorkingFolder, SourceFile).c_str();
    };
    done = false;
    done_ = false;
    failed_ = false;
    stored_ = false;
    failureText_.clear();
    sourceRefused_ = false;
    state_ = BeginFirstPass;
    // A run that was never ended leaves nothing behind.
    if (analysing_)
        discardAnalysisFile();
    analysisLock_.unlock();
    analysing_ = false;
    madeFolder_ = false;
    if (!path)
        return false;

    OsiReleaseCounted(stream_);
    // Until the source has passed its checks, a failure is the source's.
    sourceRefused_ = true;
    // Taken before the first read: a source that changes while it is read
    // leaves a stamp that no longer holds, and is analysed again.
    sourceStamp_.takeSource(path);
    errno = 0;
    stream_ = openSoundStream(path);
    if (!stream_) {
        if (errno != 0)
            failureText_ = OsiReadFailureText(errno, path);
        else
            failureText_.sprintf("\"%s\" cannot be read as sound: it is not a sound file.", path);
        return false;
    }
    const double samplingFrequency = stream_->samplingRate();
    const int channels = stream_->channels();
    const int32_t frames = timeStepFrames(timeStep, samplingFrequency);
    // A sound file without a frame has nothing to analyse: it is refused
    // before anything is made for it.
    if (stream_->samples() < 1) {
        failureText_.sprintf("\"%s\" cannot be read as sound: it holds no frame.", path);
        return false;
    }
    if (!layoutFor(channels)) {
        failureText_.sprintf("\"%s\" cannot be analysed: it has %d channels, and the analysis takes 1, 2 or 6.",
                             path, channels);
        return false;
    }
    if (frames < 1) {
        failureText_.sprintf("\"%s\" cannot be analysed: its sampling rate of %d Hz is not one the analysis takes.",
                             path, int(samplingFrequency));
        return false;
    }
    sourceRefused_ = false;
    SourceFileName = path;

    OsiReleaseCounted(framework_);
    releaseAnalysis();
    WorkingFolder = workingFolderOf(path);
    const string_ext<char> analysisName =
        QMaConstructFileName(path, AnalysisFile, SourceFile, WorkingFolder.c_str()).c_str();
    bool madeFolder = false;
    // Why the working folder could not be made, told if nothing can be
    // written in it.
    int folderError = 0;
    const bool free = holdAnalysis(analysisName.c_str(), start, madeFolder, folderError);
    // A working folder made here for an analysis that cannot start goes
    // again (it is empty then).
    const auto notStarted = [this, madeFolder]() {
        analysisLock_.unlock();
        if (madeFolder)
            ::rmdir(WorkingFolder.c_str());
        return false;
    };
    if (!free && start) {
        failureText_ = analysisLock_.failure();
        return notStarted();
    }
    createAnalysis(channels, samplingFrequency, frameOrder, frames, baseFrequency, bandsPerOctave);

    if (openAnalysisFileFor(path, analysisName.c_str(), frameOrder, baseFrequency, bandsPerOctave)) {
        analysisLock_.unlock();
        done = done_ = true;
        return false;
    }
    // A kept analysis or stamp that could not be read may be whole: nothing
    // is deleted or made for it, and the open fails naming it.
    if (!readFailure_.empty()) {
        failureText_ = readFailure_;
        return notStarted();
    }
    // A look while another run is under way deletes nothing.
    if (!free)
        return notStarted();
    stampFormerDesigns(path, WorkingFolder.c_str(), analysisName.c_str());
    deleteIntermediateFiles(path, WorkingFolder.c_str());
    if (!start) {
        analysisLock_.unlock();
        return false;
    }

    // The failed read may have left the framework and passes of an outdated
    // file; the analysis starts from fresh ones for this source.
    SourceFileName = path;
    WorkingFolder = workingFolderOf(path);
    createAnalysis(channels, samplingFrequency, frameOrder, frames, baseFrequency, bandsPerOctave);
    analysisFile_.classNameAndVersion(ClassName, ClassVersion);
    passFileReader_.classNameAndVersion(QMaSpectrumByTimeStep::SpectrumByTimeStepTmpFileName,
                                        QMaSpectrumByTimeStep::SpectrumByTimeStepTmpVersion);
    if (!analysisReplacement_.open(analysisFile_, analysisName.c_str())) {
        failureText_ = folderError != 0 ? OsiWriteFailureText(folderError, analysisName.c_str())
                                         : analysisReplacement_.failureText();
        return notStarted();
    }
    if (!beginWrite(analysisFile_, headerPosition_)) {
        failureText_ = OsiWriteFailureText(analysisFile_.stream().writeError(), analysisName.c_str());
        analysisReplacement_.discard(analysisFile_);
        return notStarted();
    }
    analysing_ = true;
    madeFolder_ = madeFolder;
    return true;
}

bool QMaAnalysisFile::holdAnalysis(const char* analysis, bool wait, bool& madeFolder, int& folderError)
{
    // The lock is taken before the analysis is looked at: a run that waited
    // for another finds what that one stored, and nothing is deleted under
    // a run that writes. A run that stored nothing removes the working
    // folder it made (empty then), also while another waits for it: that
    // one makes the folder again.
    // The analysis's stamp is written under its lock too: a run that takes
    // a killed one's place removes what that one left half written of
    // either, whatever its age.
    analysisLock_.guardCompanion(QMaSourceStamp::besideMade(analysis).c_str());
    constexpr int FolderRounds = 3;
    for (int round = 0; round < FolderRounds; ++round) {
        const bool there = isDirectory(WorkingFolder.c_str());
        const bool made = !there && ::mkdir(WorkingFolder.c_str(), 0700) == 0;
        folderError = there || made ? 0 : errno;
        madeFolder = madeFolder || made;
        if (wait ? analysisLock_.lockWhenFree(analysis, AnalysisWaitTurnMs) : analysisLock_.tryLock(analysis))
            return true;
        if (analysisLock_.contended())
            return false;
        if (folderError != 0 || analysisLock_.error() != ENOENT)
            break;
    }
    // Where the lock file cannot be made (a folder that takes no new file)
    // the run goes on without it, and the write that follows tells why.
    return true;
}

bool QMaAnalysisFile::moreAnalysis(QMaAnalysisFileStatus& status)
{
    if (!analysing_ || done_ || !firstPass_ || !secondPass_)
        return false;
    switch (state_) {
    case BeginFirstPass:
        if (!firstPass_->beginAnalysis(analysisFile_, stream_, status))
            failed_ = true;
        state_ = FirstPass;
        return true;
    case FirstPass:
        if (!firstPass_->moreAnalysis(analysisFile_, stream_, status)) {
            if (firstPass_->sourceFailed())
                failed_ = true;
            errno = 0;
            firstPass_->endAnalysis(analysisFile_, passFileReader_, stream_);
            // A first pass that stopped short leaves no readable pass file,
            // and the second pass then cannot begin.
            if (!secondPass_->beginAnalysis(analysisFile_, passFileReader_))
                failed_ = true;
            state_ = SecondPass;
        }
        return true;
    case SecondPass:
        if (!secondPass_->moreAnalysis(analysisFile_, passFileReader_, status)) {
            // A pass file that could not be read leaves the block short.
            if (secondPass_->readFailed())
                failed_ = true;
            secondPass_->endAnalysis(analysisFile_, passFileReader_);
            state_ = Finished;
        }
        return true;
    default:
        return false;
    }
}

void QMaAnalysisFile::endAnalysis(QMaAnalysisFileStatus&, bool keep)
{
    if (analysing_ && !done_) {
        const string_ext<char> passFile = OsiFittedPath((analysisFile_.path() + ".tmp").c_str());
        passFileReader_.close(true);
        std::remove(passFile.c_str());
        endWrite(analysisFile_, headerPosition_);
        // A write that failed anywhere (the analysis file or the pass file it
        // was sorted from), or a read of the pass file, leaves an analysis
        // that does not describe the source.
        if (analysisFile_.stream().writeError() != 0 || (firstPass_ && firstPass_->passFileError() != 0) ||
            (secondPass_ && secondPass_->readFailed()))
            failed_ = true;
        // Only an analysis whose passes both ran to their end is stored; a
        // killed or failed run leaves no analysis file that could be taken
        // for a complete one.
        stored_ = analysisReplacement_.commit(analysisFile_, keep && !failed_ && state_ == Finished);
        if (stored_ && BeforeStamp)
            BeforeStamp(analysisReplacement_.target().c_str());
        if (keep && !stored_)
            failureText_ = runFailureText();
        // An analysis is known to be current only by its stamp: one whose
        // stamp could not be kept, or whose own filter could not be made
        // anew where one of an analysis before it stayed, is not stored, and
        // goes.
        if (stored_ && (!replaceEarlierOwnFilter() || !writeStamp())) {
            stored_ = false;
            std::remove(analysisReplacement_.target().c_str());
        }
        if (stream_)
            stream_->close();
        OsiReleaseCounted(stream_);
        // The analysis and its stamp are complete, or gone: a run that
        // waited for this one may look now.
        analysisLock_.unlock();
        // A run that failed or was stopped leaves nothing it made: the
        // working folder it made goes too (rmdir leaves one that holds
        // anything).
        if (!stored_ && madeFolder_)
            ::rmdir(WorkingFolder.c_str());
    }
    madeFolder_ = false;
    analysing_ = false;
    done_ = false;
}

bool QMaAnalysisFile::writeStamp()
{
    const char* target = analysisReplacement_.target().c_str();
    const string_ext<char> stampPath = QMaSourceStamp::besideMade(target);
    QMaSourceStamp stamp = sourceStamp_;
    if (stamp.takeMade(target) && stamp.write(stampPath.c_str()))
        return true;
    failureText_ = stamp.failureText();
    if (failureText_.empty())
        failureText_ = OsiWriteFailureText(errno, stampPath.c_str());
    std::remove(stampPath.c_str());
    return false;
}

bool QMaAnalysisFile::replaceEarlierOwnFilter()
{
    // This run made no own filter: one that stands was made for an analysis
    // before it, and stayed at its start because another hold used it (or
    // was made since by an open of that analysis). Read with this analysis
    // it would be fitted to it in place of a flat one, so it is replaced
    // (whole, by a rename: what uses it keeps what it opened) by the flat
    // filter an open of this analysis makes where none stands. Done before
    // the stamp is written: until then no open takes this analysis for
    // current, and the lock keeps other runs out.
    const char* target = analysisReplacement_.target().c_str();
    const string_ext<char> ownFilter =
        QMaConstructFileName(SourceFileName.c_str(), AnalysisFilterFile, SourceFile, WorkingFolder.c_str()).c_str();
    if (!OsiFileStatus().statusOf(ownFilter.c_str()))
        return true;
    OsiHeld<QMaAnalysisFile> fresh(new QMaAnalysisFile());
    fresh->unstamped_ = true;
    {
        OsiStructuredFile file(ClassName, ClassVersion);
        if (!file.open(target, false) || !fresh->readFor(file, SourceFileName.c_str())) {
            failureText_ = OsiReadFailureText(file.readError() != 0 ? file.readError() : EIO, target);
            return false;
        }
    }
    fresh->WorkingFolder = WorkingFolder;
    fresh->AnalysisFileName = target;
    fresh->flatFilter();
    if (fresh->saveFilter(ownFilter.c_str()))
        return true;
    failureText_ = OsiWriteFailureText(errno != 0 ? errno : EIO, ownFilter.c_str());
    return false;
}

string_ext<char> QMaAnalysisFile::runFailureText() const
{
    // The first cause that stopped the run is the one told: the source,
    // then the analysis file or its temporaries (named by the analysis file,
    // which is what the user knows).
    const char* target = analysisReplacement_.target().c_str();
    if (firstPass_ && firstPass_->sourceFailed())
        return OsiSourceReadFailureText(firstPass_->sourceError(), SourceFileName.c_str());
    if (analysisFile_.stream().writeError() != 0)
        return OsiWriteFailureText(analysisFile_.stream().writeError(), target);
    if (firstPass_ && firstPass_->passFileError() != 0)
        return OsiWriteFailureText(firstPass_->passFileError(), target);
    if (secondPass_ && secondPass_->readFailed())
        return OsiReadFailureText(secondPass_->readError(), target);
    if (analysisReplacement_.error() != 0)
        return analysisReplacement_.failureText("analysis");
    return string_ext<char>();
}

void QMaAnalysisFile::discardAnalysisFile()
{
    const string_ext<char> passFile = OsiFittedPath((analysisFile_.path() + ".tmp").c_str());
    passFileReader_.close();
    std::remove(passFile.c_str());
    analysisReplacement_.discard(analysisFile_);
}

// ---- reading and writing ----

bool QMaAnalysisFile::beginWrite(OsiStructuredFile& file, int64_t& position)
{
    const OsiFileStatus status(SourceFileName.c_str());
    LastModifiedTime = int32_t(status.st_mtime);
    if (!file.beginClass(ClassName, ClassVersion, position))
        return false;
    OsiFileStream& out = file.stream();
    out.write(SourceFileName, true);
    out.write(&LastModifiedTime, OsiFileStream::TimeValue);
    bool ok = true;
    if (framework_)
        ok = framework_->write(file);
    return ok && file.ok();
}

bool QMaAnalysisFile::endWrite(OsiStructuredFile& file, int64_t position) const
{
    return file.endBlock(position) && file.ok();
}

bool QMaAnalysisFile::read(OsiStructuredFile& file)
{
    return readFor(file, nullptr);
}

bool QMaAnalysisFile::readFor(OsiStructuredFile& file, const char* opened)
{
    // A read that failed on the way, wherever it fell, is told as such,
    // naming the file: it is no sign of a damaged or outdated analysis.
    const auto keepReadFailure = [this, &file]() {
        if (file.readError() != 0 && readFailure_.empty())
            readFailure_ = OsiReadFailureText(file.readError(), file.path().c_str());
    };
    int64_t end = 0;
    if (!file.beginClass(ClassName, ClassVersion, end)) {
        file.endBlock(end);
        keepReadFailure();
        return false;
    }
    OsiFileStream& in = file.stream();
    string_ext<char> source;
    int32_t time = 0;
    bool ok = in.read(source) && in.read(&time, OsiFileStream::TimeValue);
    // The stamp kept beside an analysis says exactly what it was made from:
    // an analysis opened for an audio file is current only while its stamp
    // holds for that file, whatever name it stored (a folder renamed with
    // its working folder, and another take put under the old name, leave a
    // stored name that no longer exists; another take, with any time, or an
    // analysis without a stamp is outdated). An analysis opened by itself
    // is judged against the source it names; one whose source no longer
    // exists is read as it is. A stamp, source or analysis whose state
    // cannot be read is no sign of a change: the read fails naming it.
    string_ext<char> failure;
    const bool forAudio = opened && *opened;
    const char* judged = forAudio ? opened : source.c_str();
    // A run that holds the analysis's lock (it looks at what a run it
    // waited for stored) rewrites a proven stamp under that lock, which
    // guards the stamp.
    if (ok && !unstamped_ && (forAudio || QMaSourceStamp::exists(judged, &failure))) {
        const string_ext<char> stampPath = QMaSourceStamp::besideMade(file.path().c_str());
        ok = QMaSourceStamp::current(stampPath.c_str(), judged, file.path().c_str(), &failure, &analysisLock_);
    }
    if (!failure.empty()) {
        readFailure_ = failure;
        ok = false;
    }
    if (ok) {
        if (!framework_)
            framework_ = new QMaAnalysisFramework();
        ok = framework_->read(file);
    }
    if (ok) {
        // Passes made for another layout would measure their records wrongly:
        // both are made afresh for the framework just read.
        releaseAnalysis();
        firstPass_ = new QMaSpectrumByTimeStep(framework_, this);
        secondPass_ = new QMaTimeStepBySpectrum(framework_, this);
        ok = firstPass_->read(file) && secondPass_->read(file);
    }
    file.endBlock(end);
    keepReadFailure();
    ok = ok && !in.error();
    if (ok) {
        SourceFileName = source;
        LastModifiedTime = time;
    }
    return ok;
}

std::unique_ptr<OsiStructuredFile> QMaAnalysisFile::createReadHandle() const
{
    auto handle = std::make_unique<OsiStructuredFile>(ClassName, ClassVersion);
    if (AnalysisFileName.empty() || !handle->open(AnalysisFileName.c_str(), false))
        return nullptr;
    return handle;
}

void QMaAnalysisFile::createFileName(QMaFileNameType type, string_ext<char>& name) const
{
    name = QMaConstructFileName(SourceFileName.c_str(), type, SourceFile).c_str();
}

bool QMaAnalysisFile::openAnalysisFile(const char* path, int frameOrder, double,
                                       double baseFrequency, int bandsPerOctave)
{
    return openAnalysisFileFor(nullptr, path, frameOrder, baseFrequency, bandsPerOctave);
}

bool QMaAnalysisFile::openAnalysisFileFor(const char* source, const char* path, int frameOrder,
                                          double baseFrequency, int bandsPerOctave)
{
    readFailure_.clear();
    if (!path)
        return false;
    const OsiFilePath parts(path);
    if (parts.extension == ".qmref")
        return openReference(path);
    if (parts.extension == ".qma")
        return openAnalysis(path, frameOrder, baseFrequency, bandsPerOctave, source);
    return false;
}

bool QMaAnalysisFile::openReference(const char* path)
{
    releaseAnalysis();
    if (!tree_)
        tree_ = new QMaSubAnalysis(this, framework_, true);
    const bool ok = QMaReferenceFile(tree_).read(path);
    if (ok) {
        SourceFileName = path;
        WorkingFolder.clear();
    }
    FilterFileName.clear();
    return ok;
}

bool QMaAnalysisFile::openAnalysis(const char* path, int frameOrder, double baseFrequency,
                                   int bandsPerOctave, const char* source)
{
    {
        OsiStructuredFile file(ClassName, ClassVersion);
        if (!file.open(path, false)) {
            const int error = file.readError();
            if (error != 0 && error != ENOENT && error != ENOTDIR)
                readFailure_ = OsiReadFailureText(error, path);
            return false;
        }
        if (!readFor(file, source))
            return false;
    }
    const QMaAnalysisFramework* stored = framework_;
    if (stored->bandsPerOctave() != bandsPerOctave || stored->samplesPerFrameOrder() != frameOrder
        || stored->baseFrequencyRatio() != stored->samplingFrequency() / (2.0 * baseFrequency))
        return false;

    // The working files of an analysis lie beside its ".qma": that folder,
    // not one derived from the source name stored in the file, holds its own
    // filter. The folder ends at the path's last '/': a ':' or '~' after it
    // is part of the file's name.
    WorkingFolder = OsiFolderOf(path);
    NullFilterFileName = QMaConstructFileName(SourceFileName.c_str(), AnalysisFilterFile,
                                              SourceFile, WorkingFolder.c_str())
                             .c_str();
    AnalysisFileName = path;
    if (!tree_)
        tree_ = new QMaSubAnalysis(this, framework_, true);
    if (!readFilter(NullFilterFileName.c_str())) {
        flatFilter();
        saveFilter(NullFilterFileName.c_str());
    }
    FilterFileName.clear();
    return true;
}

bool QMaAnalysisFile::open(const char* path, int frameOrder, double timeStep, double baseFrequency,
                           int bandsPerOctave, const char* filterPath)
{
    return openFor(nullptr, path, frameOrder, timeStep, baseFrequency, bandsPerOctave, filterPath);
}

bool QMaAnalysisFile::openFor(const char* source, const char* path, int frameOrder, double timeStep,
                              double baseFrequency, int bandsPerOctave, const char* filterPath)
{
    close();
    if (!path)
        return false;
    bool result = false;
    if (openAnalysisFileFor(source, path, frameOrder, baseFrequency, bandsPerOctave)) {
        result = true;
    } else if (readFailure_.empty()) {
        bool done = false;
        beginAnalysis(path, frameOrder, timeStep, baseFrequency, bandsPerOctave, done, false);
        result = done;
    } else {
        failureText_ = readFailure_;
    }
    opened_ = result;
    if (tree_ && firstPass_ && secondPass_)
        openFilter(filterPath);
    return result;
}

void QMaAnalysisFile::deleteIntermediateFiles(const char* sourcePath, const char* folder) const
{
    for (const string_ext<char>& name : intermediateFiles(sourcePath, folder)) {
        if (intermediateRemoval_)
            intermediateRemoval_(name.c_str());
        else
            std::remove(name.c_str());
    }
}

std::vector<string_ext<char>> QMaAnalysisFile::intermediateFiles(const char* sourcePath, const char* folder)
{
    if (!sourcePath)
        return {};
    const string_ext<char> nullSource = string_ext<char>(sourcePath) + ".null";
    const auto named = [folder](const char* source, QMaFileNameType type) {
        return string_ext<char>(QMaConstructFileName(source, type, SourceFile, folder).c_str());
    };
    const string_ext<char> ownFilter = named(sourcePath, AnalysisFilterFile);
    const string_ext<char> analysis = named(sourcePath, AnalysisFile);
    const string_ext<char> realisation = named(nullSource.c_str(), FilterRealisationFile);
    std::vector<string_ext<char>> names = {
        analysis,
        QMaSourceStamp::besideMade(analysis.c_str()),
        ownFilter,
        OsiFittedPath((ownFilter + "s").c_str()),
        named(sourcePath, FilterPlanSpectrumFile),
        named(nullSource.c_str(), FilterFile),
        realisation,
        QMaSourceStamp::besideMade(realisation.c_str()),
        named(nullSource.c_str(), FilterPlanSpectrumFile),
        named(nullSource.c_str(), ImpulseResponseFile),
    };
    names.erase(std::remove_if(names.begin(), names.end(), [](const string_ext<char>& name) { return name.empty(); }),
                names.end());
    return names;
}

void QMaAnalysisFile::stampFormerDesigns(const char* sourcePath, const char* folder, const char* analysis)
{
    const string_ext<char> analysisStamp = QMaSourceStamp::besideMade(analysis);
    QMaSourceStamp former;
    if (!folder || !*folder || !QMaSourceStamp::madeForAnother(analysisStamp.c_str(), sourcePath, analysis)
        || !former.read(analysisStamp.c_str()))
        return;
    const std::vector<string_ext<char>> intermediate = intermediateFiles(sourcePath, folder);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const string_ext<char> design = entry.path().c_str();
        const string_ext<char> stamp = QMaSourceStamp::besideMade(design.c_str());
        std::error_code kind;
        if (entry.path().extension() != ".qmfr" || !entry.is_regular_file(kind)
            || std::find(intermediate.begin(), intermediate.end(), design) != intermediate.end()
            || QMaSourceStamp::exists(stamp.c_str()))
            continue;
        // Written under the design's lock, as every stamp is under the lock
        // of the file it stamps.
        OsiFileLock lock;
        lock.guardCompanion(stamp.c_str());
        QMaSourceStamp copy = former;
        if (lock.tryLock(design.c_str()) && copy.takeMade(design.c_str()))
            copy.write(stamp.c_str());
    }
}

// ---- queries and tree operations ----

bool QMaAnalysisFile::isPlayable() const
{
    return tree_ && firstPass_ && secondPass_;
}

bool QMaAnalysisFile::isPlayable(const QMaAnalysisFile* other) const
{
    return other && isPlayable() && other->isPlayable() && tree_->analysisFramework()
           && other->tree_->analysisFramework() && tree_->isPlayerCompatible(other->tree_);
}

QMaSubAnalysis* QMaAnalysisFile::findSubAnalysis(int step, bool singleSegment) const
{
    if (!tree_)
        return nullptr;
    return step < 0 ? tree_ : tree_->findSubAnalysis(step, singleSegment);
}

QMaSubAnalysis* QMaAnalysisFile::findSubAnalysis(int id) const
{
    return tree_ ? tree_->findSubAnalysis(id) : nullptr;
}

bool QMaAnalysisFile::splitAtTime(int step, void** changed, int* count)
{
    return tree_ && tree_->splitAtTime(step, changed, count);
}

bool QMaAnalysisFile::mergeAtTime(int step, void** changed, int* count)
{
    return tree_ && tree_->mergeAtTime(step, changed, count);
}

bool QMaAnalysisFile::splitMove(int from, int to)
{
    return tree_ && tree_->splitMove(from, to);
}

void QMaAnalysisFile::synchroniseOuterGain() const
{
    const QMaFilterPlan* plan = tree_ ? tree_->filterPlan() : nullptr;
    if (realisationFile_ && plan)
        realisationFile_->synchroniseOuterGain(plan->spectrumFile());
}

void QMaAnalysisFile::synchronise()
{
    const QMaFilterPlan* plan = tree_ ? tree_->filterPlan() : nullptr;
    if (realisationFile_ && plan)
        realisationFile_->synchronise(plan->spectrumFile());
}

void QMaAnalysisFile::dump(OsiFileStream& out, int& indent, const char* label) const
{
    const std::string p = blanks(indent);
    out.printf("%sQMaAnalysisFile %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    indent += 2;
    const std::string inner = blanks(indent);
    const char* q = inner.c_str();
    out.printf("%sNullFilterFileName=%s\n", q, NullFilterFileName.c_str());
    out.printf("%sFilterFileName=%s\n", q, FilterFileName.c_str());
    out.printf("%sAnalysisFileName=%s\n", q, AnalysisFileName.c_str());
    out.printf("%sSourceFileName=%s\n", q, SourceFileName.c_str());
    out.printf("%sWorkingFolder=%s\n", q, WorkingFolder.c_str());
    out.printf("%sModified=%d\n", q, Modified ? 1 : 0);
    out.printf("%sIsNew=%d\n", q, IsNew ? 1 : 0);
    const std::time_t time = LastModifiedTime;
    char text[64] = {};
    // ctime's text ends in its own newline; the line adds one more.
    if (!ctime_r(&time, text))
        text[0] = 0;
    out.printf("%sLastModifiedTime=%s\n", q, text);
    out.printf("\n");
    if (framework_)
        framework_->dump(out, indent, "AnalysisFramework");
    if (realisationFile_)
        realisationFile_->dump(out, indent, "FilterRealisationFile");
    if (tree_)
        tree_->dump(out, indent, "SubAnalysis");
    indent -= 2;
    out.printf("%s}\n", p.c_str());
}
