#include "qmsconvertmp3.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "aiffwriter.h"
#include "cofile.h"
#include "cofilelock.h"
#include "copath.h"
#include "mp3decoder.h"
#include "qmsworkingfolder.h"

namespace {

// Reports each new 5 % step of the packets decoded so far.
class ProgressReporter {
public:
    ProgressReporter(QMsConvertMp3Progress callback, void* user, const char* input,
                     const char* output)
        : callback_(callback), user_(user)
    {
        Osi_strncpy2(input_, input, sizeof input_);
        Osi_strncpy2(output_, output, sizeof output_);
    }

    void report(int64_t position, int64_t total)
    {
        if (!callback_)
            return;
        const int percent = QMsConvertMp3::percentDone(position, total);
        if (percent == last_)
            return;
        last_ = percent;
        callback_(percent, input_, output_, user_);
    }

private:
    QMsConvertMp3Progress callback_;
    void* user_;
    int last_ = 0;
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

QMsConvertMp3::QMsConvertMp3(const char* path, QMsConvertMp3Progress callback, void* user)
{
    convert(path, callback, user);
}

int QMsConvertMp3::percentDone(int64_t position, int64_t total)
{
    if (total <= 0 || position <= 0)
        return 0;
    if (position >= total)
        return 100;
    return int(std::floor(double(position) * 20.0 / double(total))) * 5;
}

bool QMsConvertMp3::outputPathFor(const char* path, string_ext<char>& output)
{
    output.clear();
    if (!path)
        return false;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    string_ext<char> extension(dot);
    if (extension.toLower() != ".mp3")
        return false;
    output.assign(path, std::size_t(dot - path));
    output += ".aif";
    return true;
}

namespace {

// The modification time of path, in seconds; -1 when it has none.
int64_t modifiedTime(const char* path)
{
    OsiFileStatus status;
    return status.statusOf(path) ? int64_t(status.st_mtime) : -1;
}

} // namespace

bool QMsConvertMp3::convert(const char* path, QMsConvertMp3Progress callback, void* user)
{
    result_.clear();
    stopped_ = false;
    failure_.clear();
    written_.clear();
    madeFolder_.clear();
    if (!path)
        return false;
    result_ = path;
    string_ext<char> beside;
    if (!outputPathFor(path, beside))
        return false;
    // An ".aif" of that name may be the user's own file: it is kept, and the
    // caller goes on with the MP3 itself.
    if (modifiedTime(beside.c_str()) >= 0)
        return false;
    OsdMp3Decoder decoder;
    if (!decoder.open(path))
        return false;

    QMsWorkingFolder folder;
    if (!folder.choose(OsiFolderOf(path).c_str(), path)) {
        failure_ = folder.reason();
        return false;
    }
    const string_ext<char> output = folder.own()
        ? string_ext<char>(folder.path() + "/" + OsiFileNameFromPath(beside.c_str()).name())
        : beside;
    if (folder.own()) {
        // The own folder holds only what conversions made: an AIFF made from
        // the MP3 as it is now is used again, an older one made afresh.
        const int64_t made = modifiedTime(output.c_str());
        if (made >= 0 && made >= modifiedTime(path)) {
            result_ = output;
            return true;
        }
        if (made >= 0)
            std::remove(output.c_str());
    }

    // The writer's temporary carries this process's id and its lock, so a
    // conversion killed half-way leaves nothing the next writer keeps.
    OsiWriterTemporary temporary;
    OsdAiffWriter writer;
    if (!temporary.createFile(output.c_str())) {
        failure_ = OsiWriteFailureText(errno, OsiFolderOf(output.c_str()).c_str());
        folder.removeIfMade();
        return false;
    }
    if (!writer.create(temporary.path().c_str(), decoder.samplingRate(), decoder.channels())) {
        folder.removeIfMade();
        return false;
    }
    ProgressReporter progress(callback, user, path, output.c_str());
    const Decoded decoded = decodeInto(decoder, writer, progress, stop_);
    if (decoded == Decoded::Whole && writer.publish(output.c_str())) {
        temporary.keep();
        result_ = output;
        written_ = output;
        if (folder.made())
            madeFolder_ = folder.path();
        return true;
    }
    stopped_ = decoded == Decoded::Stopped;
    if (!stopped_ && writer.error() != 0)
        failure_ = OsiWriteFailureText(writer.error(), output.c_str());
    writer.discard();
    temporary.remove();
    folder.removeIfMade();
    return false;
}

void QMsConvertMp3::discard()
{
    if (!madeFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(madeFolder_.c_str(), ignored);
    } else if (!written_.empty()) {
        std::remove(written_.c_str());
    }
    written_.clear();
    madeFolder_.clear();
}
