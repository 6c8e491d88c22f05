#include "qmserviceframe.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

#include "cofilelock.h"
#include "copath.h"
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

// The shortest part of a folder or a name kept on either side of the cut.
constexpr size_t KeptEachSide = 8;
constexpr const char* Ellipsis = "\xe2\x80\xa6";
constexpr size_t EllipsisBytes = 3;
// A folder or a name no longer than this gains nothing from being shortened.
constexpr size_t ShortestCut = 2 * KeptEachSide + EllipsisBytes;

// Whether byte starts a UTF-8 character (is not a continuation byte).
bool startsCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// A folder or a file's name where it stands in a text: [first, end).
struct Span {
    size_t first;
    size_t end;
    bool name;

    size_t length() const { return end - first; }
    bool overlaps(const Span& other) const { return first < other.end && other.first < end; }
};

// The paths a text about paths may name: each of them and, for a symbolic
// link, the file it leads to, beside which its lock file lies; and the lock
// file beside each of them where its name was shortened to fit its folder
// (otherwise the path stands in it whole, and is found there).
std::vector<std::string> namedPaths(const std::vector<const char*>& paths)
{
    std::vector<std::string> named;
    const auto addWithLock = [&named](const std::string& path) {
        named.push_back(path);
        const string_ext<char> lock = OsiFileLock::lockFileFor(path.c_str(), false);
        if (lock.compare(0, path.size(), path) != 0)
            named.emplace_back(lock.c_str());
    };
    for (const char* path : paths) {
        if (!path || !*path)
            continue;
        addWithLock(path);
        const string_ext<char> target = OsiLinkTarget(path);
        if (target != path)
            addWithLock(target.c_str());
    }
    return named;
}

// Adds to spans each place in text where part stands, less its first
// `before` bytes (a name's folder), a folder only where a '/' follows it;
// none that overlaps a span already there.
void addSpans(std::vector<Span>& spans, const std::string& text, const std::string& part, size_t before, bool name)
{
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        const Span found{at + before, at + part.size(), name};
        const bool free =
            std::none_of(spans.begin(), spans.end(), [&](const Span& span) { return span.overlaps(found); });
        if (free && (name || text[found.end] == '/'))
            spans.push_back(found);
    }
}

// The places in text where the folders of paths stand before a '/' (a name
// in them follows), and where the names of the files stand after their
// folders; a place where two overlap goes to a folder before a name and to
// the longer of two of a kind. Those too short to be shortened are passed
// over.
std::vector<Span> spansOf(const std::string& text, const std::vector<std::string>& paths)
{
    struct Part {
        std::string text;   // what is looked for
        size_t before;      // its bytes before the span (a name's folder)
        size_t length() const { return text.size() - before; }
    };
    std::vector<Part> folders;
    std::vector<Part> names;
    for (const std::string& path : paths) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > ShortestCut)
            folders.push_back({path.substr(0, slash), 0});
        const size_t name = slash == std::string::npos ? 0 : slash + 1;
        if (path.size() - name > ShortestCut)
            names.push_back({path, name});
    }
    const auto longerFirst = [](const Part& a, const Part& b) { return a.length() > b.length(); };
    std::sort(folders.begin(), folders.end(), longerFirst);
    std::sort(names.begin(), names.end(), longerFirst);
    std::vector<Span> spans;
    for (const Part& folder : folders)
        addSpans(spans, text, folder.text, folder.before, false);
    for (const Part& name : names)
        addSpans(spans, text, name.text, name.before, true);
    return spans;
}

// Shortens the folder or name at span in text in its middle by at least
// excess bytes where it is long enough, else to its shortest; the head ends
// and the tail begins on a character's first byte. Answers the bytes it took
// out.
size_t shortenSpan(std::string& text, const Span& span, size_t excess)
{
    const size_t length = span.length();
    const size_t kept = length > excess + EllipsisBytes + 2 * KeptEachSide ? length - excess - EllipsisBytes
                                                                           : 2 * KeptEachSide;
    size_t headEnd = span.first + kept / 2;
    while (headEnd > span.first && !startsCharacter(text[headEnd]))
        --headEnd;
    size_t tailStart = span.end - (kept - kept / 2);
    while (tailStart < span.end && !startsCharacter(text[tailStart]))
        ++tailStart;
    text.replace(headEnd, tailStart - headEnd, Ellipsis);
    return tailStart - headEnd - EllipsisBytes;
}

// The span shortened next: the longest folder, and once every folder is
// shortened the longest name.
std::vector<Span>::iterator nextSpan(std::vector<Span>& spans)
{
    return std::max_element(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.name != b.name ? a.name : a.length() < b.length();
    });
}

} // namespace

std::string QMServiceFitText(const char* text, size_t bytes, const std::vector<const char*>& paths)
{
    std::string fitted = text ? text : "";
    if (fitted.size() <= bytes)
        return fitted;
    std::vector<Span> spans = spansOf(fitted, namedPaths(paths));
    // Each folder and name is shortened once: a cut takes out all that is
    // needed, or leaves it at its shortest.
    while (fitted.size() > bytes && !spans.empty()) {
        const auto next = nextSpan(spans);
        const Span span = *next;
        const size_t removed = shortenSpan(fitted, span, fitted.size() - bytes);
        spans.erase(next);
        for (Span& later : spans) {
            if (later.first > span.first) {
                later.first -= removed;
                later.end -= removed;
            }
        }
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
