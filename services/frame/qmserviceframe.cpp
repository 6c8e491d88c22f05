#include "qmserviceframe.h"

#include <cmath>
#include <csignal>

#include "cofilelock.h"
#include "costructuredfile.h"
#include "exepath.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"

string_ext<char> QMServiceLibraryFolder()
{
    const std::string folder = osx_get_executable_folder();
    if (folder.empty())
        return {};
    return string_ext<char>(folder + "../lib/");
}

void QMServiceIgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

int32_t QMServiceNextJobId(int32_t& counter)
{
    // Unsigned arithmetic wraps from the largest id to the smallest without
    // overflowing a signed value.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
    if (counter == -1)
        counter = 0;
    return counter;
}

string_ext<char> QMServiceDesignReadFailure(const char* path)
{
    OsiStructuredFile file(QMsProcessDesign::ClassName, QMsProcessDesign::ClassVersion);
    file.open(path, false);
    return file.readFailureText(path);
}

namespace {

// The shortest part of a quoted file name kept on either side of the cut.
constexpr size_t KeptEachSide = 8;
constexpr const char* Ellipsis = "\xe2\x80\xa6";
constexpr size_t EllipsisBytes = 3;

// Whether byte starts a UTF-8 character (is not a continuation byte).
bool startsCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The quoted span [first, end) of text (between its quotes) that is the
// longest; false when none is longer than a shortened one would be.
bool longestQuoted(const std::string& text, size_t& first, size_t& end)
{
    size_t longest = 2 * KeptEachSide + EllipsisBytes;
    bool found = false;
    for (size_t open = text.find('"'); open != std::string::npos;) {
        const size_t close = text.find('"', open + 1);
        if (close == std::string::npos)
            break;
        if (close - open - 1 > longest) {
            longest = close - open - 1;
            first = open + 1;
            end = close;
            found = true;
        }
        open = text.find('"', close + 1);
    }
    return found;
}

} // namespace

std::string QMServiceFitText(const char* text, size_t bytes)
{
    std::string fitted = text ? text : "";
    size_t first = 0;
    size_t end = 0;
    while (fitted.size() > bytes && longestQuoted(fitted, first, end)) {
        const size_t excess = fitted.size() - bytes;
        const size_t length = end - first;
        const size_t kept = length > excess + EllipsisBytes + 2 * KeptEachSide ? length - excess - EllipsisBytes
                                                                               : 2 * KeptEachSide;
        // The head ends and the tail begins on a character's first byte.
        size_t headEnd = first + kept / 2;
        while (headEnd > first && !startsCharacter(fitted[headEnd]))
            --headEnd;
        size_t tailStart = end - (kept - kept / 2);
        while (tailStart < end && !startsCharacter(fitted[tailStart]))
            ++tailStart;
        fitted.replace(headEnd, tailStart - headEnd, Ellipsis);
    }
    if (fitted.size() > bytes) {
        size_t cut = bytes;
        while (cut > 0 && !startsCharacter(fitted[cut]))
            --cut;
        fitted.resize(cut);
    }
    return fitted;
}

double QMServiceJobPercent(int64_t done, int64_t total, bool finished)
{
    if (total <= 0)
        return finished ? 100.0 : 0.0;
    const double percent = std::floor(static_cast<double>(done) * 20.0 / static_cast<double>(total)) * 5.0;
    return percent < 0.0 ? 0.0 : percent > 100.0 ? 100.0 : percent;
}

void QMServiceNotifyJobBegin(OsiServiceProvider* connection, int32_t jobId)
{
    if (!connection)
        return;
    QmsIntRecord record{};
    record.value = jobId;
    QmsSendRecord(*connection, QmsJobBegin, record);
}

void QMServiceNotifyJobProgress(OsiServiceProvider* connection, int32_t jobId, double percent, const char* text)
{
    if (!connection)
        return;
    QmsJobProgressData record{};
    record.jobId = jobId;
    record.percent = percent;
    QmsCopyText(record.text, text);
    QmsSendRecord(*connection, QmsJobProgress, record);
}

void QMServiceRequestQueue::handle(int32_t id, int32_t size, const void* payload)
{
    // The payload lies in the transport's buffer, which the next packet
    // overwrites: the request is copied before anything else is read.
    const auto* bytes = static_cast<const uint8_t*>(payload);
    kept_.push_back({id, std::vector<uint8_t>(bytes, bytes + (size > 0 ? size : 0))});
    if (running_)
        return;
    running_ = true;
    const OsiFileLockWaitTurn waiting([this] {
        QMServiceProcessMessages(connection_, [this](int32_t keptId, int32_t keptSize, const void* keptPayload) {
            handle(keptId, keptSize, keptPayload);
        });
        return !clientGone();
    });
    while (!kept_.empty() && !clientGone()) {
        const Kept request = std::move(kept_.front());
        kept_.pop_front();
        run_(request.id, int32_t(request.payload.size()), request.payload.data());
    }
    kept_.clear();
    running_ = false;
}
