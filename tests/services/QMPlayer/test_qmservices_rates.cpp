// Low sampling rates through the whole chain: a stereo file at 1000, 4000,
// 6000 and 8000 Hz analysed, its filter realised and synchronised into a
// process design, then rendered by QMRender and played by QMPlayer on the
// null device, both real processes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qmafixtures.h"
#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmaudiorecording.h"
#include "qmservice_fixture.h"
#include "qmsprocessdesign.h"
#include "qmsprotocol.h"
#include "qmtestfiles.h"
#include "../../common/transport_test_util.h"

using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

// The frames of a sound file and the largest magnitude of its samples
// (NaN when any sample is not finite); frames -1 when it does not open.
struct Rendered {
    int64_t frames = -1;
    double peak = 0.0;
};

Rendered readBack(const std::string& path)
{
    Rendered r;
    auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    constexpr int32_t Block = 1024;
    if (!stream || !buffer || !buffer->initialise(2, Block) || !stream->openForReading(path.c_str()))
        return r;
    r.frames = stream->samples();
    for (int64_t done = 0; done < r.frames;) {
        int32_t frame = 0;
        const int32_t n = int32_t(std::min<int64_t>(Block, r.frames - done));
        if (stream->read(buffer.get(), frame, n) != n)
            break;
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < 2; ++c) {
                const double x = buffer->readBuffer(c)[int64_t(f) * buffer->alignment()];
                r.peak = std::isfinite(x) ? std::max(r.peak, std::fabs(x)) : NAN;
            }
        done += n;
    }
    stream->close();
    return r;
}

// A staged service program started for one step of the test, with a client
// connected to it.
struct Running {
    explicit Running(const char* name) : program(qmservice::stagedProgram(name))
    {
        EXPECT_TRUE(program.started());
        EXPECT_TRUE(client.connectTo(program.port));
    }
    Program program;
    Client client;
};

// Renders the session's audio through the design: whether the job ended
// with success, or the failure's message.
std::string render(const std::string& audio, const std::string& design, const std::string& destination)
{
    Running service("QMRender");
    Client& client = service.client;
    QMRenderRequest request{};
    QmsCopyText(request.sourcePath, audio.c_str());
    QmsCopyText(request.designPath, design.c_str());
    QmsCopyText(request.destinationPath, destination.c_str());
    request.format = -1;
    request.eq = 1;
    request.air = 1;
    request.compressor = 1;
    request.bitDepth = -1;
    client.sendRecord(QMRR_Render, request);
    std::string outcome = "no answer";
    client.waitUntil([&] {
        for (const Record& r : client.records) {
            if (r.id == QmsJobEnd) {
                outcome = r.as<QMRenderJobEndData>().success ? "ended" : "ended without success";
                return true;
            }
            if (r.id == QmsJobFailed) {
                outcome = r.as<QMRenderJobFailedData>().message;
                return true;
            }
        }
        return false;
    });
    return outcome;
}

// Opens the session in QMPlayer on the null device and plays it to its end;
// what the player answered.
struct Played {
    QMPN_Open_Session_Data opened{};
    bool ended = false;
    int errors = 0;
    std::string error;   // the first error's message
};

Played play(const std::string& audio, const std::string& design)
{
    Played p;
    Running service("QMPlayer");
    Client& client = service.client;
    QMPlayerOpenSessionRequest open{};
    QmsCopyText(open.audioPath, audio.c_str());
    QmsCopyText(open.designPath, design.c_str());
    client.sendRecord(QMPR_Open_Session, open);
    const int opened = client.waitFor(QMPN_Open_Session);
    if (opened < 0)
        return p;
    p.opened = client.records[size_t(opened)].as<QMPN_Open_Session_Data>();
    QMPlayerSelectDriverRequest driver{};
    QmsCopyText(driver.device, "null");
    driver.count = 2;
    driver.channels[1] = 1;
    client.sendRecord(QMPR_Select_Driver, driver);
    QMPlayerPlayRequest request{};
    request.settings.eq = 1;
    request.settings.air = 1;
    request.settings.compressor = 1;
    request.cueEnd = -1;
    client.sendRecord(QMPR_Play, request);
    int acknowledged = 0;
    client.waitUntil([&] {
        int statuses = 0;
        for (const Record& r : client.records) {
            if (r.id == QMPN_Error)
                return true;
            if (r.id != QMPN_Status)
                continue;
            ++statuses;
            if (r.as<QMPN_Status_Data>().code != QMPS_Playing)
                return true;
        }
        // Acknowledged as the engine does, ten at a time.
        for (; statuses - acknowledged >= 10; acknowledged += 10) {
            const QmsIntRecord ten{10};
            client.sendRecord(QMPR_Acknowledge_Status, ten);
        }
        return false;
    });
    for (const Record& r : client.records) {
        p.errors += r.id == QMPN_Error ? 1 : 0;
        if (r.id == QMPN_Error && p.error.empty())
            p.error = r.as<QMPN_Error_Data>().message;
        p.ended = p.ended || (r.id == QMPN_Status && r.as<QMPN_Status_Data>().code == QMPS_Ended);
    }
    return p;
}

} // namespace

TEST(LowRates, RenderAndPlayAFileAtRatesFrom1000To8000Hz)
{
    ASSERT_TRUE(qmafixture::loadModule());
    qmtest::NullRecording recording;
    for (const int32_t rate : {1000, 4000, 6000, 8000}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        qmtest::TempFolder folder("qmrates");
        ASSERT_TRUE(folder.ok());
        qmasession::SessionSettings settings;
        settings.audio.rate = rate;
        settings.audio.frames = 3 * int64_t(rate);
        settings.audio.frequency = rate / 10.0;
        qmasession::Session session;
        ASSERT_TRUE(qmasession::createSession(folder.path(""), session, settings));
        session.document->close();
        session.document.reset();
        const std::string design = folder.path("session.qmir");
        {
            qmafixture::Ref<QMaFilterRealisationFile> file(
                new QMaFilterRealisationFile(session.realisationFile.c_str()));
            qmafixture::Ref<QMsProcessDesign> process(new QMsProcessDesign(design.c_str()));
            process->synchronise(file.get(), nullptr, 0, true);
        }

        const std::string destination = folder.path("rendered.wav");
        EXPECT_EQ(render(session.audio, design, destination), "ended");
        const Rendered rendered = readBack(destination);
        EXPECT_EQ(rendered.frames, settings.audio.frames);
        EXPECT_GT(rendered.peak, 0.01) << "the bursts come out";
        EXPECT_LT(rendered.peak, 1.0) << "finite and limited";

        const Played played = play(session.audio, design);
        EXPECT_EQ(played.error, "");
        EXPECT_EQ(played.opened.ok, 1);
        EXPECT_EQ(double(played.opened.samplingFrequency), double(rate)); // a copy: the record is packed
        EXPECT_TRUE(played.ended);
        EXPECT_EQ(played.errors, 0);
        // The null device recorded the played sound at the file's rate.
        const qmtest::RecordedSound sound = qmtest::readRecording(recording.path());
        ASSERT_TRUE(sound.ok);
        EXPECT_EQ(sound.rate, rate);
        float peak = 0.0f;
        for (float x : sound.samples)
            peak = std::isfinite(x) ? std::max(peak, std::fabs(x)) : NAN;
        EXPECT_GT(peak, 0.01f) << "the bursts are played";
        EXPECT_LT(peak, 1.0f) << "finite and limited";
    }
}
