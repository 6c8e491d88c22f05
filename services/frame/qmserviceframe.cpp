#include "qmserviceframe.h"

#include <cmath>
#include <csignal>

#include "exepath.h"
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
