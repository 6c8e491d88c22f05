#include "qmsconvertmp3.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "aiffwriter.h"
#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "mp3decoder.h"
#include "qmasourcestamp.h"
#include "qmsworkingfolder.h"

namespace {

// Reports each new 5 % step of the packets decoded so far, past the last
// step reported (reported), which it keeps.
class ProgressReporter {
public:
    ProgressReporter(QMsConvertMp3Progress callback, void* user, const char* input,
                     const char* output, int& reported)
        : callback_(callback), user_(user), last_(reported)
    {
        Osi_strncpy2(input_, input, sizeof input_);
        Osi_strncpy2(output_, output, sizeof output_);
    }

    // Tells that the conversion waits for another of the same MP3.
    void waiting()
    {
        if (callback_)
            callback_(0, input_, output_, user_);
    }

    void report(int64_t position, int64_t total)
    {
        if (!callback_)
            return;
        const int percent = QMsConvertMp3::percentDone(position, total);
        if (percent <= last_)
            return;
        last_ = percent;
        callback_(percent, input_, output_, user_);
    }

private:
    QMsConvertMp3Progress callback_;
    void* user_;
    int& last_;
    char input_[QMsConvertMp3::ProgressPathSize];
    char output_[QMsConvertMp3::ProgressPathSize];
};

enum class Decoded { Whole, Stopped, ReadFailed, WriteFailed };

// Decodes the whole stream into the writer, cut at the decoder's exact
// length when it knows one, unless stop answers true after a piece.
Decoded decodeInto(OsdMp3Decoder& decoder, OsdAiffWriter& writer, ProgressReporter& progress,
                   const std::function<bool()>& stop)
{
    const int32_t channels = decoder.channels();
    const int32_t framesPerFill = QMsConvertMp3::BufferBytes / int32_t(sizeof(int16_t) * channels);
    std::vector<int16_t> buffer(std::size_t(framesPerFill) * std::size_t(channels));
    const int64_t total = decoder.frames();
    int64_t written = 0;
    for (;;) {
        int32_t frames = decoder.read(buffer.data(), framesPerFill);
        if (frames < 0)
            return Decoded::ReadFailed;
        if (frames == 0)
            return Decoded::Whole;
        if (total >= 0 && written + frames > total)
            frames = int32_t(total - written);
        if (frames > 0 && !writer.write(buffer.data(), frames))
            return Decoded::WriteFailed;
        written += frames;
        progress.report(decoder.packetPosition(), decoder.packets());
        if (stop && stop())
            return Decoded::Stopped;
    }
}

} // namespace

struct QMsConvertMp3::Beside {
    bool besideTaken = false;
    string_ext<char> replaced;
    QMaSourceStamp kept;
};

QMsConvertMp3::QMsConvertMp3(const char* path, QMsConvertMp3Progress callback, void* user)
{
    convert(path, callback, user);
}

// Defined here, where the held working folder's type is complete.
QMsConvertMp3::QMsConvertMp3() = default;

QMsConvertMp3::QMsConvertMp3(const QMsConvertMp3&) {}

QMsConvertMp3::~QMsConvertMp3() = default;

int QMsConvertMp3::percentDone(int64_t position, int64_t total)
{
    if (total <= 0 || position <= 0)
        return 0;
    if (position >= total)
        return 100;
    return int(std::floor(double(position) * 20.0 / double(total))) * 5;
}

// The MP3's way through convert(), step by step, and where each step lives:
//  1. outputPathFor() (qmsconvertmp3stamp.cpp): the AIFF's name beside the
//     MP3; QMaSourceStamp::takeSource() (qmasourcestamp.cpp): the MP3's
//     stamp, taken before it is read.
//  2. useBeside(): holdStampFolder() (qmsconvertmp3stamp.cpp) holds the
//     working folder that keeps a stamp for the AIFF beside the MP3
//     (QMsWorkingFolder: existingFor, holdExisting, use), and stampOf()
//     tells by that stamp whether the AIFF is one a conversion made from the
//     MP3 as it is now: it is then the result.
//  3. OsdMp3Decoder::open() (platform/mp3decoder.cpp).
//  4. chooseFolder(): QMsWorkingFolder::choose() of the MP3's folder decides
//     between beside and the own folder; the conversion then holds the
//     folder that keeps the stamp (the MP3's working folder beside it, or
//     the own folder) and uses the AIFF and its stamp there.
//  5. lockConversion(): the conversion's OsiFileLock (cofilelock.cpp) on the
//     AIFF itself, beside its name (lockAtName()), whichever MP3 or path
//     asks for it, waited for while another conversion holds it
//     (OsiFileWatch, OsiWakeSignal: platform/); a lock file that cannot be
//     made there sends the conversion to the own folder (chooseFolder()).
//  6. useBeside() again, under the lock: what the conversion waited for made
//     is used. Where an AIFF of the user's stands beside the MP3,
//     chooseFolder() of the own folder follows, and an AIFF made there from
//     the MP3 as it is now is used (QMaSourceStamp::current).
//  7. writeAiff(): OsiWriterTemporary (cofilelock.cpp), OsdAiffWriter
//     (platform/aiffwriter.cpp) fed by decodeInto() here, the AIFF replaced
//     removed once the new one is whole, publish() renaming it into place.
//  8. writeStamp(): QMaSourceStamp::takeMade() and write() into the held
//     folder. The AIFF is the result, and the folder stays held (folder_)
//     until discard() (QMsWorkingFolder::removeMadeUnlessUsed()), the next
//     conversion or the end of this object.
bool QMsConvertMp3::convert(const char* path, QMsConvertMp3Progress callback, void* user)
{
    // The many names this conversion makes in a few folders ask each
    // folder's name limit once.
    OsiNameLimitMemo nameLimits;
    result_.clear();
    reported_ = 0;
    stopped_ = false;
    failure_.clear();
    written_.clear();
    stampWritten_.clear();
    folder_.reset();
    if (!path)
        return false;
    result_ = path;
    string_ext<char> beside;
    if (!outputPathFor(path, beside))
        return false;
    // Taken before the MP3 is read: an MP3 that changes while it is
    // converted is converted again next time.
    QMaSourceStamp stamp;
    stamp.takeSource(path);
    // An AIFF a conversion made beside the MP3 is used at once.
    Beside state;
    Found found = useBeside(path, beside, state);
    if (found != Found::Convert)
        return found == Found::Used;
    OsdMp3Decoder decoder;
    if (!decoder.open(path))
        return false;

    // Every hold below is one object that lets go of its folder when it
    // goes: on a failure, at once; after a success, the one that keeps the
    // stamp moves to folder_. The lock goes first, its folder after it.
    string_ext<char> output;
    string_ext<char> written;
    std::unique_ptr<QMsWorkingFolder> held = chooseFolder(path, false, beside, output, written);
    if (!held)
        return false;
    std::unique_ptr<QMsWorkingFolder> lockFolder;
    // What a conversion writes under its lock besides the file the lock
    // names: the AIFF (beside the MP3, or the one the lock names) and its
    // stamp in the lock's folder. A conversion that ended without letting
    // go of the lock (killed) left them half written: the one that takes
    // its place removes them.
    //
    // The lock file lies beside the AIFF's name, in the folder the
    // conversion writes into, also where that name is a symbolic link: a
    // conversion never writes through such a link (it publishes its AIFF
    // only where no file has the name), and leaves nothing in the folder the
    // link leads to.
    OsiFileLock lock;
    lock.lockAtName();
    lock.guardCompanion(written.c_str());
    lock.guardCompanion(stampIn(held->reach().c_str(), written.c_str()).c_str());
    bool intoOwn = false;
    if (!lockConversion(lock, *held, path, output, written, callback, user)) {
        // A lock file that cannot be made beside the MP3 (a name there the
        // conversion may not open or make) sends the conversion to the own
        // folder, as a folder that takes no new file does; its lock is then
        // the AIFF's there.
        if (stopped_ || lock.contended() || lock.error() == 0 || written != beside)
            return false;
        failure_.clear();
        lock.unlock();
        held = chooseFolder(path, true, beside, output, written);
        if (!held)
            return false;
        lock.guardCompanion(written.c_str());
        lock.guardCompanion(stampIn(held->reach().c_str(), written.c_str()).c_str());
        if (!lockConversion(lock, *held, path, output, written, callback, user))
            return false;
        intoOwn = true;
    }
    // Under the lock, what the conversion this one waited for made is used.
    found = useBeside(path, beside, state, written == beside ? &lock : nullptr);
    if (found != Found::Convert)
        return found == Found::Used;
    // The AIFF goes into the own folder under the lock beside the MP3,
    // whose folder stays held until this conversion ends.
    const auto intoOwnFolder = [&] {
        lockFolder = std::move(held);
        held = chooseFolder(path, true, beside, output, written);
        if (!held)
            return false;
        // Written under the lock as well: the AIFF in the own folder and
        // its stamp there.
        lock.guardCompanion(written.c_str());
        lock.guardCompanion(stampIn(held->reach().c_str(), written.c_str()).c_str());
        return true;
    };
    if (state.besideTaken && !intoOwn && !intoOwnFolder())
        return false;
    for (;;) {
        if (output != beside) {
            // The own folder holds only what conversions made: an AIFF made
            // from the MP3 as it is now is used again, any other made afresh.
            const string_ext<char> ownStamp = stampIn(held->reach().c_str(), written.c_str());
            if (QMaSourceStamp::current(ownStamp.c_str(), path, written.c_str(), &failure_, &lock)) {
                result_ = output;
                folder_ = std::move(held);
                return true;
            }
            if (!failure_.empty()) {
                failure_ = held->shown(failure_);
                return false;
            }
            std::remove(written.c_str());
            std::remove(ownStamp.c_str());
        }
        if (output != state.replaced)
            state.replaced.clear();
        bool nameTaken = false;
        if (writeAiff(decoder, path, output, written, state.replaced, state.kept, callback, user, nameTaken)
            && writeStamp(*held, stamp, written.c_str()))
            break;
        // An AIFF without its stamp would be taken for the user's own next
        // time: it does not stay.
        if (!written_.empty())
            std::remove(written.c_str());
        written_.clear();
        // A name that came beside the MP3 while it was converted (a link, a
        // file of the user's) is the user's, as one that stood there before:
        // the MP3 is converted into its own folder.
        if (!nameTaken || output != beside)
            return false;
        failure_.clear();
        state = Beside();
        decoder.close();
        if (!intoOwnFolder() || !decoder.open(path))
            return false;
    }
    result_ = output;
    folder_ = std::move(held);
    return true;
}

QMsConvertMp3::Found QMsConvertMp3::useBeside(const char* path, const string_ext<char>& beside, Beside& state,
                                              const OsiFileLock* locked)
{
    state = Beside();
    // The folder that keeps the stamp of the AIFF beside the MP3 is held
    // before the AIFF is looked at: an open that made it and is cancelled
    // meanwhile then leaves it to this one, or has taken it away with its
    // stamp already. A clean-up under way is waited for, with the stop
    // question asked.
    std::unique_ptr<QMsWorkingFolder> held;
    {
        const OsiFileLockWaitTurn waiting(stopTurn());
        held = holdStampFolder(path, beside.c_str());
    }
    if (stopped_)
        return Found::Failed;
    // An ".aif" of that name that the player cannot prove its own (no
    // conversion made it, it was changed or copied since, or its stamp was
    // lost or damaged) is the user's file: it is left alone, and the AIFF is
    // made in the MP3's own folder instead, as where the MP3's folder takes
    // no new file. One a conversion made from the MP3 as it is now is used
    // again; one made from another take is converted afresh.
    // An MP3, AIFF or stamp whose state cannot be read is no sign of a
    // change: the conversion fails naming it, and nothing is replaced.
    if (QMaSourceStamp::exists(beside.c_str(), &failure_)) {
        state.besideTaken = !stampOf(path, beside.c_str(), state.kept, &failure_);
        if (!state.besideTaken && state.kept.checkAndRefreshFor(path, beside.c_str(), &failure_, locked)) {
            result_ = beside;
            folder_ = std::move(held);
            return Found::Used;
        }
        if (!state.besideTaken)
            state.replaced = beside;
    } else if (failure_.empty()) {
        // A symbolic link that leads to nothing is the user's name too: a
        // conversion never publishes its AIFF where a name stands.
        struct stat status {};
        state.besideTaken = ::lstat(beside.c_str(), &status) == 0;
    }
    return failure_.empty() ? Found::Convert : Found::Failed;
}

bool QMsConvertMp3::lockConversion(OsiFileLock& lock, const QMsWorkingFolder& folder, const char* path,
                                   const string_ext<char>& output, const string_ext<char>& written,
                                   QMsConvertMp3Progress callback, void* user)
{
    // One conversion into an AIFF at a time: its lock is the AIFF's own,
    // beside it (in the MP3's folder, or its own folder where the MP3's
    // folder takes no new file), so that every open of the MP3, by any path
    // to its folder, and of another MP3 that makes the same AIFF (Song.mp3
    // and Song.MP3) takes one lock. It is taken before the AIFF is looked
    // at again.
    const char* locked = written.c_str();
    bool taken = lock.tryLock(locked);
    if (!taken && lock.contended()) {
        // Another open converts the MP3: this one says that it waits, and
        // answers its stop question meanwhile.
        ProgressReporter(callback, user, path, output.c_str(), reported_).waiting();
        const OsiFileLockWaitTurn waiting(stopTurn());
        taken = lock.lockWhenFree(locked, WaitTurnMs);
    }
    if (stopped_)
        return false;
    if (!taken)
        failure_ = folder.shown(lock.failure());
    return taken;
}

bool QMsConvertMp3::writeAiff(OsdMp3Decoder& decoder, const char* path, const string_ext<char>& output,
                              const string_ext<char>& written, const string_ext<char>& replaced,
                              const QMaSourceStamp& kept, QMsConvertMp3Progress callback, void* user,
                              bool& nameTaken)
{
    // The writer's temporary carries this process's id and its lock, so a
    // conversion killed half-way leaves nothing the next writer keeps.
    OsiWriterTemporary temporary;
    OsdAiffWriter writer;
    if (!temporary.createFile(written.c_str())) {
        failure_ = OsiWriteFailureText(errno, OsiFolderOf(output.c_str()).c_str());
        return false;
    }
    if (!writer.create(temporary.path().c_str(), decoder.samplingRate(), decoder.channels())) {
        temporary.remove();
        return false;
    }
    ProgressReporter progress(callback, user, path, output.c_str(), reported_);
    const Decoded decoded = decodeInto(decoder, writer, progress, stop_);
    // The AIFF an earlier conversion made goes only now, and only while it
    // is still the one that conversion made.
    if (decoded == Decoded::Whole && !replaced.empty()) {
        QMaSourceStamp now;
        if (now.takeMade(replaced.c_str()) && kept.madeUnchanged(now.made()))
            std::remove(replaced.c_str());
    }
    if (decoded == Decoded::Whole && writer.publish(written.c_str())) {
        temporary.keep();
        written_ = written;
        return true;
    }
    stopped_ = decoded == Decoded::Stopped;
    nameTaken = decoded == Decoded::Whole && writer.error() == EEXIST;
    if (!stopped_ && writer.error() != 0)
        failure_ = OsiWriteFailureText(writer.error(), output.c_str());
    writer.discard();
    temporary.remove();
    return false;
}

std::unique_ptr<QMsWorkingFolder> QMsConvertMp3::chooseFolder(const char* path, bool intoOwn,
                                                              const string_ext<char>& beside,
                                                              string_ext<char>& output, string_ext<char>& written)
{
    // Another open's clean-up of a folder is waited for, with the stop
    // question asked.
    const OsiFileLockWaitTurn waiting(stopTurn());
    auto chosen = std::make_unique<QMsWorkingFolder>();
    if (!chosen->choose(intoOwn ? "" : OsiFolderOf(path).c_str(), path)) {
        if (!stopped_)
            failure_ = chosen->reason();
        return nullptr;
    }
    if (chosen->own()) {
        // The AIFF's name beside the MP3, shortened where the own folder's
        // file system takes shorter names.
        const string_ext<char> name = ownNameOf(chosen->path().c_str(), beside.c_str());
        output = string_ext<char>(chosen->path() + "/" + name);
        // Written through the folder that was chosen and checked.
        written = string_ext<char>(chosen->reach() + "/" + name);
    } else {
        output = beside;
        written = beside;
        chosen = std::make_unique<QMsWorkingFolder>();
        if (!chosen->choose(QMsWorkingFolder::besideFor(path).c_str(), path)) {
            if (!stopped_)
                failure_ = chosen->reason();
            return nullptr;
        }
    }
    // The AIFF and its stamp are this conversion's from here on: the
    // clean-up of another conversion of the MP3 leaves them.
    chosen->use(written.c_str());
    chosen->use(stampIn(chosen->reach().c_str(), written.c_str()).c_str());
    return stopped_ ? nullptr : std::move(chosen);
}

bool QMsConvertMp3::writeStamp(QMsWorkingFolder& folder, QMaSourceStamp& stamp, const char* output)
{
    const string_ext<char> stampPath = stampIn(folder.reach().c_str(), output);
    if (!stamp.takeMade(output) || !stamp.write(stampPath.c_str())) {
        failure_ = folder.shown(stamp.failureText());
        return false;
    }
    stampWritten_ = stampPath;
    return true;
}

std::function<bool()> QMsConvertMp3::stopTurn()
{
    return [this] {
        stopped_ = stopped_ || (stop_ && stop_());
        return !stopped_;
    };
}

std::vector<string_ext<char>> QMsConvertMp3::discard()
{
    // The one clean-up of a cancelled open: only what this conversion made
    // goes, and of it nothing that another open of the MP3 uses (it may be
    // playing the AIFF); the folder goes when this conversion made it and
    // that left it empty.
    std::vector<string_ext<char>> left;
    if (folder_)
        left = folder_->removeMadeUnlessUsed({written_, stampWritten_});
    folder_.reset();
    written_.clear();
    stampWritten_.clear();
    return left;
}
