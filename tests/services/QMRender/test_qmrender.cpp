// QMRender as a real process: a session's audio rendered through its process
// design into a new sound file of the source's length, with the job
// notifications in order; two queued jobs; kills of a queued and of the
// running job; sources that cannot be opened and destinations that would
// overwrite an input or that cannot be made (a name too long, a folder);
// renders that their type cannot hold, a disk that fills and a device's
// error under a long folder; a source cut short while it renders; requests
// of the wrong size; the service's end when its client closes or it is
// killed mid-job; and
// renders whose output cannot be taken back, again and again and under a
// long folder; and renders whose design's lock file cannot be made, each
// compared with the sound of the design.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "qmarealisation.h"
#include "qmasession_fixture.h"
#include "qmiofaultsweep.h"
#include "qmservice_fixture.h"
#include "qmsoundfile.h"
#include "qmsprocessdesign.h"
#include "qmsprocessor_fixture.h"
#include "qmsprotocol.h"
#include "qmswavestream.h"
#include "qmtestfiles.h"
#include "qmtestlock.h"
#include "../../common/transport_test_util.h"

namespace fs = std::filesystem;
using qmservice::Client;
using qmservice::Program;
using qmservice::Record;

namespace {

const std::string kProgram = qmservice::stagedProgram("QMRender");

// The frames of a sound file; -1 when it does not open.
int64_t framesOf(const std::string& path)
{
    auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
    if (!stream || !stream->openForReading(path.c_str()))
        return -1;
    const int64_t frames = stream->samples();
    stream->close();
    return frames;
}

// The path in double quotes, as messages name files.
std::string quoted(const std::string& path)
{
    std::string text(1, '"');
    text += path;
    text += '"';
    return text;
}

// The names in a folder.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RenderServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qmafixture::loadModule());
        ASSERT_TRUE(temp_.ok());
        ASSERT_TRUE(qmasession::createSession(temp_.path(""), session_));
        session_.document->close();
        session_.document.reset();
        design_ = temp_.path("session.qmir");
        {
            qmafixture::Ref<QMaFilterRealisationFile> file(
                new QMaFilterRealisationFile(session_.realisationFile.c_str()));
            qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(design_.c_str()));
            design->synchronise(file.get(), nullptr, 0, true);
        }
        ASSERT_TRUE(fs::exists(design_));
        fs::create_directory(temp_.path("out"));
        ASSERT_TRUE(program_.started());
        ASSERT_TRUE(client_.connectTo(program_.port));
    }

    // A stereo burst file at the session's rate, seconds long, and a flat
    // design of the session's time step that covers it (longDesign_).
    std::string longAudio(double seconds)
    {
        const std::string path = temp_.path("long.wav");
        qmasession::BurstSignal bursts;
        bursts.frames = int64_t(seconds * bursts.rate);
        EXPECT_TRUE(qmasession::writeBursts(path, bursts));
        qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(design_.c_str()));
        const int step = design->analysisFramework()->samplesPerTimeStep();
        qmsprocessor::Realisation flat = qmsprocessor::flat(2, int(bursts.frames / step) + 1);
        flat.step = step;
        longDesign_ = temp_.path("long.qmir");
        EXPECT_TRUE(qmsprocessor::makeDesign(longDesign_, flat, true));
        return path;
    }

    std::string output(const std::string& name) const { return temp_.path("out/" + name); }

    // A render request of the whole chain with a gain of 1.5 dB; the
    // fixture's design unless another is given.
    QMRenderRequest renderRequest(const std::string& source, const std::string& destination,
                                  const std::string& design = "", int32_t format = -1) const
    {
        QMRenderRequest request{};
        QmsCopyText(request.sourcePath, source.c_str());
        QmsCopyText(request.designPath, (design.empty() ? design_ : design).c_str());
        QmsCopyText(request.destinationPath, destination.c_str());
        request.format = format;
        request.eq = 1;
        request.air = 1;
        request.compressor = 1;
        request.roomEQ = 0;
        request.solo = 0;
        request.bitDepth = -1;
        request.gain = 1.5;
        return request;
    }

    // The request as the one record of a raw packet.
    static Bytes renderPacket(const QMRenderRequest& request)
    {
        Bytes payload(sizeof request);
        std::memcpy(payload.data(), &request, sizeof request);
        return packetBytes({{QMRR_Render, payload}});
    }

    void render(const std::string& source, const std::string& destination, const std::string& design = "",
                int32_t format = -1)
    {
        client_.sendRecord(QMRR_Render, renderRequest(source, destination, design, format));
    }

    void kill(int32_t jobId)
    {
        QmsIntRecord request{};
        request.value = jobId;
        client_.sendRecord(QMRR_Kill, request);
    }

    // Index of the job's record with that id; -1 when it never came.
    int indexOf(int32_t id, int32_t jobId) const
    {
        for (size_t i = 0; i < client_.records.size(); ++i)
            if (client_.records[i].id == id && client_.records[i].as<int32_t>() == jobId)
                return int(i);
        return -1;
    }

    qmtest::TempFolder temp_{"qmrender"};
    qmasession::Session session_;
    std::string design_;
    std::string longDesign_;
    Program program_{kProgram};
    Client client_;
};

TEST_F(RenderServiceTest, RendersASessionIntoAFileOfTheSourcesLengthWithProgressInFivePercentSteps)
{
    const std::string destination = output("rendered.wav");
    render(session_.audio, destination);
    const int32_t job = 1;
    ASSERT_GE(client_.waitForJob(QmsJobEnd, job), 0);

    const std::vector<Record> records = client_.recordsOf(job);
    ASSERT_GE(records.size(), 4u);
    ASSERT_EQ(records.front().id, QmsJobNewJob);
    ASSERT_EQ(records.front().payload.size(), sizeof(QMRenderNewJobData));
    const auto created = records.front().as<QMRenderNewJobData>();
    EXPECT_EQ(std::string(created.sourcePath), session_.audio);
    EXPECT_EQ(std::string(created.destinationPath), destination);
    EXPECT_EQ(records[1].id, QmsJobBegin);
    EXPECT_EQ(records[1].payload.size(), 4u);

    double last = -1.0;
    for (size_t i = 2; i + 1 < records.size(); ++i) {
        ASSERT_EQ(records[i].id, QmsJobProgress);
        ASSERT_EQ(records[i].payload.size(), sizeof(QmsJobProgressData));
        const auto data = records[i].as<QmsJobProgressData>();
        const double percent = data.percent;
        if (i == 2) {
            EXPECT_EQ(percent, 0.0);
        }
        EXPECT_EQ(std::fmod(percent, 5.0), 0.0);
        EXPECT_GT(percent, last);
        EXPECT_LE(percent, 100.0);
        EXPECT_STREQ(data.text, "Rendering");
        last = percent;
    }
    EXPECT_EQ(last, 100.0);

    const Record& ended = records.back();
    ASSERT_EQ(ended.payload.size(), sizeof(QMRenderJobEndData));
    const auto data = ended.as<QMRenderJobEndData>();
    EXPECT_EQ(data.success, 1);
    EXPECT_EQ(std::string(data.sourcePath), session_.audio);
    EXPECT_EQ(std::string(data.destinationPath), destination);
    EXPECT_EQ(data.zero[0] | data.zero[1] | data.zero[2], 0);

    // The destination, and nothing else, is left, as long as the source.
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"rendered.wav"});
    EXPECT_EQ(framesOf(destination), framesOf(session_.audio));
}

TEST_F(RenderServiceTest, QueuedJobsRunInTurnAndKillsEndTheQueuedAndTheRunningJob)
{
    const std::string source = longAudio(60.0);
    render(source, output("first.wav"), longDesign_);
    render(session_.audio, output("second.wav"));
    render(session_.audio, output("third.wav"));
    const int32_t first = 1, second = 2, third = 3;
    ASSERT_GE(client_.waitForJob(QmsJobNewJob, third), 0);
    // Ids are answered at once, in order.
    EXPECT_LT(indexOf(QmsJobNewJob, first), indexOf(QmsJobNewJob, second));
    ASSERT_GE(client_.waitForJob(QmsJobBegin, first), 0);

    // A queued job leaves at once as ended without success; the first goes on.
    kill(second);
    const int ended = client_.waitForJob(QmsJobEnd, second);
    ASSERT_GE(ended, 0);
    const auto data = client_.records[ended].as<QMRenderJobEndData>();
    EXPECT_EQ(data.success, 0);
    EXPECT_EQ(std::string(data.destinationPath), output("second.wav"));
    EXPECT_EQ(indexOf(QmsJobFailed, first), -1);

    // The running job, named by -1, fails at its next step and leaves nothing.
    kill(QmsRunningJobId);
    const int failed = client_.waitForJob(QmsJobFailed, first);
    ASSERT_GE(failed, 0);
    const auto failure = client_.records[failed].as<QMRenderJobFailedData>();
    EXPECT_EQ(client_.records[failed].payload.size(), sizeof(QMRenderJobFailedData));
    EXPECT_STREQ(failure.message, "Rendering terminated");
    EXPECT_EQ(failure.code, -1);
    EXPECT_EQ(indexOf(QmsJobEnd, first), -1);

    // The third job begins only after the first failed, and completes.
    ASSERT_GE(client_.waitForJob(QmsJobEnd, third), 0);
    EXPECT_GT(indexOf(QmsJobBegin, third), failed);
    EXPECT_EQ(indexOf(QmsJobBegin, second), -1);
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"third.wav"});

    // Kills of an unknown job or of no running job are ignored.
    kill(77);
    kill(QmsRunningJobId);
    render(session_.audio, output("fourth.wav"));
    const int32_t fourth = 4;
    ASSERT_GE(client_.waitForJob(QmsJobEnd, fourth), 0);
    EXPECT_EQ(indexOf(QmsJobEnd, 77), -1);
}

TEST_F(RenderServiceTest, JobsThatCannotOpenOrWouldOverwriteAnInputFailAfterBeginningWithTheirCause)
{
    const qmtest::Bytes audioBefore = qmtest::readBytes(session_.audio);
    const qmtest::Bytes designBefore = qmtest::readBytes(design_);
    const std::string notes = temp_.path("notes.txt");
    qmtest::writeBytes(notes, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    const std::string linkToAudio = temp_.path("out/link.wav");
    fs::create_symlink(session_.audio, linkToAudio);
    // Designs whose header is whole but whose records are not all there, and
    // a design of the session's 3 s for audio of 10 s: rendering them would
    // write audio that no segment filtered.
    const std::string cut = temp_.path("cut.qmir");
    qmtest::writeBytes(cut, qmtest::Bytes(designBefore.begin(), designBefore.begin() + designBefore.size() / 2));
    const std::string pastEnd = temp_.path("past-end.qmir");
    {
        qmafixture::Ref<QMsProcessDesign> design(new QMsProcessDesign(design_.c_str()));
        qmtest::Bytes bytes = designBefore;
        const int64_t beyond = int64_t(bytes.size()) + 4096;
        std::memcpy(bytes.data() + design->segmentTablePosition(), &beyond, sizeof beyond);
        qmtest::writeBytes(pastEnd, bytes);
    }
    const std::string tenSeconds = longAudio(10.0);
    // A design whose lock file cannot be opened (here a folder, as another
    // user's lock would be): no wait can help, and the failure names it.
    const std::string lockedDesign = temp_.path("locked.qmir");
    qmtest::writeBytes(lockedDesign, designBefore);
    fs::create_directory(lockedDesign + ".lck");
    const std::string lockedText =
        "The lock file \"" + lockedDesign + ".lck\" can't be tested or taken over: Is a directory.";
    struct Case {
        const char* name;
        std::string source, destination, design;
        std::string message; // the failure says what happened
    };
    const auto badDesign = [](const std::string& path) {
        return "The design file \"" + path + "\" is missing, incomplete or damaged: \"" + path
               + "\" is damaged or not a file of this kind.";
    };
    const char* const anInput = "The destination is one of the render's inputs";
    const Case cases[] = {
        {"missing source", temp_.path("missing.wav"), output("a.wav"), "",
         quoted(temp_.path("missing.wav")) + " could not be read: No such file or directory."},
        {"source that is no audio", notes, output("b.wav"), "", "Can't open source"},
        {"missing design", session_.audio, output("c.wav"), temp_.path("missing.qmir"),
         "The design file \"" + temp_.path("missing.qmir") + "\" is missing, incomplete or damaged: \""
             + temp_.path("missing.qmir") + "\" could not be read: No such file or directory."},
        {"destination in a missing folder", session_.audio, temp_.path("nowhere/d.wav"), "",
         quoted(temp_.path("nowhere/d.wav")) + " could not be written: No such file or directory."},
        {"destination is the source", session_.audio, session_.audio, "", anInput},
        {"destination names the source otherwise", session_.audio, temp_.path("out/../session.wav"), "", anInput},
        {"destination links to the source", session_.audio, linkToAudio, "", anInput},
        {"destination is the design", session_.audio, design_, "", anInput},
        {"design cut to half", session_.audio, output("e.wav"), cut, badDesign(cut)},
        {"design table past its end", session_.audio, output("f.wav"), pastEnd, badDesign(pastEnd)},
        {"design shorter than the audio", tenSeconds, output("g.wav"), design_,
         "The design is shorter than the source: it was made for another file"},
        {"design whose lock cannot be tested", session_.audio, output("h.wav"), lockedDesign, lockedText},
    };
    int32_t job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        render(c.source, c.destination, c.design);
        const int failed = client_.waitForJob(QmsJobFailed, job);
        ASSERT_GE(failed, 0);
        const auto data = client_.records[failed].as<QMRenderJobFailedData>();
        EXPECT_EQ(std::string(data.message), c.message);
        EXPECT_EQ(data.code, -1);
        EXPECT_EQ(std::string(data.destinationPath), c.destination);
        const std::vector<Record> records = client_.recordsOf(job);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].id, QmsJobNewJob);
        EXPECT_EQ(records[1].id, QmsJobBegin);
    }
    EXPECT_EQ(qmtest::readBytes(session_.audio), audioBefore);
    EXPECT_EQ(qmtest::readBytes(design_), designBefore);
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"link.wav"});
    // The service goes on with the next job.
    render(session_.audio, output("good.wav"));
    const int ended = client_.waitForJob(QmsJobEnd, ++job);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(client_.records[size_t(ended)].as<QMRenderJobEndData>().success, 1);
}

TEST_F(RenderServiceTest, RequestsOfAnotherSizeOrIdAreDroppedWithoutAnswer)
{
    QMRenderRequest request{};
    client_.send(QMRR_Render, sizeof request - 1, &request);
    client_.send(QMRR_Render, sizeof request + 8, std::vector<uint8_t>(sizeof request + 8).data());
    client_.send(QMRR_Kill, 8, &request);
    client_.send(QmsJobNewJob, sizeof request, &request);

    // Paths that fill their whole fields are cut at their last byte.
    std::memset(request.sourcePath, 's', sizeof request.sourcePath);
    std::memset(request.destinationPath, 'd', sizeof request.destinationPath);
    client_.sendRecord(QMRR_Render, request);
    ASSERT_GE(client_.waitFor(QmsJobFailed), 0);
    const auto created = client_.records.front().as<QMRenderNewJobData>();
    EXPECT_EQ(client_.records.front().id, QmsJobNewJob);
    EXPECT_EQ(created.jobId, 1);
    EXPECT_EQ(std::string(created.sourcePath), std::string(1023, 's'));
    EXPECT_EQ(std::string(created.destinationPath), std::string(1023, 'd'));
}

TEST_F(RenderServiceTest, TheServiceEndsOnItsClientsCloseOrIsSeenToDieAndNeverLeavesAPartialDestination)
{
    const std::string source = longAudio(60.0);
    render(source, output("closed.wav"), longDesign_);
    const int32_t job = 1;
    ASSERT_GE(client_.waitForJob(QmsJobBegin, job), 0);
    EXPECT_TRUE(client_.close(qmservice::PatienceMs));
    EXPECT_EQ(program_.exitStatus(), 0);
    // The service that closed removed its unfinished output.
    EXPECT_TRUE(namesIn(temp_.path("out")).empty());

    Program killed(kProgram);
    Client client;
    ASSERT_TRUE(killed.started());
    ASSERT_TRUE(client.connectTo(killed.port));
    client.sendRecord(QMRR_Render, renderRequest(source, output("killed.wav"), longDesign_));
    ASSERT_GE(client.waitForJob(QmsJobBegin, job), 0);
    killed.kill();
    EXPECT_TRUE(client.waitUntil([&] { return client.isClosed(); }));
    // A killed service leaves at most its temporary file, never the destination.
    EXPECT_FALSE(fs::exists(output("killed.wav")));
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

// A source cut to a quarter in place while it renders (its header still
// announcing the whole length): the job fails with a message naming the
// source instead of ending as a success padded with silence, and no partial
// destination is left.
TEST_F(RenderServiceTest, ASourceCutShortWhileItRendersFailsTheJobNamingTheSourceAndLeavesNothing)
{
    const std::string source = longAudio(60.0);
    render(source, output("cut.wav"), longDesign_);
    const int32_t job = 1;
    ASSERT_GE(client_.waitForJob(QmsJobBegin, job), 0);
    fs::resize_file(source, fs::file_size(source) / 4);
    const int failed = client_.waitForJob(QmsJobFailed, job);
    ASSERT_GE(failed, 0);
    EXPECT_STREQ(client_.records[size_t(failed)].as<QMRenderJobFailedData>().message,
                 ("The source \"" + source + "\" ended early: it was changed while it was read.").c_str());
    EXPECT_LT(indexOf(QmsJobEnd, job), 0);
    EXPECT_TRUE(namesIn(temp_.path("out")).empty());
}

TEST_F(RenderServiceTest, GarbageFromItsClientMidRenderEndsTheServiceWithoutAPartialFile)
{
    // This test talks to a program of its own over a raw connection.
    program_.kill();
    const std::string source = longAudio(60.0);
    Program program(kProgram);
    ASSERT_TRUE(program.started());
    const int raw = program.connectRaw();
    ASSERT_GE(raw, 0);
    // One whole render request as a raw packet, then garbage once it runs.
    ASSERT_TRUE(writeAll(raw, renderPacket(renderRequest(source, output("garbage.wav"), longDesign_))));
    // The render runs once its temporary file appears.
    const auto start = qmservice::Clock::now();
    while (namesIn(temp_.path("out")).empty() && qmservice::msSince(start) < qmservice::PatienceMs)
        msSleep(5);
    ASSERT_FALSE(namesIn(temp_.path("out")).empty());
    ASSERT_TRUE(writeAll(raw, patternBytes(64, 3)));
    EXPECT_EQ(program.exitStatus(), 0);
    ::close(raw);
    EXPECT_TRUE(namesIn(temp_.path("out")).empty());
    EXPECT_TRUE(qmservice::noChildrenLeft());
}

// The output types of Record As (libsndfile codes), as the dialog offers
// them, with the encoding libsndfile reads back from each render of a 16-bit
// and of a float source: the one the type names, or where it names none the
// source's own, 16-bit PCM where the type cannot hold that; 0 where the type
// cannot hold the stereo render at all. Where a type names its byte order,
// the file begins with the mark of that order.
struct OutputType {
    const char* name;
    int32_t format;
    int32_t from16Bit;
    int32_t fromFloat;
    const char* mark;
};
const OutputType kOutputTypes[] = {
    {"16 bit PCM Wave", 0x00010002, SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, nullptr},
    {"24 bit PCM Wave", 0x00010003, SF_FORMAT_WAV | SF_FORMAT_PCM_24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, nullptr},
    {"32 bit PCM Wave", 0x00010004, SF_FORMAT_WAV | SF_FORMAT_PCM_32, SF_FORMAT_WAV | SF_FORMAT_PCM_32, nullptr},
    {"IEEE float PCM Wave", 0x00010006, SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_FLOAT, nullptr},
    {"IEEE double PCM Wave", 0x00010007, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, nullptr},
    {"IMA ADPCM", 0x00010012, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, nullptr},
    {"Microsoft ADPCM", 0x00010013, SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, nullptr},
    {"u-law", 0x00010010, SF_FORMAT_WAV | SF_FORMAT_ULAW, SF_FORMAT_WAV | SF_FORMAT_ULAW, nullptr},
    {"A-law", 0x00010011, SF_FORMAT_WAV | SF_FORMAT_ALAW, SF_FORMAT_WAV | SF_FORMAT_ALAW, nullptr},
    {"16 bit PCM AIFF", 0x00020002, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, nullptr},
    {"24 bit PCM AIFF", 0x00020003, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, nullptr},
    {"32 bit PCM AIFF", 0x00020004, SF_FORMAT_AIFF | SF_FORMAT_PCM_32, SF_FORMAT_AIFF | SF_FORMAT_PCM_32, nullptr},
    {"IEEE float PCM AIFF", 0x00020006, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, nullptr},
    {"IEEE double PCM AIFF", 0x00020007, SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, SF_FORMAT_AIFF | SF_FORMAT_DOUBLE,
     nullptr},
    {"Flac", 0x00170000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, nullptr},
    {"Ogg Vorbis", 0x00200060, SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_OGG | SF_FORMAT_VORBIS, nullptr},
    {"NeXT/Sun", 0x20030000, SF_FORMAT_AU | SF_FORMAT_PCM_16, SF_FORMAT_AU | SF_FORMAT_FLOAT, ".snd"},
    {"DEC", 0x10030000, SF_FORMAT_AU | SF_FORMAT_PCM_16, SF_FORMAT_AU | SF_FORMAT_FLOAT, "dns."},
    {"Amiga IFF/8SVX", 0x00060000, 0, 0, nullptr},
    {"Sphere NIST", 0x00070000, SF_FORMAT_NIST | SF_FORMAT_PCM_16, SF_FORMAT_NIST | SF_FORMAT_PCM_16, nullptr},
    {"Raw PCM Data", 0x00040000, SF_FORMAT_RAW | SF_FORMAT_PCM_16, SF_FORMAT_RAW | SF_FORMAT_FLOAT, nullptr},
    {"Paris", 0x20050000, SF_FORMAT_PAF | SF_FORMAT_PCM_16, SF_FORMAT_PAF | SF_FORMAT_PCM_16, " paf"},
};
constexpr int32_t kDoubleWave = 0x00010007;

// Bytes of one sample of a raw file's subtype.
int64_t rawSampleBytes(int32_t subtype)
{
    return subtype == SF_FORMAT_FLOAT ? 4 : 2;
}

// The refusal of a type of one channel for a stereo render.
const char* const kOneChannelOnly = "Can't write the destination in this format: it holds only one channel, and this "
                                    "recording has 2. Choose a type that holds 2 channels, such as Wave, AIFF or FLAC.";

TEST_F(RenderServiceTest, EveryOutputTypeIsWrittenInTheEncodingItNamesOrRefusedAtTheStartSayingWhy)
{
    ASSERT_EQ(std::size(kOutputTypes), 22u);
    // The session's float source, and the same sound in 16 bits.
    const std::string source16 = temp_.path("session16.wav");
    {
        const qmtest::SoundFileContent audio = qmtest::readSoundFile(session_.audio);
        ASSERT_EQ(audio.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        SF_INFO info = qmtest::soundDescription(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, audio.info.samplerate);
        SNDFILE* file = sf_open(source16.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(sf_writef_double(file, audio.samples.data(), audio.info.frames), audio.info.frames);
        ASSERT_EQ(sf_close(file), 0);
    }
    int32_t job = 0;
    // Renders the source into the type; the job's last record.
    const auto renderInto = [&](const std::string& source, const std::string& destination, int32_t format) {
        render(source, destination, "", format);
        ++job;
        EXPECT_TRUE(client_.waitUntil([&] { return indexOf(QmsJobEnd, job) >= 0 || indexOf(QmsJobFailed, job) >= 0; }));
        return client_.recordsOf(job);
    };
    const int64_t frames = framesOf(session_.audio);
    for (const bool floatSource : {false, true}) {
        const std::string& source = floatSource ? session_.audio : source16;
        // The same render in doubles is the sound each type is compared with.
        const std::string reference = output(floatSource ? "reference-float.wav" : "reference-16.wav");
        ASSERT_EQ(renderInto(source, reference, kDoubleWave).back().id, QmsJobEnd);
        const qmtest::SoundFileContent expected = qmtest::readSoundFile(reference);
        ASSERT_EQ(expected.info.frames, frames);
        for (const OutputType& type : kOutputTypes) {
            SCOPED_TRACE(testing::Message() << type.name << (floatSource ? " from float" : " from 16 bit"));
            const int32_t written = floatSource ? type.fromFloat : type.from16Bit;
            const std::string destination = output("typed" + std::to_string(job + 1));
            const std::vector<Record> records = renderInto(source, destination, type.format);
            if (written == 0) {
                // Refused before any work, saying why: begin, then the
                // failure; nothing written.
                ASSERT_EQ(records.size(), 3u);
                EXPECT_EQ(records[1].id, QmsJobBegin);
                ASSERT_EQ(records[2].id, QmsJobFailed);
                EXPECT_STREQ(records[2].as<QMRenderJobFailedData>().message, kOneChannelOnly);
                EXPECT_FALSE(fs::exists(destination));
                continue;
            }
            ASSERT_EQ(records.back().id, QmsJobEnd);
            EXPECT_EQ(records.back().as<QMRenderJobEndData>().success, 1);
            const int32_t subtype = written & SF_FORMAT_SUBMASK;
            // A raw file has no header: its size tells the encoding.
            const bool raw = (written & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW;
            if (raw) {
                EXPECT_EQ(int64_t(fs::file_size(destination)), frames * 2 * rawSampleBytes(subtype));
            }
            const qmtest::SoundFileContent read = qmtest::readSoundFile(
                destination, raw ? qmtest::soundDescription(written, 2, expected.info.samplerate) : SF_INFO{});
            EXPECT_EQ(read.info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), written);
            if (type.mark) {
                const qmtest::Bytes bytes = qmtest::readBytes(destination);
                EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), type.mark);
            }
            // ADPCM pads its last block; every other type is exactly as long
            // as the source.
            const bool adpcm = subtype == SF_FORMAT_IMA_ADPCM || subtype == SF_FORMAT_MS_ADPCM;
            EXPECT_GE(read.info.frames, frames);
            EXPECT_LE(read.info.frames, adpcm ? frames + 2048 : frames);
            const qmtest::SoundDifference difference = qmtest::soundDifference(expected.samples, read.samples);
            EXPECT_TRUE(difference.within(qmtest::encodingTolerance(subtype)))
                << "largest error " << difference.largest << ", relative RMS " << difference.relativeRms;
        }
    }
}

TEST_F(RenderServiceTest, WhatTheWriterCannotMakeFailsAtTheStartAndTheNextJobIsServed)
{
    fs::create_directory(output("folder.wav"));
    struct Case {
        const char* name;
        std::string destination;
        int32_t format;
        std::string message;
    };
    // Amiga IFF/8SVX holds one channel only: a stereo render cannot be one,
    // and the refusal says so. A type the writer does not know at all is
    // refused as such. A destination that cannot be made is named with the
    // system's cause: a name longer than its folder takes is no folder that
    // cannot be written.
    const std::string name256 = output(std::string(252, 'n') + ".wav");
    const std::string name300 = output(std::string(296, 'n') + ".wav");
    const Case cases[] = {
        {"8SVX", output("a.svx"), 0x60000, kOneChannelOnly},
        {"8SVX 8 bit", output("b.svx"), 0x60001, kOneChannelOnly},
        {"8SVX 16 bit", output("c.svx"), 0x60002, kOneChannelOnly},
        {"8SVX 16 bit big endian", output("d.svx"), 0x20060002, kOneChannelOnly},
        {"unknown type", output("f.unknown"), 0x0FF00002, "Can't write the destination in this format"},
        {"destination is a folder", output("folder.wav"), -1,
         quoted(output("folder.wav")) + " could not be written: Is a directory."},
        {"destination under a file", temp_.path("session.wav/e.wav"), -1,
         quoted(temp_.path("session.wav/e.wav")) + " could not be written: Not a directory."},
        {"a name of 256 bytes", name256, -1, quoted(name256) + " could not be written: File name too long."},
        {"a name of 300 bytes", name300, -1, quoted(name300) + " could not be written: File name too long."},
    };
    int32_t job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++job;
        render(session_.audio, c.destination, "", c.format);
        const int failed = client_.waitForJob(QmsJobFailed, job);
        ASSERT_GE(failed, 0);
        const auto data = client_.records[failed].as<QMRenderJobFailedData>();
        EXPECT_EQ(std::string(data.message), c.message);
        EXPECT_EQ(data.code, -1);
        // No progress: the job failed before any work was done.
        const std::vector<Record> records = client_.recordsOf(job);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].id, QmsJobBegin);
    }
    EXPECT_TRUE(fs::is_directory(output("folder.wav")));
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"folder.wav"});

    render(session_.audio, output("valid.wav"));
    ++job;
    ASSERT_GE(client_.waitForJob(QmsJobEnd, job), 0);
    EXPECT_EQ(client_.recordsOf(job).back().as<QMRenderJobEndData>().success, 1);
    EXPECT_EQ(framesOf(output("valid.wav")), framesOf(session_.audio));
}

// A 16-bit stereo WAV that announces frames of silence without taking the
// disk space (the file is sparse): what a long recording looks like to a
// render that is refused before it reads a block.
void writeSparseWave(const std::string& path, uint32_t frames)
{
    const uint32_t dataBytes = frames * 4;
    struct Header {
        char riff[4];
        uint32_t riffSize;
        char wave[4], fmt[4];
        uint32_t fmtSize;
        uint16_t encoding, channels;
        uint32_t rate, byteRate;
        uint16_t blockAlign, bits;
        char data[4];
        uint32_t dataSize;
    } header{{'R', 'I', 'F', 'F'}, 36 + dataBytes, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}, 16, 1, 2,
             44100, 44100 * 4, 4, 16, {'d', 'a', 't', 'a'}, dataBytes};
    static_assert(sizeof(Header) == 44, "the canonical WAV header");
    qmtest::Bytes bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    qmtest::writeBytes(path, bytes);
    fs::resize_file(path, sizeof header + uint64_t(dataBytes));
}

TEST_F(RenderServiceTest, ARenderItsTypeCannotHoldFailsBeforeAByteIsWrittenAndNamesTheLimit)
{
    // 300,000,000 frames (1 h 53 min at 44.1 kHz): 4.8 GB as a stereo file
    // of doubles.
    const std::string source = temp_.path("long.wav");
    writeSparseWave(source, 300000000);
    qmafixture::Ref<QMsProcessDesign> sessionDesign(new QMsProcessDesign(design_.c_str()));
    const int step = sessionDesign->analysisFramework()->samplesPerTimeStep();
    qmsprocessor::Realisation flat = qmsprocessor::flat(2, 300000000 / step + 1);
    flat.step = step;
    const std::string design = temp_.path("long.qmir");
    ASSERT_TRUE(qmsprocessor::makeDesign(design, flat, true));
    struct Case {
        const char* name;
        int32_t format;
        const char* message;
    };
    const Case cases[] = {
        {"IEEE double WAV", 0x00010007, "The render would take 4.80 GB, more than the 4 GiB a WAV file can hold"},
        {"IEEE double AIFF", 0x00020007, "The render would take 4.80 GB, more than the 4 GiB an AIFF file can hold"},
    };
    int32_t job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = output("long" + std::to_string(job));
        render(source, destination, design, c.format);
        const int failed = client_.waitForJob(QmsJobFailed, ++job);
        ASSERT_GE(failed, 0);
        EXPECT_STREQ(client_.records[size_t(failed)].as<QMRenderJobFailedData>().message, c.message);
        ASSERT_EQ(client_.recordsOf(job).size(), 3u);
        EXPECT_TRUE(namesIn(temp_.path("out")).empty());
    }
}

TEST_F(RenderServiceTest, ARenderOnAFullDiskFailsNamingTheCauseAndTheDestinationAndLeavesNothing)
{
    const std::string folder = temp_.path("out");
    const qmtest::Mount disk = qmtest::Mount::smallDisk(folder, 64 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << disk.why();
    // The session's audio takes 500 KB as a 16-bit WAV; the header fits.
    const std::string destination = output("full.wav");
    render(session_.audio, destination);
    const int failed = client_.waitForJob(QmsJobFailed, 1);
    ASSERT_GE(failed, 0);
    EXPECT_EQ(std::string(client_.records[size_t(failed)].as<QMRenderJobFailedData>().message),
              "No space left on the device that holds \"" + destination + "\".");
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(RenderServiceTest, ASessionOnAReadOnlyFileSystemRendersAsItWouldWhereItsLockCanBeMade)
{
    const std::string copy = temp_.path("copy");
    const std::string view = temp_.path("view");
    fs::create_directory(copy);
    fs::create_directory(view);
    fs::copy_file(session_.audio, copy + "/a.wav");
    fs::copy_file(design_, copy + "/a.qmir");
    const qmtest::Mount mount = qmtest::Mount::readOnlyView(copy, view);
    if (!mount.ok())
        GTEST_SKIP() << mount.why();
    render(copy + "/a.wav", output("locked.wav"), copy + "/a.qmir");
    render(view + "/a.wav", output("unlocked.wav"), view + "/a.qmir");
    for (int32_t job = 1; job <= 2; ++job) {
        const int ended = client_.waitForJob(QmsJobEnd, job);
        ASSERT_GE(ended, 0) << "job " << job;
        EXPECT_EQ(client_.records[size_t(ended)].as<QMRenderJobEndData>().success, 1);
    }
    // The same samples (a float file's header carries the time it was written).
    const qmsprocessor::Sound unlocked = qmsprocessor::readSound(output("unlocked.wav"));
    ASSERT_TRUE(unlocked.ok);
    EXPECT_EQ(unlocked.channels, qmsprocessor::readSound(output("locked.wav")).channels);
    EXPECT_EQ(namesIn(copy), (std::vector<std::string>{"a.qmir", "a.wav"}));
}

TEST_F(RenderServiceTest, TheTemporaryOfAKilledServiceIsRemovedByTheNextJobInItsFolder)
{
    const std::string source = longAudio(60.0);
    render(source, output("killed.wav"), longDesign_);
    // The render runs once its temporary file is there and the
    // destination's lock, held only while the temporary is made, is let go.
    ASSERT_TRUE(client_.waitUntil([&] {
        const std::vector<std::string> names = namesIn(temp_.path("out"));
        const auto has = [&](const char* part) {
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& name) { return name.find(part) != std::string::npos; });
        };
        return has(".qmtmp") && !has(".lck");
    }));
    program_.kill();
    const std::vector<std::string> left = namesIn(temp_.path("out"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.front().find(".qmtmp"), std::string::npos) << left.front();
    // A temporary is swept once it is a minute old: a younger one may be a
    // writer's that has not locked it yet.
    qmtest::ageTwoMinutes(temp_.path("out") + "/" + left.front());

    Program next(kProgram);
    Client client;
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(client.connectTo(next.port));
    client.sendRecord(QMRR_Render, renderRequest(session_.audio, output("next.wav")));
    ASSERT_GE(client.waitForJob(QmsJobEnd, 1), 0);
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"next.wav"});
}

TEST_F(RenderServiceTest, WhileItsDesignIsLockedByALivingProcessTheServiceAnswersHeartbeatKillAndClose)
{
    // This test talks to a program of its own over a raw connection.
    program_.kill();
    const qmtest::LockHolder holder(design_);
    ASSERT_TRUE(holder.holds());
    Program program(kProgram);
    ASSERT_TRUE(program.started());
    const int raw = program.connectRaw();
    ASSERT_GE(raw, 0);
    // Reads packets until a record with that id comes; false when none does.
    const auto awaitRecord = [raw](int32_t id, RawRecord& found) {
        RawPacket packet;
        while (readPacket(raw, packet, qmservice::PatienceMs))
            for (const RawRecord& record : packet.records)
                if (record.id == id) {
                    found = record;
                    return true;
                }
        return false;
    };
    const Bytes request = renderPacket(renderRequest(session_.audio, output("waiting.wav")));
    ASSERT_TRUE(writeAll(raw, request));
    RawRecord record;
    ASSERT_TRUE(awaitRecord(QmsJobNewJob, record));

    // The job now waits for the design; the service still answers.
    ASSERT_TRUE(writeAll(raw, packetBytes({{OsiIPCommsHeartbeatId, intBytes(1)}})));
    EXPECT_TRUE(awaitRecord(OsiIPCommsHeartbeatReplyId, record));
    ASSERT_TRUE(writeAll(raw, packetBytes({{QMRR_Kill, intBytes(QmsRunningJobId)}})));
    ASSERT_TRUE(awaitRecord(QmsJobFailed, record));
    QMRenderJobFailedData failure{};
    std::memcpy(&failure, record.payload.data(), std::min(sizeof failure, record.payload.size()));
    EXPECT_STREQ(failure.message, "Rendering terminated");
    EXPECT_FALSE(fs::exists(output("waiting.wav")));

    // A second job waits too, and the client's close ends the service.
    ASSERT_TRUE(writeAll(raw, request));
    ASSERT_TRUE(awaitRecord(QmsJobNewJob, record));
    ASSERT_TRUE(writeAll(raw, packetBytes({{OsiIPCommsCloseId, intBytes(1)}})));
    EXPECT_EQ(program.exitStatus(), 0);
    ::close(raw);
    EXPECT_TRUE(namesIn(temp_.path("out")).empty());
}

} // namespace

using qmfault::Environment;

// Starts the service, asks for one render and answers the record that ended
// the job (end or failure), with the records before it in `all` when given.
Record renderOnce(const QMRenderRequest& request, std::vector<Record>* all = nullptr)
{
    return qmfault::jobOutcome(kProgram, QMRR_Render, request, all);
}

std::string failureOf(const Record& record)
{
    return record.id == QmsJobFailed ? std::string(record.as<QMRenderJobFailedData>().message) : std::string();
}

// Whether a RIFF file's header and chunks give the lengths the file has:
// the RIFF length is the file's less 8, and its chunks end at its end.
bool chunksTellTheirLengths(const qmtest::Bytes& bytes)
{
    const auto field = [&bytes](std::size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return uint64_t(value);
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || field(4) != bytes.size() - 8)
        return false;
    uint64_t at = 12;
    while (at + 8 <= bytes.size())
        at += 8 + field(std::size_t(at) + 4) + (field(std::size_t(at) + 4) & 1);
    return at == bytes.size();
}

// Whether a rendered file is whole: its frames all read back, and a RIFF
// file's header and chunks give the lengths the file has.
bool renderedWhole(const std::string& path, int64_t frames)
{
    auto stream = qmafixture::create<MdlSndStream>(MdlSndStreamClassId, 2);
    auto buffer = qmafixture::create<MdlInterleavedBuffer>(MdlInterleavedBufferClassId, 1);
    if (!stream || !buffer || !stream->openForReading(path.c_str()) || stream->samples() != frames ||
        !buffer->initialise(stream->channels(), 4096))
        return false;
    int64_t read = 0;
    for (int32_t n = 1; n > 0; read += n) {
        int32_t frame = 0;
        n = stream->read(buffer.get(), frame, 4096);
    }
    stream->close();
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    return read == frames && (bytes.size() < 4 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
                              chunksTellTheirLengths(bytes));
}

// A rendered file's bytes as two renders of the same request share them
// (an Ogg stream's serial number is drawn anew for each file).
qmtest::Bytes renderedBytes(const std::string& path)
{
    const qmtest::Bytes bytes = qmtest::readBytes(path);
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".ogg") == 0 ? qmtest::oggWithoutSerials(bytes)
                                                                             : bytes;
}

// The answer of a render that failed with cause after its output took the
// destination's name and could not be taken back, the file the name held
// before kept at keptAt (a quoted name as the answer gives it).
std::string notTakenBack(const std::string& cause, const std::string& keptAt)
{
    return cause + " The name now holds the new recording; the file it held before could not be put back and is "
                   "kept as " + keptAt + ".";
}

// The call, counted on the files under folder (the calls that write, sync,
// close or rename, together), from which on every call failing fails the
// render of request after its output took the destination's name and keeps
// it there: the folder's sync, with the rename that would put the old file
// back after it. Found from the last call back; 0 when no run fails so. The
// runs leave the destination rendered and its old file kept beside it.
int64_t putBackFaultCall(const QMRenderRequest& request, const std::string& folder, const std::string& count)
{
    Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, folder, count));
    int64_t calls = 0;
    {
        Environment none({{"QM_IOFAULT_CLASS", ""}, {"QM_IOFAULT_AT", "0"}});
        std::remove(count.c_str());
        if (renderOnce(request).id != QmsJobEnd)
            return 0;
        calls = qmfault::countedCalls(count);
    }
    for (int64_t k = calls; k > 0; --k) {
        Environment fault(
            {{"QM_IOFAULT_CLASS", ""}, {"QM_IOFAULT_AT", std::to_string(k)}, {"QM_IOFAULT_LASTING", "1"}});
        if (failureOf(renderOnce(request)).find("could not be put back") != std::string::npos)
            return k;
    }
    return 0;
}

// Every write, sync, close or rename of a render's output fails in turn (a
// library preloaded into QMRender fails it as a full disk would), for a
// wave file and for the compressed types, whose encoders write their last
// pages and headers inside the close of the file: each render ends whole
// (a compressed one as the render without a fault wrote it) or fails naming
// the destination and the full disk, and then the destination rendered
// before stays byte for byte; nothing else is left in its folder.
TEST_F(RenderServiceTest, EveryFailedWriteOfTheOutputFailsTheRenderOrItEndsWholeAndTheOldFileStays)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(1.0);
    const int64_t frames = framesOf(source);
    struct Output {
        const char* name;
        int32_t format;
    };
    for (const Output& o : {Output{"kept.wav", -1}, Output{"kept.flac", SF_FORMAT_FLAC},
                            Output{"kept.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                            Output{"kept.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}}) {
        SCOPED_TRACE(o.name);
        const std::string destination = output(o.name);
        const QMRenderRequest request = renderRequest(source, destination, longDesign_, o.format);
        ASSERT_EQ(renderOnce(request).id, QmsJobEnd);
        ASSERT_TRUE(renderedWhole(destination, frames));
        const qmtest::Bytes faultless = renderedBytes(destination);
        ASSERT_FALSE(faultless.empty());
        qmtest::Bytes previous = qmtest::readBytes(destination);

        const std::string count = temp_.path("calls");
        // The programs started here get the library, which counts the
        // writes, syncs, closes and renames together (no class chosen).
        Environment environment(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path("out/"), count));
        qmfault::SweptProgram served(kProgram, count, "", [&](const qmfault::Fault& fault, qmservice::Client& client) {
            SCOPED_TRACE("call " + std::to_string(fault.at));
            const Record ended = qmfault::jobOutcome(client, QMRR_Render, request);
            ASSERT_TRUE(ended.id == QmsJobEnd || ended.id == QmsJobFailed);
            const qmtest::Bytes after = qmtest::readBytes(destination);
            if (ended.id == QmsJobEnd) {
                EXPECT_TRUE(renderedWhole(destination, frames));
                // A float wave file's header carries the time it was written.
                if (o.format != -1) {
                    EXPECT_TRUE(renderedBytes(destination) == faultless);
                }
                previous = after;
            } else {
                EXPECT_EQ(failureOf(ended), "No space left on the device that holds " + quoted(destination) + ".");
                EXPECT_TRUE(after == previous);
            }
            EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{o.name});
            if (fault.at == 0) {
                EXPECT_EQ(ended.id, QmsJobEnd);
            }
        });
        for (int64_t k = 1; k <= served.calls(); ++k)
            served.serve(qmfault::Fault{"", k, false});
        EXPECT_GT(served.calls(), 2) << "the output's writes were counted";
        fs::remove(destination);
    }
}

// The output's name is made durable: its folder is synced after the rename,
// and a render whose folder cannot be synced fails naming the destination,
// the file rendered before put back under its name, or kept beside it where
// it cannot be put back.
TEST_F(RenderServiceTest, TheOutputsFolderIsSyncedAndARenderWhoseFolderSyncFailsFails)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(0.5);
    const std::string destination = output("kept.wav");
    const QMRenderRequest request = renderRequest(source, destination, longDesign_);
    ASSERT_EQ(renderOnce(request).id, QmsJobEnd);
    const qmtest::Bytes old = qmtest::readBytes(destination);
    const std::string count = temp_.path("calls");
    // The syncs of the output's files alone, then with its folder's.
    const auto syncs = [&](const std::string& mark, int64_t failAt) {
        Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, mark, count));
        Environment fault({{"QM_IOFAULT_CLASS", "sync"}, {"QM_IOFAULT_AT", std::to_string(failAt)}});
        std::remove(count.c_str());
        const Record ended = renderOnce(request);
        return std::make_pair(ended, qmfault::countedCalls(count));
    };
    const int64_t files = syncs("kept.wav", 0).second;
    const auto [ended, all] = syncs(temp_.path("out"), 0);
    EXPECT_EQ(ended.id, QmsJobEnd);
    EXPECT_GT(all, files) << "the folder was synced";
    qmtest::writeBytes(destination, old);
    const std::string cause = "No space left on the device that holds " + quoted(destination) + ".";
    const Record failed = syncs(temp_.path("out"), all).first;
    EXPECT_EQ(failureOf(failed), cause);
    EXPECT_TRUE(qmtest::readBytes(destination) == old);
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"kept.wav"});

    // Every call on the output's folder fails from one on, whatever its
    // class: where the folder's sync fails, the rename that would put the
    // old file back fails as well. The old file is never deleted: a failed
    // render leaves it under its name, or says where it is kept, and it is
    // there as it was.
    const std::string keptAs = " The name now holds the new recording; the file it held before could not be put "
                               "back and is kept as ";
    int keptAside = 0;
    // The folder itself is marked too (its sync is one of the calls).
    Environment environment(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path("out"), count));
    qmfault::SweptProgram served(kProgram, count, "", [&](const qmfault::Fault& fault, qmservice::Client& client) {
        SCOPED_TRACE("calls from " + std::to_string(fault.at));
        const Record outcome = qmfault::jobOutcome(client, QMRR_Render, request);
        ASSERT_TRUE(outcome.id == QmsJobEnd || outcome.id == QmsJobFailed);
        const std::string failure = failureOf(outcome);
        if (outcome.id == QmsJobEnd || failure == cause) {
            EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"kept.wav"});
            if (outcome.id == QmsJobFailed) {
                EXPECT_TRUE(qmtest::readBytes(destination) == old);
            }
        } else {
            ASSERT_EQ(failure.compare(0, cause.size() + keptAs.size(), cause + keptAs), 0) << failure;
            const std::string at = failure.substr(cause.size() + keptAs.size() + 1,
                                                  failure.size() - cause.size() - keptAs.size() - 3);
            EXPECT_EQ(at, destination + ".old");
            EXPECT_TRUE(qmtest::readBytes(at) == old) << "the old file is where the failure says";
            EXPECT_TRUE(renderedWhole(destination, framesOf(source))) << "the name holds the new recording";
            fs::remove(at);
            ++keptAside;
        }
        qmtest::writeBytes(destination, old);
    });
    for (int64_t k = 1; k <= served.calls(); ++k)
        served.serve(qmfault::Fault{"", k, true});
    EXPECT_EQ(keptAside, 1) << "one run failed the folder's sync and the put-back";
}

// Render after render fails on a folder that cannot be synced and whose
// renames fail from then on: each leaves its recording under the
// destination's name and says so. The first keeps the file the user had as
// destination.old; each later one replaces the recording an earlier one left
// there, as it was left, and names where the user's file still is, so that
// the failures leave no pile of copies and the user's file survives. A file
// the user puts at the name in between is theirs and is kept beside it.
TEST_F(RenderServiceTest, RendersWhoseOutputCannotBeTakenBackLeaveOneCopyOfTheUsersFileAndSayWhichFileHoldsWhat)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(0.5);
    const int64_t frames = framesOf(source);
    const std::string destination = output("kept.wav");
    const QMRenderRequest request = renderRequest(source, destination, longDesign_);
    const std::string count = temp_.path("calls");
    const int64_t from = putBackFaultCall(request, temp_.path("out"), count);
    ASSERT_GT(from, 0);
    for (const std::string& name : namesIn(temp_.path("out")))
        fs::remove(output(name));
    const qmtest::Bytes mine = {'m', 'i', 'n', 'e'};
    qmtest::writeBytes(destination, mine);

    const std::string cause = "No space left on the device that holds " + quoted(destination) + ".";
    const std::string first = notTakenBack(cause, quoted(destination + ".old"));
    const std::string later = cause + " The name now holds the new recording in place of the one an earlier "
                                      "failure left there; the file it held before that is kept as "
                              + quoted(destination + ".old") + ".";
    Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path("out"), count));
    Environment fault({{"QM_IOFAULT_CLASS", ""}, {"QM_IOFAULT_AT", std::to_string(from)}, {"QM_IOFAULT_LASTING", "1"}});
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE("failed render " + std::to_string(run));
        EXPECT_EQ(failureOf(renderOnce(request)), run == 1 ? first : later);
        EXPECT_EQ(namesIn(temp_.path("out")), (std::vector<std::string>{"kept.wav", "kept.wav.old"}));
        EXPECT_TRUE(qmtest::readBytes(destination + ".old") == mine);
        EXPECT_TRUE(renderedWhole(destination, frames));
    }

    // The user's own file at the name is never taken for a leftover.
    const qmtest::Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    qmtest::writeBytes(output("theirs.wav"), theirs);
    fs::rename(output("theirs.wav"), destination);
    EXPECT_EQ(failureOf(renderOnce(request)), notTakenBack(cause, quoted(destination + ".old-2")));
    EXPECT_TRUE(qmtest::readBytes(destination + ".old") == mine);
    EXPECT_TRUE(qmtest::readBytes(destination + ".old-2") == theirs);
    EXPECT_EQ(namesIn(temp_.path("out")),
              (std::vector<std::string>{"kept.wav", "kept.wav.old", "kept.wav.old-2"}));

    // Nor is a leftover the user edited in place with its size and
    // modification time kept (a tag editor's "keep timestamp"): only its
    // change time moved, and its content is no longer the one left.
    struct stat left {};
    ASSERT_EQ(::stat(destination.c_str(), &left), 0);
    qmtest::Bytes edited = qmtest::readBytes(destination);
    ASSERT_GE(edited.size(), 64u);
    for (std::size_t i = 48; i < 64; ++i)
        edited[i] = uint8_t(~edited[i]);
    {
        std::fstream inPlace(destination, std::ios::in | std::ios::out | std::ios::binary);
        inPlace.seekp(48);
        inPlace.write(reinterpret_cast<const char*>(edited.data() + 48), 16);
    }
    const struct timespec times[2] = {left.st_atim, left.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, destination.c_str(), times, 0), 0);
    ASSERT_TRUE(qmtest::readBytes(destination) == edited);
    EXPECT_EQ(failureOf(renderOnce(request)), notTakenBack(cause, quoted(destination + ".old-3")));
    EXPECT_TRUE(qmtest::readBytes(destination + ".old-3") == edited) << "the user's edit is kept";
    EXPECT_TRUE(renderedWhole(destination, frames));
}

// A render whose output cannot be taken back, under a folder whose path is
// 575 or 899 characters long, its first folder named plainly or with a quote
// mark (as in `12" singles`): the answer, longer than its record, is fitted
// to it by shortening the folders in their middle, so that the cause, what
// the name holds, and the kept file's name are whole.
TEST_F(RenderServiceTest, AnAnswerUnderALongFolderKeepsTheCauseAndTheKeptFilesNameWhole)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(0.5);
    const std::string cause = "No space left on the device that holds \"";
    const std::string keptAs = "\". The name now holds the new recording; the file it held before could not be put "
                               "back and is kept as \"";
    const std::string end = "\".";
    struct Case {
        const char* first;
        size_t length;
    } const cases[] = {{"out", 575}, {"12\" singles", 575}, {"12\" singles", 899}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + ", " + std::to_string(c.length));
        const std::string first = temp_.path(std::to_string(c.length) + "/" + c.first);
        fs::create_directories(first);
        const std::string folder = qmservice::longFolder(first, c.length);
        ASSERT_FALSE(folder.empty());
        const std::string destination = folder + "/kept.wav";
        const QMRenderRequest request = renderRequest(source, destination, longDesign_);
        const std::string count = temp_.path("calls");
        const int64_t from = putBackFaultCall(request, folder, count);
        ASSERT_GT(from, 0);
        fs::remove(destination + ".old");

        Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, folder, count));
        Environment fault(
            {{"QM_IOFAULT_CLASS", ""}, {"QM_IOFAULT_AT", std::to_string(from)}, {"QM_IOFAULT_LASTING", "1"}});
        const std::string failure = failureOf(renderOnce(request));
        EXPECT_LT(failure.size(), size_t(QmsMessageSize));
        // The answer as the render builds it, its two paths as it shows them.
        ASSERT_EQ(failure.compare(0, cause.size(), cause), 0) << failure;
        ASSERT_GE(failure.size(), cause.size() + end.size());
        ASSERT_EQ(failure.compare(failure.size() - end.size(), end.size(), end), 0) << failure;
        const size_t between = failure.find(keptAs, cause.size());
        ASSERT_NE(between, std::string::npos) << failure;
        const std::string shown = failure.substr(cause.size(), between - cause.size());
        const size_t keptFrom = between + keptAs.size();
        const std::string kept = failure.substr(keptFrom, failure.size() - end.size() - keptFrom);
        EXPECT_TRUE(qmservice::showsPath(shown, destination)) << shown;
        EXPECT_TRUE(qmservice::showsPath(kept, destination + ".old")) << kept;
        const std::string leaf = "/kept.wav.old";
        ASSERT_GE(kept.size(), leaf.size());
        EXPECT_EQ(kept.compare(kept.size() - leaf.size(), leaf.size(), leaf), 0) << kept;
        EXPECT_TRUE(fs::exists(destination + ".old"));
    }
}

// An input/output error of the destination's device is told in the words a
// read of the source would give too: the answer says first, in words that
// fitting it to its field never shortens, that it is the destination's,
// for a destination of any length up to 1,000 bytes (whose name the answer
// then shows shortened).
TEST_F(RenderServiceTest, AnInputOutputErrorOfTheDestinationSaysFirstThatItIsTheDestinations)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(0.5);
    const std::string cause = QmsDestinationFailurePrefix + std::string("The device that holds \"");
    const std::string end = "\" reported an input/output error.";
    const std::string leaf = "/take_eq.wav";
    for (const size_t length : {352, 664, 1000}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string first = temp_.path("eio" + std::to_string(length));
        fs::create_directories(first);
        const std::string folder = qmservice::longFolder(first, length - leaf.size());
        ASSERT_FALSE(folder.empty());
        const std::string destination = folder + leaf;
        ASSERT_EQ(destination.size(), length);
        const std::string count = temp_.path("calls");
        Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, folder + "/", count));
        Environment fault({{"QM_IOFAULT_CLASS", "write"},
                           {"QM_IOFAULT_AT", "1"},
                           {"QM_IOFAULT_LASTING", "1"},
                           {"QM_IOFAULT_ERRNO", std::to_string(EIO)}});
        const std::string failure = failureOf(renderOnce(renderRequest(source, destination, longDesign_)));
        EXPECT_LT(failure.size(), size_t(QmsMessageSize));
        ASSERT_EQ(failure.compare(0, cause.size(), cause), 0) << failure;
        ASSERT_GE(failure.size(), cause.size() + end.size());
        ASSERT_EQ(failure.compare(failure.size() - end.size(), end.size(), end), 0) << failure;
        const std::string shown = failure.substr(cause.size(), failure.size() - end.size() - cause.size());
        EXPECT_TRUE(qmservice::showsPath(shown, destination)) << shown;
        EXPECT_FALSE(fs::exists(destination));
    }
}

// A destination folder without a free inode, and a source whose read fails
// as it opens and later while it renders: each failure names the file and
// the system's reason (a read error is not taken for a change of the file).
TEST_F(RenderServiceTest, FailuresToCreateTheOutputOrReadTheSourceNameTheFileAndTheSystemsReason)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(1.0);
    const std::string destination = output("new.wav");
    const QMRenderRequest request = renderRequest(source, destination, longDesign_);
    const std::string count = temp_.path("calls");
    const std::string readError = "The device that holds \"" + source + "\" reported an input/output error.";

    {
        Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path("out/"), count));
        Environment fault({{"QM_IOFAULT_CLASS", "open"}, {"QM_IOFAULT_AT", "1"}, {"QM_IOFAULT_LASTING", "1"}});
        EXPECT_EQ(failureOf(renderOnce(request)), "No space left on the device that holds \"" + destination + "\".");
    }
    Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, source, count));
    int64_t reads = 0;
    {
        Environment none({{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", "0"}});
        ASSERT_EQ(renderOnce(request).id, QmsJobEnd);
        reads = qmfault::countedCalls(count);
        ASSERT_GT(reads, 4);
        fs::remove(destination);
    }
    {
        Environment fault({{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", "1"}});
        std::vector<Record> records;
        EXPECT_EQ(failureOf(renderOnce(request, &records)), readError);
        for (const Record& record : records)
            EXPECT_NE(record.id, QmsJobProgress);
    }
    {
        // One of the last reads: the render has begun.
        Environment fault({{"QM_IOFAULT_CLASS", "read"}, {"QM_IOFAULT_AT", std::to_string(reads - 1)}});
        std::vector<Record> records;
        EXPECT_EQ(failureOf(renderOnce(request, &records)), readError);
        bool progressed = false;
        for (const Record& record : records)
            progressed = progressed || record.id == QmsJobProgress;
        EXPECT_TRUE(progressed);
    }
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{});
}

// A job refused at its start, once it had made its temporary beside the
// destination, is answered only when that temporary is gone, as every other
// failure is: a client that looks at the folder as the failure arrives
// finds nothing left. The removal is made slow, so that an answer sent
// before it would be seen.
TEST_F(RenderServiceTest, AJobRefusedAtItsStartIsAnsweredOnceItsTemporaryIsGone)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string notes = temp_.path("notes.txt");
    qmtest::writeBytes(notes, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    auto slowRemoval = qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path("out/"), temp_.path("calls"));
    slowRemoval.emplace_back("QM_IOFAULT_UNLINK_WAIT_MS", "500");
    Environment shim(slowRemoval);
    // The folder is looked at while the program still runs: a program that
    // ends removes what it made before it goes.
    qmservice::Program service(kProgram);
    qmservice::Client client;
    ASSERT_TRUE(service.started() && client.connectTo(service.port));
    const Record failed = qmfault::jobOutcome(client, QMRR_Render, renderRequest(notes, output("refused.wav")));
    const std::vector<std::string> left = namesIn(temp_.path("out"));
    EXPECT_EQ(failureOf(failed), "Can't open source");
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The sound the request asks for, made here from its design by the engine
// as the service renders it (volume 0 dB, the request's gain, switches and
// solo); not ok when it cannot be made.
qmsprocessor::Sound renderedHere(const QMRenderRequest& request, const std::string& destination)
{
    QMsWaveStreamProcessor stream;
    if (!stream.open(request.sourcePath, request.designPath, destination.c_str(), request.format, request.bitDepth))
        return {};
    QMsProcessor* chain = stream.processor();
    chain->volume(0.0);
    chain->gain(request.gain);
    chain->switches(request.eq != 0, request.air != 0, request.roomEQ != 0, request.compressor != 0);
    chain->solo = request.solo;
    for (bool more = true; more;) {
        if (!stream.fillBuffer(nullptr, more, nullptr))
            return {};
    }
    if (!stream.close())
        return {};
    return qmsprocessor::readSound(destination);
}

// The largest difference between two sounds' samples; infinite when their
// channels or lengths differ.
double largestDifference(const qmsprocessor::Sound& a, const qmsprocessor::Sound& b)
{
    if (a.channels.size() != b.channels.size() || a.frames() != b.frames())
        return std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (std::size_t c = 0; c < a.channels.size(); ++c)
        for (std::size_t i = 0; i < a.frames(); ++i)
            largest = std::max(largest, std::fabs(a.channels[c][i] - b.channels[c][i]));
    return largest;
}

// Root mean square of a sound's first channel over frames [from, to).
double levelOf(const qmsprocessor::Sound& sound, std::size_t from, std::size_t to)
{
    return sound.channels.empty() ? 0.0 : qmsprocessor::rms(sound.channels.front(), from, to);
}

// The design's lock file cannot be made (an input/output error, a full disk,
// a quota: a library preloaded into QMRender fails the open that makes it),
// at each time the render locks the design: its header's read, then each
// segment's. A design of two segments whose filters differ by more than
// 15 dB: each render either writes the sound the design asks for, as the
// engine renders it here, or fails naming the lock file and the system's
// reason and leaves no destination; it never ends with the first segment's
// responses kept in the second, or with blocks left unfiltered.
TEST_F(RenderServiceTest, ARenderWhoseDesignsLockFileCannotBeMadeWritesTheDesignsSoundOrFailsWithTheCause)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    constexpr int32_t Steps = 40;
    qmsprocessor::Realisation two;
    two.timeSteps = Steps;
    two.segments = {qmsdesign::Segment{0, Steps / 2, 0, 1, -3.0, 0.0, 6.0},
                    qmsdesign::Segment{Steps / 2, Steps, 1, 1, 2.0, 0.0, -12.0}};
    const std::string design = temp_.path("two.qmir");
    const std::string source = temp_.path("two.wav");
    ASSERT_TRUE(qmsprocessor::makeDesign(design, two, true));
    ASSERT_TRUE(qmsprocessor::writeSines(source, 2, int64_t(Steps) * two.step));
    const std::string destination = output("two.wav");
    const QMRenderRequest request = renderRequest(source, destination, design);
    const qmsprocessor::Sound reference = renderedHere(request, temp_.path("reference.wav"));
    ASSERT_TRUE(reference.ok);
    // The segments sound apart, so that a block filtered with the other
    // segment's responses, or with none, shows.
    const std::size_t half = std::size_t(Steps / 2 * two.step);
    EXPECT_GT(levelOf(reference, half / 4, half * 3 / 4), 3.0 * levelOf(reference, half * 5 / 4, half * 7 / 4));

    const std::string lockFile = design + ".lck";
    const std::string count = temp_.path("calls");
    const Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, lockFile, count));
    int failed = 0;
    int whole = 0;
    for (const int error : {EIO, ENOSPC, EDQUOT}) {
        SCOPED_TRACE(std::strerror(error));
        const Environment cause({{"QM_IOFAULT_ERRNO", std::to_string(error)}});
        const int64_t calls = qmfault::sweep("open", count, kProgram, [&](const qmfault::Fault& fault,
                                                                           qmservice::Client& client) {
            SCOPED_TRACE("lock file " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
            std::remove(destination.c_str());
            const Record ended = qmfault::jobOutcome(client, QMRR_Render, request);
            ASSERT_TRUE(ended.id == QmsJobEnd || ended.id == QmsJobFailed);
            if (ended.id == QmsJobEnd) {
                ++whole;
                ASSERT_EQ(ended.as<QMRenderJobEndData>().success, 1);
                EXPECT_LE(largestDifference(qmsprocessor::readSound(destination), reference), 1e-6);
            } else {
                ++failed;
                const std::string message = failureOf(ended);
                EXPECT_NE(message.find(quoted(lockFile)), std::string::npos) << message;
                EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
                EXPECT_FALSE(fs::exists(destination));
            }
        });
        // The header's lock and one for each segment at least.
        EXPECT_GE(calls, 3);
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(whole, 0) << "the runs without a fault";
}

// Every call of each class on the test's files fails in turn, alone and
// lasting from it on: each render ends whole, with the sound of the render
// without a fault, or fails naming a file, the destination rendered before
// stays byte for byte, and nothing else is left.
class RenderFaultSweep : public RenderServiceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenderFaultSweep, EachRunEndsWholeOrFailsNamingAFileAndTheOldDestinationStays)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string source = longAudio(0.5);
    const std::string destination = output("kept.wav");
    const QMRenderRequest request = renderRequest(source, destination, longDesign_);
    ASSERT_EQ(renderOnce(request).id, QmsJobEnd);
    const qmtest::Bytes old = qmtest::readBytes(destination);
    const qmsprocessor::Sound sound = qmsprocessor::readSound(destination);
    ASSERT_TRUE(sound.ok);
    const qmtest::Bytes sourceBytes = qmtest::readBytes(source);
    const qmtest::Bytes designBytes = qmtest::readBytes(longDesign_);
    const int64_t frames = framesOf(source);
    const std::string count = temp_.path("calls");

    Environment shim(qmfault::shimEnvironment(QM_IOFAULT_SHIM, temp_.path(""), count));
    const int64_t calls = qmfault::sweep(GetParam(), count, kProgram, [&](const qmfault::Fault& fault,
                                                                           qmservice::Client& client) {
        SCOPED_TRACE("call " + std::to_string(fault.at) + (fault.lasting ? " on" : ""));
        qmtest::writeBytes(destination, old);
        const Record ended = qmfault::jobOutcome(client, QMRR_Render, request);
        ASSERT_TRUE(ended.id == QmsJobEnd || ended.id == QmsJobFailed);
        if (ended.id == QmsJobEnd) {
            EXPECT_EQ(framesOf(destination), frames);
            EXPECT_TRUE(chunksTellTheirLengths(qmtest::readBytes(destination)));
            // The sound of the render without a fault, not only its length.
            EXPECT_LE(largestDifference(qmsprocessor::readSound(destination), sound), 1e-6);
        } else {
            // One of the render's files (or a design's lock file) is named.
            EXPECT_TRUE(qmfault::namesAFileAndACause(failureOf(ended), {temp_.path("")}));
            EXPECT_TRUE(qmtest::readBytes(destination) == old);
        }
        EXPECT_TRUE(qmtest::readBytes(source) == sourceBytes);
        EXPECT_TRUE(qmtest::readBytes(longDesign_) == designBytes);
        EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"kept.wav"});
    });
    EXPECT_GT(calls, 0) << "calls of the class were counted";
}

INSTANTIATE_TEST_SUITE_P(EveryCall, RenderFaultSweep,
                         ::testing::Values("write", "sync", "rename", "open", "read", "close"));

// The render makes its temporary beside the destination under the
// destination's lock, as every writer of a file does. A process that takes
// that lock over from a killed holder in the moment between the
// temporary's making and its own kernel lock (held open here) finds the
// lock held and removes nothing; the render ends whole, and nothing else is
// left.
TEST_F(RenderServiceTest, ATakeOverOfTheDestinationsLockLeavesTheTemporaryBeingMade)
{
    QM_SKIP_WHERE_PRELOAD_IMPOSSIBLE();
    const std::string destination = output("held.wav");
    ASSERT_TRUE(qmtest::killedAfter([&] {
        static OsiFileLock killed;
        return killed.tryLock(destination.c_str());
    }));
    const std::string hold = temp_.path("hold");
    qmtest::writeBytes(hold, {1});
    auto environment = qmfault::shimEnvironment(QM_IOFAULT_SHIM, output("held.qmtmp"), temp_.path("calls"));
    environment.emplace_back("QM_IOFAULT_LOCK_HOLD", hold);
    Environment shim(environment);
    qmservice::Program service(kProgram);
    qmservice::Client client;
    ASSERT_TRUE(service.started() && client.connectTo(service.port));
    client.sendRecord(QMRR_Render, renderRequest(session_.audio, destination));
    ASSERT_TRUE(client.waitUntil([&] { return fs::exists(hold + ".held"); })) << "the temporary's lock is reached";
    std::vector<std::string> made;
    for (const std::string& name : namesIn(temp_.path("out")))
        if (name.rfind("held.qmtmp", 0) == 0)
            made.push_back(output(name));
    ASSERT_EQ(made.size(), 1u);

    const std::string other = qmtest::inChildProcess([&] {
        OsiFileLock lock;
        return std::string(lock.tryLock(destination.c_str()) ? "took the lock over" : "found it held");
    });
    EXPECT_EQ(other, "found it held");
    EXPECT_TRUE(fs::exists(made.front())) << "the temporary being made stays";
    fs::remove(hold);
    const int ended = client.waitForJob(QmsJobEnd, 1);
    ASSERT_GE(ended, 0);
    EXPECT_EQ(client.records[ended].as<QMRenderJobEndData>().success, 1);
    EXPECT_EQ(framesOf(destination), framesOf(session_.audio));
    EXPECT_EQ(namesIn(temp_.path("out")), std::vector<std::string>{"held.wav"});
}
