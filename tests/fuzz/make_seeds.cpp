// Writes the seed inputs of every fuzz target with the project's own writers
// into <folder>/<target>/: small, valid documents, packets and texts.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "costructuredfile.h"
#include "cospline.h"
#include "cotransport.h"
#include "qmaplan_fixture.h"
#include "qmasourcestamp.h"
#include "qmfuzz_seeds.h"
#include "qmfuzz_design.h"
#include "qmsprotocol.h"

namespace fs = std::filesystem;

namespace {

// Every writer below names its files relative to this, so into must run before each of them.
std::string target;  // the seed folder being filled

bool writeBytes(const std::string& name, const void* data, std::size_t size)
{
    FILE* out = std::fopen((target + "/" + name).c_str(), "wb");
    if (!out)
        return false;
    const bool written = std::fwrite(data, 1, size, out) == size;
    // The file is closed even after a short write; the answer is false if either the write or the
    // close failed.
    return std::fclose(out) == 0 && written;
}

bool writeText(const std::string& name, const std::string& text)
{
    return writeBytes(name, text.data(), text.size());
}

// The std::filesystem call used here throws on failure rather than returning, and it does nothing
// when the folder already exists.
void into(const std::string& root, const char* name)
{
    target = root + "/" + name;
    fs::create_directories(target);
}

bool structuredFileSeed()
{
    OsiStructuredFile out(qmfuzz::RecordsClass, qmfuzz::RecordsVersion);
    if (!out.open((target + "/records.doc").c_str(), true))
        return false;
    // Two class records of the same shape that differ only in their first long (0, then 1).
    for (int32_t i = 0; i < 2; ++i) {
        int64_t outer = 0, inner = 0;
        const int32_t longs[2] = {i, -7};
        const int64_t longLong = int64_t(1) << 40;
        const double doubles[2] = {0.5, -1e300};
        const bool flags[3] = {true, false, true};
        // outer and inner take what beginClass and beginBlock hand back and go to the matching
        // endBlock; the inner block is ended first so the two nest.
        out.beginClass(qmfuzz::FuzzClass, 1, outer);
        OsiFileStream& s = out.stream();
        s.write(longs, OsiFileStream::Long, 2);
        s.write(&longLong, OsiFileStream::LongLong);
        s.write(doubles, OsiFileStream::Double, 2);
        s.write(flags, OsiFileStream::Boolean, 3);
        s.write(string_ext<char>("text"), true);
        out.beginBlock(inner);
        s.write(longs, OsiFileStream::Long, 1);
        out.endBlock(inner);
        out.endBlock(outer);
    }
    return out.close(true);
}

// Knot index 0 to 7 gives x = 0, 2, ..., 14 and y cycling -1, 0, 1; for example index 4 gives (8,
// 0). The unnamed last parameter is not used.
bool knot(int index, double& x, double& y, void*)
{
    x = index * 2.0;
    y = index % 3 - 1.0;
    return false;
}

bool splineSeed()
{
    // A natural spline through the eight knots above; the nullptr reaches knot's unused last
    // parameter.
    const OsiCubicSplineInterpolator spline(OsiCubicSplineNatural, 8, knot, nullptr);
    OsiStructuredFile out(qmfuzz::RecordsClass, qmfuzz::RecordsVersion);
    // Short-circuit order: the spline is written only into an opened file, and the file is closed
    // only after a successful write.
    return out.open((target + "/spline.doc").c_str(), true) && spline.write(out)
           && out.close(true);
}

bool transportSeed()
{
    // One packet of an application record and a heartbeat request, then a
    // packet with the close record.
    std::vector<uint8_t> bytes;
    // body is the sum of each record's header and payload. The first packet below has payloads of
    // 6 and 4 bytes, so its body is 2 * sizeof(OsiIPCommsRecordHeader) + 10. Headers are copied
    // byte for byte in the host's layout.
    const auto packet = [&](std::vector<std::pair<int32_t, std::vector<uint8_t>>> records) {
        uint32_t body = 0;
        for (const auto& r : records)
            body += uint32_t(sizeof(OsiIPCommsRecordHeader) + r.second.size());
        const OsiIPCommsPacketHeader header{1, body, uint32_t(records.size()), 0};
        const auto* h = reinterpret_cast<const uint8_t*>(&header);
        bytes.insert(bytes.end(), h, h + sizeof header);
        for (const auto& r : records) {
            const OsiIPCommsRecordHeader record{uint32_t(r.second.size()), r.first};
            const auto* p = reinterpret_cast<const uint8_t*>(&record);
            bytes.insert(bytes.end(), p, p + sizeof record);
            bytes.insert(bytes.end(), r.second.begin(), r.second.end());
        }
    };
    // The same four-byte payload serves the heartbeat and close records.
    const std::vector<uint8_t> one = {1, 0, 0, 0};
    packet({{7, {1, 2, 3, 4, 5, 6}}, {OsiIPCommsHeartbeatId, one}});
    packet({{OsiIPCommsCloseId, one}});
    return writeBytes("packets.bin", bytes.data(), bytes.size());
}

// The synthetic analysis with a split filter: the analysis, the filter with
// its plan spectrum and realisation files, and a reference exported from it.
bool documentSeeds(const std::string& root)
{
    qmaplan::SyntheticAnalysis analysis;
    // Without an opened analysis and a successful split nothing is written, since the filter,
    // reference and companions all come from that split.
    if (!analysis.open() || !analysis.root()->splitAtTime(40, nullptr, nullptr))
        return false;
    QMaAnalysisFile* document = analysis.document();
    into(root, "filter");
    // The path is built just after into, while target is the filter folder.
    const std::string filter = target + "/split.qmf";
    bool ok = document->saveFilter(filter.c_str());
    into(root, "reference");
    // With ok on the right, each later write still runs after an earlier one has failed.
    ok = document->exportAsReference((target + "/part.qmref").c_str(), -1) && ok;
    into(root, "analysis");
    ok = qmaplan::writeAnalysis(target + "/song.qma", analysis.path("song.wav"),
                                analysis.fixture())
         && ok;
    // The companions lie in the analysis's working folder and beside the filter.
    for (const std::string& dir : {analysis.dir(), root + "/filter"}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string extension = entry.path().extension().string();
            const char* kind = extension == ".qmfs" ? "planfile"
                               : extension == ".qmfr" ? "realisation"
                                                      : nullptr;
            if (!kind)
                continue;
            into(root, kind);
            fs::copy_file(entry.path(), target + "/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        }
    }
    // The companions the filter save left beside split.qmf are removed, so they appear only in the
    // planfile and realisation folders.
    for (const std::string& extension : {".qmfs", ".qmfr"}) {
        for (const auto& entry : fs::directory_iterator(root + "/filter")) {
            if (entry.path().extension() == extension)
                fs::remove(entry.path());
        }
    }
    return ok;
}

// A stamp as its writer leaves it, and the last fields of one (the start
// and span of the making, a digest taken and its value) that the target
// puts in place of those of a stamp for its own files.
bool stampSeeds()
{
    // Both files exist only while the stamp takes them; they are removed after the write, leaving
    // song.stamp.
    const std::string source = target + "/song.wav";
    const std::string made = target + "/song.wav.qma";
    const uint8_t bytes[] = {1, 2, 3, 4};
    // The made file is written only if the source was, and it is one byte shorter than the source.
    bool ok = writeBytes("song.wav", bytes, sizeof bytes) && writeBytes("song.wav.qma", bytes, 3);
    QMaSourceStamp stamp;
    ok = ok && stamp.takeSource(source.c_str()) && stamp.takeMade(made.c_str())
         && stamp.write((target + "/song.stamp").c_str());
    fs::remove(source);
    fs::remove(made);
    const int64_t tail[] = {int64_t(1'700'000'000) * 1'000'000'000, 10'010'000, 1, 0x0123456789abcdef};
    // The four values are written raw in host byte order, 32 bytes in all.
    return writeBytes("tail.bin", tail, sizeof tail) && ok;
}

// The small design, whole and as patches (see fuzz_processdesign.cpp); its
// realisation bytes go to the caller.
bool designSeed(const std::string& root, std::vector<uint8_t>& realisationBytes)
{
    into(root, "processdesign");
    const std::string qmfr = target + "/song.qmfr";
    const std::string qmir = target + "/song.qmir";
    if (!qmfuzz::writeSmallDesign(qmfr, qmir))
        return false;
    const auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    realisationBytes = bytesOf(qmfr);
    std::vector<uint8_t> whole = bytesOf(qmir);
    // whole.qmir is the design file's bytes behind one extra leading zero byte.
    whole.insert(whole.begin(), 0);
    // Patches: a byte of the header, of the segment table and of the
    // containing record's first response.
    const uint8_t patches[] = {1, 40, 0, 0, 0, 0xff, 200, 2, 0, 0, 7, 0, 0, 16, 0, 0x80};
    // Both files are removed after they are read, so the folder keeps only whole.qmir and
    // patches.bin; the realisation bytes go on to the utilservice seed.
    fs::remove(qmfr);
    fs::remove(qmir);
    // An empty realisation counts as a failure.
    return !realisationBytes.empty() && writeBytes("whole.qmir", whole.data(), whole.size())
           && writeBytes("patches.bin", patches, sizeof patches);
}

// A 16-bit WAV file of n frames of a ramp at 44.1 kHz.
std::vector<uint8_t> smallWave(uint32_t frames, uint16_t channels = 1)
{
    std::vector<uint8_t> bytes;
    // Writes the low size bytes of value, low byte first, e.g. value 0x1234 with size 2 appends
    // 0x34 then 0x12.
    const auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
    };
    const auto tag = [&](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
    tag("RIFF");
    // For 8192 stereo frames dataSize = 2 * 2 * 8192 = 32768. The RIFF size is 36 + 32768 = 32804,
    // where 36 is "WAVE" plus the 24-byte fmt chunk plus the 8-byte data chunk header.
    const uint32_t dataSize = 2 * channels * frames;
    put(36 + dataSize, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(44100, 4);
    // The byte rate is 44100 frames times two bytes times channels, and the block align is two
    // bytes per channel.
    put(88200 * channels, 4);
    put(2 * channels, 2);
    put(16, 2);
    tag("data");
    put(dataSize, 4);
    for (uint32_t i = 0; i < frames * channels; ++i)
        put(uint16_t(int16_t((i * 97) % 20000 - 10000)), 2);
    return bytes;
}

// A service input (see qmfuzz_service.h): the file, then requests. A
// target reads every request as its largest record: recordBytes, when
// given, pads each request to that size so that the next one follows.
class ServiceSeed {
public:
    // The first two bytes are the file's length, low byte first, as ServiceInput reads it; the
    // file's bytes follow.
    explicit ServiceSeed(const std::vector<uint8_t>& file, std::size_t recordBytes = 0) : recordBytes_(recordBytes)
    {
        bytes_ = {uint8_t(file.size()), uint8_t(file.size() >> 8)};
        bytes_.insert(bytes_.end(), file.begin(), file.end());
    }
    // Path picks of the service inputs.
    static constexpr char Empty = 0, InputWave = 2, InputFilter = 3, InputRealisation = 4, OutputWave = 6,
                          OutputDesign = 7, SmallDesign = 8;
    // Appends the selector, a size byte of 0 (the record's own size) and the record's bytes. When
    // recordBytes_ is larger, zeros pad the request: a 16-byte record with recordBytes_ 100 gets
    // 84. Without this padding, a target that reads its largest record would swallow the next
    // request. The method returns *this so requests chain.
    template <class Record>
    ServiceSeed& request(uint8_t selector, const Record& record)
    {
        bytes_.push_back(selector);
        bytes_.push_back(0);
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        bytes_.insert(bytes_.end(), p, p + sizeof record);
        if (recordBytes_ > sizeof record)
            bytes_.insert(bytes_.end(), recordBytes_ - sizeof record, 0);
        return *this;
    }
    bool write(const std::string& name) const { return writeBytes(name, bytes_.data(), bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
    std::size_t recordBytes_;
};

// The player's inputs: a session of the small design played, cued and
// looped with a reference, and the driver and channel queries. A device name
// of zeros picks the null device.
bool playerServiceSeeds(const std::string& root)
{
    into(root, "playerservice");
    // The player target reads every request as its largest record.
    constexpr std::size_t recordBytes = sizeof(QMPlayerOpenReferenceRequest);
    const std::vector<uint8_t> wave = smallWave(8192, 2);
    QMPlayerSelectDriverRequest select{};
    select.count = 2;
    select.channels[1] = 1;
    QMPlayerOpenSessionRequest open{};
    // ServiceInput::path takes the first byte modulo 9: 2 names input.wav, which holds the wave; 8
    // names small.qmir; 0 leaves the field empty.
    open.audioPath[0] = ServiceSeed::InputWave;
    open.designPath[0] = ServiceSeed::SmallDesign;
    QMPlayerPlayRequest play{};
    play.settings.eq = play.settings.air = play.settings.compressor = 1;
    play.settings.volume = -6.0;
    play.cueEnd = -1;
    const QmsIntRecord zero{0};
    // Requests are only appended until the final write, which produces the whole session as one
    // input.
    bool ok = ServiceSeed(wave, recordBytes).request(QMPR_Select_Driver, select).request(QMPR_Open_Session, open)
                  .request(QMPR_Play, play).request(QMPR_Settings, play.settings).request(QMPR_Stop, zero)
                  .write("play.bin");
    QMPlayerOpenReferenceRequest reference{};
    reference.audioPath[0] = ServiceSeed::InputWave;
    reference.designPath[0] = ServiceSeed::SmallDesign;
    reference.gain = -3.0;
    // The cue reuses the play settings with the reference selected.
    QMPlayerPlayRequest cue = play;
    cue.settings.referenceSelected = 1;
    cue.cueStart = 1;
    cue.cueEnd = 3;
    cue.referenceOffset = 1;
    // The same record serves both the loop and the acknowledgement.
    const QmsIntRecord loopEnd{2};
    ok = ServiceSeed(wave, recordBytes).request(QMPR_Select_Driver, select).request(QMPR_Open_Session, open)
             .request(QMPR_Open_Reference, reference).request(QMPR_Play, cue).request(QMPR_Set_Loop, loopEnd)
             .request(QMPR_Acknowledge_Status, loopEnd).request(QMPR_Close_Reference, zero)
             .request(QMPR_Close_Session, zero).write("cue.bin")
         && ok;
    QMPlayerQueryChannelsRequest channels{};
    QMPlayerSelectDriverRequest unknown = select;
    unknown.interfaceIndex = 7;
    // With an empty file, any input path names an empty file. Play follows the selection of a
    // driver at interface index 7.
    ok = ServiceSeed({}, recordBytes).request(QMPR_Query_Drivers, zero).request(QMPR_Query_Channels, channels)
             .request(QMPR_Select_Driver, unknown).request(QMPR_Play, play).write("queries.bin")
         && ok;
    return ok;
}

bool serviceSeeds(const std::string& root, const std::vector<uint8_t>& realisation)
{
    const std::vector<uint8_t> wave = smallWave(8192);
    bool ok = true;
    into(root, "analyserservice");
    QMAnalyserAnalyseRequest analyse{};
    analyse.audioPath[0] = ServiceSeed::InputWave;
    const QmsIntRecord kill{-1};
    // A single mono analysis, then two analyses followed by a kill.
    ok = ServiceSeed(wave).request(QMAR_Analyse, analyse).write("analyse.bin") && ok;
    ok = ServiceSeed(wave).request(QMAR_Analyse, analyse).request(QMAR_Analyse, analyse)
             .request(QMAR_Kill, kill).write("kill.bin")
         && ok;
    into(root, "renderservice");
    QMRenderRequest render{};
    render.sourcePath[0] = ServiceSeed::InputWave;
    // Pick 0 zeroes the field, so these first renders name no design.
    render.designPath[0] = ServiceSeed::Empty;
    render.destinationPath[0] = ServiceSeed::OutputWave;
    render.format = -1;
    render.bitDepth = -1;
    ok = ServiceSeed(wave).request(QMRR_Render, render).write("render.bin") && ok;
    ok = ServiceSeed(wave).request(QMRR_Render, render).request(QMRR_Kill, kill).write("kill.bin") && ok;
    // The record is changed only after render.bin and kill.bin are written, so only design.bin
    // names the small design and a stereo wave.
    render.designPath[0] = ServiceSeed::SmallDesign;
    render.eq = render.air = render.compressor = 1;
    ok = ServiceSeed(smallWave(8192, 2)).request(QMRR_Render, render).write("design.bin") && ok;
    into(root, "utilservice");
    QMUtilRealiseIRsRequest realise{};
    realise.audioPath[0] = ServiceSeed::InputWave;
    realise.realisationPath[0] = ServiceSeed::InputRealisation;
    realise.designPath[0] = ServiceSeed::OutputDesign;
    realise.minimumPhase = 1;
    // The input's file is the realisation, so input.qmfr holds it; input.wav, picked for the
    // audio, holds the same bytes. Pick 7 sends the design to output.qmir.
    ok = ServiceSeed(realisation).request(QMUR_Realise_IRs, realise).write("realise.bin") && ok;
    QMUtilTimeStepRequest split{};
    split.paths.audioPath[0] = ServiceSeed::InputWave;
    split.paths.filterPath[0] = ServiceSeed::InputFilter;
    split.step = 4;
    ok = ServiceSeed(wave).request(QMUR_Split_At_Time, split).write("split.bin") && ok;
    // Short-circuit: the player seeds are written only when every seed above succeeded.
    return ok && playerServiceSeeds(root);
}

// Undo/redo inputs: record counts and a few patches of the undo file.
bool undoRedoSeeds()
{
    const uint8_t plain[] = {3};
    const uint8_t patched[] = {5, 40, 0, 0xff, 2, 200, 0, 7, 3, 120, 0, 0, 0};
    return writeBytes("plain.bin", plain, sizeof plain) && writeBytes("patched.bin", patched, sizeof patched);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    bool ok = true;
    into(root, "structuredfile");
    // f() && ok runs each writer even after an earlier failure, while keeping any failure in ok.
    ok = structuredFileSeed() && ok;
    into(root, "spline");
    ok = splineSeed() && ok;
    into(root, "transport");
    ok = transportSeed() && ok;
    into(root, "textreader");
    // The leading byte is built with std::string(1, ...) because a literal starting with \0 would
    // end at that byte when turned into a std::string.
    ok = writeText("lines.txt", std::string(1, '\0') + "1\n2.5\n-3e2\n") && ok;
    ok = writeText("commas.txt", std::string(1, '\1') + "1,2,3\n4,x5,6\n") && ok;
    into(root, "number");
    ok = writeText("plain.txt", "12.5") && writeText("unit.txt", "-3e-7 dB") && ok;
    ok = writeText("word.txt", "x2 44.1kHz") && ok;
    into(root, "guiprofile");
    // The path is UTF-8 here; latin1.ini holds the same path with a single Latin-1 byte for the
    // accented letter.
    ok = writeText("settings.ini", "[PlayerSettings]\nVolume=-6.5\nWindow=10,20,700,800\n"
                                   "[OpenTrack]\nSourcePath=/music/caf\xC3\xA9.wav\n") && ok;
    ok = writeText("latin1.ini", "[OpenTrack]\nSourcePath=/music/caf\xE9.wav\n") && ok;
    ok = documentSeeds(root) && ok;
    into(root, "sourcestamp");
    ok = stampSeeds() && ok;
    std::vector<uint8_t> realisation;
    ok = designSeed(root, realisation) && ok;
    ok = serviceSeeds(root, realisation) && ok;
    into(root, "undoredo");
    ok = undoRedoSeeds() && ok;
    // The exit status is 1 when any seed failed and 2 for a wrong argument count.
    if (!ok)
        std::fprintf(stderr, "some seeds could not be written\n");
    return ok ? 0 : 1;
}
