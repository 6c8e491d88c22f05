// QMPlayer's request dispatch: every request id of the playback protocol and
// unknown ones (right and wrong sizes), each followed by one turn of the
// playback step the service runs between requests, then a few more turns;
// the provider's end stops and closes whatever still plays.
//
// Output only ever reaches the built-in "null" device. The device name of a
// driver selection or channel query is replaced by "null", an empty name or
// a name no device has (picked by its first byte), and ALSA is pointed at an
// empty configuration in the private folder, so it offers no device to list,
// probe or open. The null device records nothing (its recording variable is
// cleared), and a sound card plays nothing.
//
// The requests' answers go out over one end of a local socket pair whose
// other end this target empties, so the statuses, errors and device and
// channel lists are built and sent as to a client; no port is used.
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "audiodevice.h"
#include "qmfuzz_design.h"
#include "qmfuzz_service.h"
#include "qmplayer.h"
#include "qmserviceframe.h"

namespace {

union Request {
    QMPlayerOpenSessionRequest openSession;
    QMPlayerOpenReferenceRequest openReference;
    QMPlayerPlayRequest play;
    QMPlayerSettingsBlock settings;
    QMPlayerQueryChannelsRequest queryChannels;
    QMPlayerSelectDriverRequest selectDriver;
    QmsIntRecord value;
};
// Every request takes the bytes of the largest record; the seeds are padded
// to it.
static_assert(sizeof(Request) == sizeof(QMPlayerOpenReferenceRequest));

// Ids 0 to 19: the twelve requests and eight ids the player does not know.
constexpr int32_t IdCount = 20;
constexpr int RequestsPerInput = 8;
constexpr int FinalTurns = 4;

// A connected service end over a socket pair; the peer end is emptied after
// every turn so that no send ever waits for room.
class LocalConnection : public OsiServiceProvider {
public:
    LocalConnection() : OsiServiceProvider(0, nullptr, false)
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
            return;
        peer_ = ends[1];
        if (!attachSocket(ends[0], sockaddr_in{}, false))
            ::close(ends[0]);
    }
    ~LocalConnection() override
    {
        close();
        if (peer_ >= 0)
            ::close(peer_);
    }
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    void drain() const
    {
        static char discard[1 << 16];
        while (peer_ >= 0 && recv(peer_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int peer_ = -1;
};

// Sets up the process once: the small design, ALSA without devices and a
// null device that does not record.
bool prepareProcess()
{
    QMServiceIgnoreBrokenPipe();
    const std::string alsaConfiguration = qmfuzz::folder().path("alsa.conf");
    if (FILE* empty = std::fopen(alsaConfiguration.c_str(), "wb"))
        std::fclose(empty);
    setenv("ALSA_CONFIG_PATH", alsaConfiguration.c_str(), 1);
    unsetenv(OsxAudioNullRecordingVariable);
    return qmfuzz::writeSmallDesign(qmfuzz::folder().path("small.qmfr"),
                                    qmfuzz::folder().path(qmfuzz::ServiceInput::SmallDesign));
}

// Replaces a device name by one the audio layer can only find as the null
// device, or not at all.
template <std::size_t N>
void deviceName(char (&field)[N])
{
    static constexpr const char* Names[] = {"null", "", "no such device"};
    const std::size_t pick = uint8_t(field[0]) % (sizeof Names / sizeof Names[0]);
    QmsCopyText(field, Names[pick]);
}

// Replaces the request's paths and device names; answers the record size
// of its id.
std::size_t prepare(qmfuzz::ServiceInput& input, int32_t id, Request& request)
{
    switch (id) {
    case QMPR_Open_Session:
        input.path(request.openSession.audioPath);
        input.path(request.openSession.designPath);
        return sizeof request.openSession;
    case QMPR_Open_Reference:
        input.path(request.openReference.audioPath);
        input.path(request.openReference.designPath);
        return sizeof request.openReference;
    case QMPR_Play:
        return sizeof request.play;
    case QMPR_Settings:
        return sizeof request.settings;
    case QMPR_Query_Channels:
        deviceName(request.queryChannels.device);
        return sizeof request.queryChannels;
    case QMPR_Select_Driver:
        deviceName(request.selectDriver.device);
        return sizeof request.selectDriver;
    default:
        return sizeof request.value;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const bool prepared = prepareProcess();
    if (!prepared)
        return 0;
    qmfuzz::ServiceInput input(data, size);
    LocalConnection connection;
    QMPlayerProvider provider(qmfuzz::moduleFolder());
    provider.setConnection(&connection);
    uint8_t selector = 0, sizeByte = 0;
    Request request;
    for (int i = 0; i < RequestsPerInput && input.next(selector, sizeByte, request); ++i) {
        const int32_t id = selector % IdCount;
        const std::size_t recordSize = prepare(input, id, request);
        provider.dispatch(id, qmfuzz::ServiceInput::size(sizeByte, recordSize), &request);
        provider.play(connection);
        connection.drain();
    }
    for (int turn = 0; turn < FinalTurns; ++turn) {
        provider.play(connection);
        connection.drain();
    }
    return 0;
}
