#include "qmasourcestamp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "codigest.h"
#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "costructuredfile.h"

namespace {

// The path as an absolute, normal text, so that two spellings of one path
// compare equal.
string_ext<char> normalPath(const char* path)
{
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (error)
        full = path;
    return full.lexically_normal().c_str();
}

// The granularity file times are taken with (the tests' seam); 0: as they are.
std::atomic<int64_t> timeGranularity{0};

// How far behind the kernel's clock for file times (a clock of whole ticks
// of at most 10 ms) may lag the clock of now.
constexpr int64_t ClockLag = 10'000'000;
constexpr int64_t Second = 1'000'000'000;
// The coarsest file times in use (FAT's two seconds), and so the longest
// span a stamp can hold.
constexpr int64_t CoarsestTick = 2 * Second;
constexpr int64_t LongestSpan = CoarsestTick + ClockLag;
// The stamp's version before it kept the source's digest.
constexpr int UndigestedVersion = 2;

// How often a source was read whole for its digest.
std::atomic<uint64_t> sourceReadCount{0};

// How the paths end whose reads and status fail (the tests' seam), and
// with what.
std::atomic<int> failingError{0};
std::mutex failingGuard;
std::string failingEnding;

// The error the seam fails a read or status of path with; 0: none.
int seamError(const char* path)
{
    if (failingError.load() == 0 || !path)
        return 0;
    std::lock_guard<std::mutex> hold(failingGuard);
    const std::size_t length = std::strlen(path);
    return length >= failingEnding.size()
            && failingEnding.compare(0, std::string::npos, path + length - failingEnding.size()) == 0
        ? failingError.load()
        : 0;
}

// Whether an error of a read or status call says that the file does not
// exist (the file or one of its folders is missing).
bool missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

int64_t roundedDown(int64_t time, int64_t granularity)
{
    const int64_t rest = time % granularity;
    return time - (rest < 0 ? rest + granularity : rest);
}

// Takes the file at path as it is now; false when its status cannot be
// had, error then the system's reason (ENOENT for a null or empty path).
bool fileNow(const char* path, QMaSourceStamp::File& file, int& error)
{
    error = 0;
    if (!path || !*path) {
        error = ENOENT;
        return false;
    }
    error = seamError(path);
    if (error != 0) {
        file = QMaSourceStamp::File();
        return false;
    }
    if (!file.take(path)) {
        error = errno != 0 ? errno : ENOENT;
        return false;
    }
    const int64_t granularity = timeGranularity.load();
    if (granularity > 0) {
        file.modified = roundedDown(file.modified, granularity);
        file.changed = roundedDown(file.changed, granularity);
    }
    return true;
}

bool fileNow(const char* path, QMaSourceStamp::File& file)
{
    int error = 0;
    return fileNow(path, file, error);
}

// Tells a file whose status could not be had for a cause other than its
// absence: failure names it and the system's reason. True when it was.
bool statusFailed(int error, const char* path, string_ext<char>* failure)
{
    if (error == 0 || missing(error))
        return false;
    if (failure)
        *failure = OsiReadFailureText(error, path);
    return true;
}

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The span within which the file system of file may give a later write the
// times file has: its granularity, told by the times themselves (the largest
// power of ten their fractions of a second share; times in whole seconds are
// taken for a file system of two-second times, the coarsest in use), and the
// lag of the kernel's clock for file times.
int64_t spanOf(const QMaSourceStamp::File& file)
{
    const int64_t modified = file.modified - roundedDown(file.modified, Second);
    const int64_t changed = file.changed - roundedDown(file.changed, Second);
    int64_t granularity = CoarsestTick;
    if (modified != 0 || changed != 0) {
        granularity = 1;
        while (granularity < Second && modified % (granularity * 10) == 0 && changed % (granularity * 10) == 0)
            granularity *= 10;
    }
    return granularity + ClockLag;
}

// Sleeps until the deadline (ns since 1970). A wait for a file system of
// whole seconds is long enough for a service's client to miss its answers:
// the calling thread's wait turn (OsiFileLockWaitTurn) is taken between
// slices of at most 100 ms, and a turn that answers false ends the wait.
void waitUntil(int64_t deadline)
{
    constexpr int64_t Slice = 100'000'000;
    for (int64_t now = nowNanoseconds(); now < deadline; now = nowNanoseconds()) {
        const int64_t until = std::min(deadline, now + Slice);
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(until))));
        if (until < deadline && !OsiFileLockWaitTurn::takeTurn())
            return;
    }
}

// Whether a time lies within span of when the making began: a later write
// could then be given the same time. The distance is taken without sign, so
// no time a file or a stamp holds overflows it.
bool withinSpan(int64_t time, int64_t began, int64_t span)
{
    const uint64_t distance = time >= began ? uint64_t(time) - uint64_t(began) : uint64_t(began) - uint64_t(time);
    return span > 0 && distance < uint64_t(span);
}

bool tooNew(const QMaSourceStamp::File& file, int64_t began, int64_t span)
{
    return withinSpan(file.modified, began, span) || withinSpan(file.changed, began, span);
}

// The digest of the source's whole content, counted (sourceReads).
bool digestOf(const char* source, uint64_t& digest, int& error)
{
    sourceReadCount.fetch_add(1);
    return OsiDigest::ofFile(source, digest, error);
}

// The last digest a read of a whole file took, with the file's status
// before and after that read and when the read began. An open that proves
// several stamps of one file (an own folder taken over after a remount, then
// its realisation's and its analysis's stamps) reads it once: a file of that
// status again is answered by it, as a stamp so proven would hold, unless
// its times lie within a tick of the read (a write after the read could
// have left them as they were).
struct ContentRead {
    QMaSourceStamp::File file;
    int64_t began = 0;
    uint64_t digest = 0;
    bool known = false;
};
std::mutex lastReadGuard;
ContentRead lastRead;

bool writeFile(OsiFileStream& out, const QMaSourceStamp::File& file)
{
    const int64_t fields[] = {file.device, file.inode, file.size, file.modified, file.changed};
    return out.write(fields, OsiFileStream::LongLong, 5);
}

bool readFile(OsiFileStream& in, QMaSourceStamp::File& file)
{
    int64_t fields[5] = {};
    if (!in.read(fields, OsiFileStream::LongLong, 5))
        return false;
    file.device = fields[0];
    file.inode = fields[1];
    file.size = fields[2];
    file.modified = fields[3];
    file.changed = fields[4];
    return true;
}

} // namespace

void QMaSourceStamp::timeGranularity(int64_t granularity)
{
    ::timeGranularity.store(granularity > 0 ? granularity : 0);
}

void QMaSourceStamp::failingFile(const char* ending, int error)
{
    std::lock_guard<std::mutex> hold(failingGuard);
    failingEnding = ending ? ending : "";
    failingError.store(ending ? error : 0);
}

uint64_t QMaSourceStamp::sourceReads()
{
    return sourceReadCount.load();
}

string_ext<char> QMaSourceStamp::besideMade(const char* made)
{
    if (!made || !*made)
        return {};
    return OsiFittedPath((string_ext<char>(made) + Extension).c_str());
}

bool QMaSourceStamp::takeSource(const char* source)
{
    sourcePath_.clear();
    digested_ = false;
    digest_ = 0;
    if (!fileNow(source, source_))
        return false;
    span_ = spanOf(source_);
    began_ = nowNanoseconds();
    if (tooNew(source_, began_, span_)) {
        // Until the source's times lie a span behind now, a write could
        // leave them as they are: the making waits that out (once; a source
        // written all the while gets a stamp that never holds).
        waitUntil(std::min(std::max(source_.modified, source_.changed) + span_, began_ + 2 * span_));
        if (!fileNow(source, source_))
            return false;
        span_ = spanOf(source_);
        began_ = nowNanoseconds();
    }
    sourcePath_ = normalPath(source);
    return true;
}

bool QMaSourceStamp::takeMade(const char* made)
{
    hasMade_ = fileNow(made, made_);
    return hasMade_;
}

bool QMaSourceStamp::madeUnchanged(const File& now) const
{
    // A file made on its source's disk (beside it) has the device number
    // of that disk, which moves with it when the disk is mounted again.
    const bool sameDevice = now.device == made_.device || made_.device == source_.device;
    return hasMade_ && sameDevice && now.inode == made_.inode && now.size == made_.size
           && now.modified == made_.modified;
}

void QMaSourceStamp::digestSource()
{
    // The content read stands for the source as taken only while its status
    // is still the one taken, before the read and after it.
    File before;
    File after;
    uint64_t digest = 0;
    int error = 0;
    if (digested_ || !hasSource() || !fileNow(sourcePath_.c_str(), before) || before != source_)
        return;
    if (digestOf(sourcePath_.c_str(), digest, error) && fileNow(sourcePath_.c_str(), after)
        && after == source_) {
        digest_ = digest;
        digested_ = true;
    }
}

bool QMaSourceStamp::contentHolds(const char* source, const File& now, string_ext<char>* failure) const
{
    // Only the change time may have moved (a chmod, a hard link such as a
    // backup's, an access time set), or the device number (the file's disk
    // mounted again under another: a USB disk after another was plugged in,
    // a network share after a reboot, a loop image on another loop device).
    // The file is of the inode stamped, of the same size and modification
    // time; its content decides.
    if (!digested_ || now.inode != source_.inode || now.size != source_.size || now.modified != source_.modified)
        return false;
    uint64_t digest = 0;
    return contentDigest(source, now, digest, failure) && digest == digest_;
}

bool QMaSourceStamp::contentDigest(const char* source, const File& now, uint64_t& digest,
                                   string_ext<char>* failure)
{
    {
        std::lock_guard<std::mutex> hold(lastReadGuard);
        if (lastRead.known && lastRead.file == now
            && std::max(now.modified, now.changed) <= lastRead.began - spanOf(now)) {
            digest = lastRead.digest;
            return true;
        }
    }
    const int64_t began = nowNanoseconds();
    int error = 0;
    if (!digestOf(source, digest, error)) {
        statusFailed(error, source, failure);
        return false;
    }
    // Written while it was read, it is not known to be either.
    File after;
    if (!fileNow(source, after) || after != now)
        return false;
    std::lock_guard<std::mutex> hold(lastReadGuard);
    lastRead = {now, began, digest, true};
    return true;
}

bool QMaSourceStamp::contentOf(const char* source, string_ext<char>* failure) const
{
    if (failure)
        failure->clear();
    File now;
    int error = 0;
    if (!fileNow(source, now, error)) {
        statusFailed(error, source, failure);
        return false;
    }
    return contentHolds(source, now, failure);
}

bool QMaSourceStamp::write(const char* path)
{
    failureText_.clear();
    if (!hasSource() || !hasMade_ || !path || !*path) {
        failureText_.sprintf("The stamp %s could not be written: the files it is for cannot be found.",
                             path ? path : "");
        return false;
    }
    digestSource();
    OsiStructuredFile file(ClassName, ClassVersion);
    OsiDocumentReplacement replacement;
    if (!replacement.open(file, path)) {
        failureText_ = replacement.failureText();
        return false;
    }
    int64_t position = 0;
    bool written = file.beginClass(ClassName, ClassVersion, position);
    if (written) {
        OsiFileStream& out = file.stream();
        const int64_t times[] = {began_, span_};
        const int64_t digest[] = {digested_ ? 1 : 0, int64_t(digest_)};
        written = out.write(sourcePath_, true) && writeFile(out, source_) && writeFile(out, made_)
                  && out.write(times, OsiFileStream::LongLong, 2) && out.write(digest, OsiFileStream::LongLong, 2);
        written = file.endBlock(position) && written && file.ok();
    }
    if (!written && file.writeError() != 0)
        failureText_ = OsiWriteFailureText(file.writeError(), path);
    if (!replacement.commit(file, written)) {
        if (failureText_.empty())
            failureText_ = replacement.failureText();
        return false;
    }
    return true;
}

bool QMaSourceStamp::read(const char* path)
{
    *this = QMaSourceStamp();
    OsiStructuredFile file(ClassName, ClassVersion);
    const auto failed = [this](int error) {
        readError_ = missing(error) ? 0 : error;
        return false;
    };
    if (!path || !*path)
        return false;
    if (seamError(path) != 0)
        return failed(seamError(path));
    // Taken before the read: a stamp rewritten meanwhile is not the one
    // read, and a refresh then leaves it (recordProof).
    File readAs;
    readAs.take(path);
    // A stamp written before digests were kept is read as well: without a
    // digest, any move of the source's change time tells a change.
    int version = ClassVersion;
    if (!file.open(path, false)) {
        if (file.readError() != 0)
            return failed(file.readError());
        version = UndigestedVersion;
        file.classNameAndVersion(ClassName, version);
        if (!file.open(path, false))
            return failed(file.readError());
    }
    int64_t end = 0;
    OsiFileStream& in = file.stream();
    string_ext<char> source;
    File sourceFile;
    File madeFile;
    int64_t times[2] = {};
    int64_t digest[2] = {};
    bool ok = file.beginClass(ClassName, version, end) && in.read(source) && readFile(in, sourceFile)
              && readFile(in, madeFile) && in.read(times, OsiFileStream::LongLong, 2)
              && (version == UndigestedVersion || in.read(digest, OsiFileStream::LongLong, 2)) && in.tell() <= end;
    file.endBlock(end);
    // Fields are taken only for what they can mean: the making began before
    // now, when the stamp was written, and the span is a file system's tick.
    ok = ok && !in.error() && !source.empty() && times[0] > 0 && times[0] <= nowNanoseconds() && times[1] > 0
         && times[1] <= LongestSpan && (digest[0] == 0 || digest[0] == 1);
    if (!ok)
        return failed(file.readError());
    file.close();
    sourcePath_ = source;
    source_ = sourceFile;
    made_ = madeFile;
    began_ = times[0];
    span_ = times[1];
    digested_ = digest[0] == 1;
    digest_ = uint64_t(digest[1]);
    hasMade_ = true;
    readPath_ = path;
    readAs_ = readAs;
    return true;
}

bool QMaSourceStamp::checkAndRefreshFor(const char* source, const char* made, string_ext<char>* failure,
                                        const OsiFileLock* held)
{
    if (failure)
        failure->clear();
    if (!hasSource() || !hasMade_ || !source || !made)
        return false;
    // Both files are looked at before anything is compared: a status that
    // cannot be had is told, whatever else differs.
    const int64_t lookedAt = nowNanoseconds();
    File sourceNow;
    File madeNow;
    int sourceError = 0;
    int madeError = 0;
    const bool sourceThere = fileNow(source, sourceNow, sourceError);
    const bool madeThere = fileNow(made, madeNow, madeError);
    if (statusFailed(sourceError, source, failure) || statusFailed(madeError, made, failure))
        return false;
    // The source is known by its device and inode, not by the text of its
    // path: one file reached through a symbolic link to its folder, or
    // through a bind mount, is the file stamped. Another file put in its
    // place is another inode, and a change of either time is told below.
    // A device number alone that moved (its disk mounted again under
    // another) is settled by the content, as a moved change time is; a file
    // made beside the source moves with it, and stays on its disk.
    const bool madeMoved = madeNow.device != made_.device;
    if (!sourceThere || !madeThere || sourceNow.inode != source_.inode || !madeUnchanged(madeNow)
        || (madeMoved && madeNow.device != sourceNow.device) || tooNew(source_, began_, span_))
        return false;
    if (sourceNow == source_ && !madeMoved)
        return true;
    if (!contentHolds(source, sourceNow, failure))
        return false;
    recordProof(sourceNow, madeNow, lookedAt, made, held);
    return true;
}

void QMaSourceStamp::recordProof(const File& now, const File& madeNow, int64_t lookedAt, const char* made,
                                 const OsiFileLock* held)
{
    // Times within a tick of the look, or after it (another machine's
    // clock ahead), could be given to a write after the look as well: the
    // stamp keeps what it held, and the next look reads the content again.
    const int64_t span = spanOf(now);
    if (std::max(now.modified, now.changed) > lookedAt - span)
        return;
    source_ = now;
    made_.device = madeNow.device;
    began_ = lookedAt;
    span_ = span;
    if (!readPath_.empty())
        writeBack(made, held);
}

void QMaSourceStamp::writeBack(const char* made, const OsiFileLock* held)
{
    // Under the lock that guards the stamp file, a maker's stamp is written
    // either before the look below or after this rename, never between; and
    // the lock's take-over, which removes the temporaries of the files it
    // guards whose kernel lock is free, never finds this one being made. A
    // lock another holds is not waited for: a making is under way, and the
    // change is proven once more next time.
    // The lock that guards a stamp is its made file's: every maker writes
    // the made file and its stamp under it, wherever the stamp is kept (an
    // AIFF beside its MP3 has its stamp in the MP3's working folder).
    OsiFileLock own;
    if (!held || !held->held()) {
        own.guardCompanion(readPath_.c_str());
        if (!own.tryLock(made))
            return;
    }
    // The stamp file is replaced only while it is the one read: a stamp
    // another making wrote meanwhile is newer than this one.
    File stampNow;
    const string_ext<char> path = readPath_;
    const string_ext<char> failureText = failureText_;
    if (stampNow.take(path.c_str()) && stampNow == readAs_ && write(path.c_str()))
        readAs_.take(path.c_str());
    // A stamp that cannot be rewritten is read again as it was; the change
    // is proven once more then.
    failureText_ = failureText;
}

bool QMaSourceStamp::current(const char* path, const char* source, const char* made, string_ext<char>* failure,
                             const OsiFileLock* held)
{
    if (failure)
        failure->clear();
    QMaSourceStamp stamp;
    if (!stamp.read(path)) {
        if (failure && stamp.readError() != 0)
            *failure = OsiReadFailureText(stamp.readError(), path);
        return false;
    }
    return stamp.checkAndRefreshFor(source, made, failure, held);
}

bool QMaSourceStamp::madeForAnother(const char* path, const char* source, const char* made)
{
    QMaSourceStamp stamp;
    File madeNow;
    return stamp.read(path) && fileNow(made, madeNow) && stamp.madeUnchanged(madeNow)
           && !stamp.checkAndRefreshFor(source, made);
}

bool QMaSourceStamp::exists(const char* path, string_ext<char>* failure)
{
    if (failure)
        failure->clear();
    File file;
    int error = 0;
    if (fileNow(path, file, error))
        return true;
    statusFailed(error, path, failure);
    return false;
}
