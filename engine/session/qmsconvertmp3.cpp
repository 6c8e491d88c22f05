#include "qmsconvertmp3.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "aiffwriter.h"
#include "cofilelock.h"
#include "copath.h"
#include "mp3decoder.h"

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

// Decodes the whole stream into the writer, cut at the decoder's exact
// length when it knows one. False on a decoding or writing error.
bool decodeInto(OsdMp3Decoder& decoder, OsdAiffWriter& writer, ProgressReporter& progress)
{
    const int32_t channels = decoder.channels();
    const int32_t framesPerFill = QMsConvertMp3::BufferBytes / int32_t(sizeof(int16_t) * channels);
    std::vector<int16_t> buffer(std::size_t(framesPerFill) * std::size_t(channels));
    const int64_t total = decoder.frames();
    int64_t written = 0;
    for (;;) {
        int32_t frames = decoder.read(buffer.data(), framesPerFill);
        if (frames < 0)
            return false;
        if (frames == 0)
            return true;
        if (total >= 0 && written + frames > total)
            frames = int32_t(total - written);
        if (frames > 0 && !writer.write(buffer.data(), frames))
            return false;
        written += frames;
        progress.report(decoder.packetPosition(), decoder.packets());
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

bool QMsConvertMp3::convert(const char* path, QMsConvertMp3Progress callback, void* user)
{
    result_.clear();
    if (!path)
        return false;
    result_ = path;
    string_ext<char> output;
    if (!outputPathFor(path, output))
        return false;
    // An ".aif" of that name may be the user's own file: it is kept, and the
    // caller goes on with the MP3 itself.
    OsiFileStatus existing;
    if (existing.statusOf(output.c_str()))
        return false;

    OsdMp3Decoder decoder;
    if (!decoder.open(path))
        return false;
    // The writer's temporary carries this process's id and its lock, so a
    // conversion killed half-way leaves nothing the next writer keeps.
    OsiWriterTemporary temporary;
    OsdAiffWriter writer;
    if (!temporary.createFile(output.c_str())
        || !writer.create(temporary.path().c_str(), decoder.samplingRate(), decoder.channels()))
        return false;
    ProgressReporter progress(callback, user, path, output.c_str());
    if (!decodeInto(decoder, writer, progress) || !writer.publish(output.c_str()))
        return false;
    temporary.keep();
    result_ = output;
    return true;
}
