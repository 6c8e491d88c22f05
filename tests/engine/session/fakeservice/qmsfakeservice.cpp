// A stand-in for the four service programs in the session engine's tests.
// Started under the name of the program it plays (QMPlayer, QMRender, QMUtil
// or QMAnalyser) from a test folder, it appends every record that arrives to
// "<folder>/<name>.log" as {int32 id, int32 size, payload}, flushed at once,
// and answers the requests the engine's road needs with the notifications
// the real program would send:
//   QMUtil realiseIRs: notifyFileUpdated, op 6, the mode echoed; while
//     "<folder>/QMUtil.full" exists, notification 8 in its place, as for a
//     design that did not fit the disk;
//   QMPlayer openSession: QMPN_Open_Session with 60 time steps, cued to the
//     requested step; openReference: QMPN_Open_Reference as done; play:
//     twenty playing statuses; stop: an ended status;
//   QMRender render: new job 1, begin, progress 50, end.
// While "<folder>/<name>.hold" exists, answers wait in order and go out once
// it is removed. "<folder>/<name>.heartbeat" holds a heartbeat interval in
// ms, and "<folder>/<name>.clock" the heartbeat's clock in ms while it
// exists; "<folder>/QMUtil.echo" holds a path QMUtil echoes in place of the
// realisation file it was sent. While "<folder>/<name>.malformed" exists,
// every request is answered by a packet header that announces 0x7ffffff0
// bytes. While "<folder>/<name>.stall" exists, the first answer goes out as
// half a packet and the fake stalls: it reads and answers nothing more, not
// even a heartbeat, until it is killed; a stall file that holds "once" is
// removed by the fake that stalls, so the next one serves. A fake that
// stalls writes its process id to "<folder>/<name>.stalled" first. While
// "<folder>/<name>.wait" exists, a fake that starts waits before it listens,
// once it has written its process id to "<folder>/<name>.waiting". While
// "<folder>/<name>.stopatlisten" exists, a fake that starts listens on its
// port, writes its process id to "<folder>/<name>.stopped" and stops itself
// (SIGSTOP) before it accepts, as a program stopped by a debugger would.
// While "<folder>/QMPlayer.send" exists, a play request is answered by the
// packets it describes in place of the statuses, and the file is removed:
// records laid out as in the log ({int32 id, int32 size, payload}), a
// record of id 0 and size 0 ending each packet, so that a test can send
// records of any size side by side.
// "<folder>/<name>.done" appears when the fake has ended.
// An idle fake sleeps on its connection until a request arrives or its
// heartbeat is due. Only while answers are held back, or while its
// heartbeat runs on a clock file, does it also wake every FileLookMs to
// look at the files; a file that starts a fake waiting (.wait) is looked
// at as often. A test waits on what the fake does (its log, its answers,
// its marks), never on how soon it notices a file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <csignal>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coservice.h"
#include "cosync.h"
#include "qmclockedprovider.h"
#include "qmsprotocol.h"

namespace {

// The longest sleep of an idle fake on its connection: a request, the
// client's end or the heartbeat's due moment ends it sooner.
constexpr int32_t IdleWaitMs = 60000;
// How often a fake looks at a file that changes what it does while no
// request arrives: the hold on its answers, its heartbeat's clock, the
// wait at its start.
constexpr int32_t FileLookMs = 20;

struct Answer {
    int32_t id;
    std::vector<uint8_t> payload;
};

std::string folder;
std::string role;
std::deque<Answer> answers;

// The provider, with its socket in reach for bytes no record could carry.
class RawProvider : public QmClockedProvider {
public:
    using QmClockedProvider::QmClockedProvider;
    void writeRaw(const void* bytes, size_t size) const { (void)::write(socket_, bytes, size); }
};

// Sends the first half of the packet that would carry the answer, then
// stops for good: the client is left with a packet that never completes
// and a heartbeat that is never answered. The alarm ends the fake at last.
[[noreturn]] void stallIn(const RawProvider& provider, const Answer& answer)
{
    const OsiIPCommsPacketHeader header{1, static_cast<uint32_t>(sizeof(OsiIPCommsRecordHeader) + answer.payload.size()),
                                        1, 0};
    const OsiIPCommsRecordHeader record{static_cast<uint32_t>(answer.payload.size()), answer.id};
    std::vector<uint8_t> packet(sizeof header + sizeof record);
    std::memcpy(packet.data(), &header, sizeof header);
    std::memcpy(packet.data() + sizeof header, &record, sizeof record);
    packet.insert(packet.end(), answer.payload.begin(), answer.payload.end());
    provider.writeRaw(packet.data(), packet.size() / 2);
    for (;;)
        ::pause();
}

bool exists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Whether the file's first line is text.
bool holds(const std::string& path, const char* text)
{
    char line[64] = {};
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    line[std::strcspn(line, "\n")] = '\0';
    return read && std::strcmp(line, text) == 0;
}

// Writes the fake's process id whole to "<folder>/<role><suffix>".
void writePid(const char* suffix)
{
    const std::string path = folder + role + suffix;
    if (FILE* file = std::fopen((path + ".new").c_str(), "w")) {
        std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
        std::fclose(file);
        std::rename((path + ".new").c_str(), path.c_str());
    }
}

// A fake held at its start: its process id appears whole, then it waits.
void waitAtStart()
{
    const std::string wait = folder + role + ".wait";
    if (!exists(wait))
        return;
    writePid(".waiting");
    while (exists(wait))
        msSleep(FileLookMs);
}

// A fake told to stop between its listen and its accept: its client sees
// the port listening, and a connection it makes is never accepted.
void stopAtListen(int argc, char** argv)
{
    if (argc < 3 || !exists(folder + role + ".stopatlisten"))
        return;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    address.sin_addr.s_addr = ::inet_addr(argv[1]);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0)
        std::exit(OsiServiceCannotListenStatus);
    writePid(".stopped");
    ::raise(SIGSTOP);
    // Let go, it has nothing to serve.
    std::exit(0);
}

void logRecord(int32_t id, int32_t size, const void* payload)
{
    FILE* file = std::fopen((folder + role + ".log").c_str(), "ab");
    if (!file)
        return;
    std::fwrite(&id, sizeof id, 1, file);
    std::fwrite(&size, sizeof size, 1, file);
    std::fwrite(payload, 1, static_cast<size_t>(size), file);
    std::fclose(file);
}

template <class Record>
void answer(int32_t id, const Record& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    answers.push_back({id, std::vector<uint8_t>(bytes, bytes + sizeof record)});
}

void status(int32_t code, bool playing, int32_t position)
{
    QMPN_Status_Data record{};
    record.code = code;
    record.playing = playing ? 1 : 0;
    record.position = position;
    record.gainFactor = 1.0;
    answer(QMPN_Status, record);
}

// The packets "<folder>/<role>.send" describes, each a list of records;
// empty when there is no such file, which is then removed.
std::vector<std::deque<Answer>> packetsToSend()
{
    std::vector<std::deque<Answer>> packets;
    const std::string path = folder + role + ".send";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return packets;
    packets.emplace_back();
    int32_t header[2];
    while (std::fread(header, sizeof header, 1, file) == 1) {
        if (header[0] == 0 && header[1] == 0) {
            packets.emplace_back();
            continue;
        }
        Answer record{header[0], std::vector<uint8_t>(static_cast<size_t>(std::max(header[1], 0)))};
        if (std::fread(record.payload.data(), 1, record.payload.size(), file) != record.payload.size())
            break;
        packets.back().push_back(std::move(record));
    }
    std::fclose(file);
    std::remove(path.c_str());
    return packets;
}

// Sends the described packets, each record as it is, whatever its size.
void sendPackets(OsiServiceProvider& provider, const std::vector<std::deque<Answer>>& packets)
{
    for (const std::deque<Answer>& packet : packets) {
        if (packet.empty())
            continue;
        provider.beginSend();
        for (const Answer& record : packet)
            provider.send(record.id, static_cast<int32_t>(record.payload.size()), record.payload.data());
        provider.endSend();
    }
}

void handleUtil(int32_t id, int32_t size, const void* payload)
{
    QMUtilRealiseIRsRequest request{};
    if (id != QMUR_Realise_IRs || !QmsReadRecord(size, payload, request))
        return;
    QMUtilFileUpdatedData update{};
    std::memcpy(update.path1, request.audioPath, QmsPathSize);
    std::memcpy(update.path2, request.realisationPath, QmsPathSize);
    std::memcpy(update.path3, request.designPath, QmsPathSize);
    if (FILE* file = std::fopen((folder + role + ".echo").c_str(), "r")) {
        std::string text;
        for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
            text += static_cast<char>(c);
        QmsCopyText(update.path2, text.c_str());
        std::fclose(file);
    }
    update.op = QMUR_Realise_IRs;
    update.value = request.mode;
    if (exists(folder + role + ".full")) {
        QMUtilFileUpdateFailedData failed{};
        failed.update = update;
        const std::string text = std::string("No space left on the device that holds \"") + request.designPath + "\".";
        QmsCopyText(failed.message, text.c_str());
        answer(QMUN_File_Update_Failed, failed);
        return;
    }
    answer(QMUN_File_Updated, update);
}

void handlePlayer(int32_t id, int32_t size, const void* payload)
{
    if (id == QMPR_Open_Session) {
        QMPlayerOpenSessionRequest request{};
        if (!QmsReadRecord(size, payload, request))
            return;
        QMPN_Open_Session_Data opened{};
        opened.ok = 1;
        opened.newlyOpened = 1;
        opened.samplingFrequency = 44100.0;
        opened.samplesPerTimeStep = 2205;
        opened.numberOfTimeSteps = 60;
        opened.timeStep = request.startStep;
        opened.format = 0x010006;
        answer(QMPN_Open_Session, opened);
    } else if (id == QMPR_Open_Reference) {
        QMPN_Open_Reference_Data opened{};
        opened.ok = 1;
        answer(QMPN_Open_Reference, opened);
    } else if (id == QMPR_Play) {
        QMPlayerPlayRequest request{};
        if (!QmsReadRecord(size, payload, request))
            return;
        if (exists(folder + role + ".send"))
            return;
        for (int32_t i = 0; i < 20; ++i)
            status(QMPS_Playing, true, request.cueStart + i);
    } else if (id == QMPR_Stop) {
        status(QMPS_Ended, false, 33);
    }
}

void handleRender(int32_t id, int32_t size, const void* payload)
{
    QMRenderRequest request{};
    if (id != QMRR_Render || !QmsReadRecord(size, payload, request))
        return;
    QMRenderNewJobData created{};
    created.jobId = 1;
    std::memcpy(created.sourcePath, request.sourcePath, QmsPathSize);
    std::memcpy(created.destinationPath, request.destinationPath, QmsPathSize);
    answer(QmsJobNewJob, created);
    answer(QmsJobBegin, QmsIntRecord{1});
    QmsJobProgressData progress{};
    progress.jobId = 1;
    progress.percent = 50.0;
    QmsCopyText(progress.text, "Rendering");
    answer(QmsJobProgress, progress);
    QMRenderJobEndData end{};
    end.jobId = 1;
    end.success = 1;
    std::memcpy(end.sourcePath, request.sourcePath, QmsPathSize);
    std::memcpy(end.destinationPath, request.destinationPath, QmsPathSize);
    answer(QmsJobEnd, end);
}

void handle(int32_t id, int32_t size, const void* payload)
{
    logRecord(id, size, payload);
    if (role == "QMUtil")
        handleUtil(id, size, payload);
    else if (role == "QMPlayer")
        handlePlayer(id, size, payload);
    else if (role == "QMRender")
        handleRender(id, size, payload);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    const size_t slash = self.rfind('/');
    folder = slash == std::string::npos ? "" : self.substr(0, slash + 1);
    role = slash == std::string::npos ? self : self.substr(slash + 1);

    // A fake whose client never reached it waits for a connection without
    // end: it must neither keep the test's output open (the test runner
    // would wait for it) nor outlive the test run.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ::alarm(600);
    waitAtStart();
    stopAtListen(argc, argv);

    RawProvider provider(argc, argv, false);
    // A port another program holds: the client starts the fake again.
    if (provider.exitStatus() != 0)
        return provider.exitStatus();
    const std::string clock = folder + role + ".clock";
    provider.setClockFile(clock);
    if (FILE* file = std::fopen((folder + role + ".heartbeat").c_str(), "r")) {
        int interval = 0;
        if (std::fscanf(file, "%d", &interval) == 1 && interval > 0)
            provider.setHeartbeatInterval(interval);
        std::fclose(file);
    }
    while (!provider.isClosed()) {
        int32_t remaining = 0;
        do {
            int32_t id = 0;
            int32_t size = 0;
            void* payload = nullptr;
            if (provider.receive(id, size, payload, remaining)) {
                const bool described = id == QMPR_Play && exists(folder + role + ".send");
                handle(id, size, payload);
                if (described)
                    sendPackets(provider, packetsToSend());
                if (exists(folder + role + ".malformed")) {
                    const OsiIPCommsPacketHeader absurd{1, 0x7ffffff0u, 1, 0};
                    provider.writeRaw(&absurd, sizeof absurd);
                }
            }
        } while (remaining > 0 && provider.isConnected());
        const std::string stall = folder + role + ".stall";
        if (!answers.empty() && exists(stall)) {
            if (holds(stall, "once"))
                std::remove(stall.c_str());
            writePid(".stalled");
            stallIn(provider, answers.front());
        }
        if (!exists(folder + role + ".hold")) {
            while (!answers.empty()) {
                const Answer& next = answers.front();
                provider.send(next.id, static_cast<int32_t>(next.payload.size()), next.payload.data());
                answers.pop_front();
            }
        }
        // Held answers and a clock the test moves on change what the fake
        // must do without a byte arriving: it looks again in moments.
        const bool watching = !answers.empty() || exists(clock);
        if (!provider.isClosed())
            provider.waitForData(provider.heartbeatDueMs(watching ? FileLookMs : IdleWaitMs));
    }
    // Everything that arrived before the close is logged by now. The test
    // may have removed the folder already: then no one waits for the mark.
    if (FILE* done = std::fopen((folder + role + ".done").c_str(), "w"))
        std::fclose(done);
    return 0;
}
