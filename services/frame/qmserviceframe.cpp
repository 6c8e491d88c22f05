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
