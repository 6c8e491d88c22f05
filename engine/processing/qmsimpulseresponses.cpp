/*
 * Designs, stores and loads the two response sets of one filter. initialise rounds the length up
 * to a power of two N, reuses or creates the 8N-frame buffer, builds splines from the spectral
 * records under one shared lock, then runs createFilter and addAir into that buffer, and keeps it
 * only when both succeed. write emits the record, while read and skip share enterRecord, which
 * checks the header before anything is allocated. initialiseFilter passes the kept buffer to a
 * cross-coupled stage, either in place or by initialising the stage anew.
 */
#include "qmsimpulseresponses.h"

#include <memory>
#include <mutex>

#include "cofile.h"
#include "cospline.h"
#include "costructuredfile.h"
#include "qmarecords.h"
#include "qmscrosscoupledfilter.h"

namespace {

constexpr const char* RecordName = "QMsCrosscoupledImpulseResponses";
constexpr int RecordVersion = 1;

using Buffer = QMsModuleObject<MdlInterleavedBuffer>;

bool isPowerOfTwo(int32_t value)
{
    // value & (value - 1) clears the lowest set bit: 8 & 7 = 0 passes, 12 & 11 = 8 fails; zero and
    // negatives are refused first.
    return value > 0 && (value & (value - 1)) == 0;
}

// Enters a record at the file's position and reads its flag and N. True when
// N is a length the design uses and the record holds exactly its 8N samples;
// end is where the record ends (the record's start when it is not one).
bool enterRecord(OsiStructuredFile& file, int32_t designLength, int64_t& end, uint8_t& flag, int32_t& n)
{
    if (!file.beginClass(RecordName, RecordVersion, end))
        return false;
    OsiFileStream& stream = file.stream();
    // The chain stops at the first failure. The size test ties the body to N exactly: for N = 8192
    // and 8-byte doubles the rest of the record must be 8 * 8192 * 8 = 524288 bytes.
    return stream.read(&flag, OsiFileStream::Boolean, 1) && stream.read(&n, OsiFileStream::Long, 1)
           && isPowerOfTwo(n) && n >= 2 && n == designLength
           && n <= QMsCrosscoupledImpulseResponses::MaximumLength
           && end - stream.tell() == 8 * int64_t(n) * stream.storedSize(OsiFileStream::Double);
}

} // namespace

// Nothing is taken from the source, so the copy has no responses, is not cross-coupled and has
// length 0.
QMsCrosscoupledImpulseResponses::QMsCrosscoupledImpulseResponses(const QMsCrosscoupledImpulseResponses&)
    : OsiReferenceCount()
{
}

QMsCrosscoupledImpulseResponses::~QMsCrosscoupledImpulseResponses()
{
    releaseResponses();
}

void QMsCrosscoupledImpulseResponses::releaseResponses()
{
    Buffer(responses).reset();
    // Cleared so that no later call sees the released buffer.
    responses = nullptr;
}

bool QMsCrosscoupledImpulseResponses::initialise(int length, const QMaSpectrumRecord* room,
                                                 const QMaSpectrumRecord* curveA, const QMaSpectrumRecord* curveB,
                                                 const QMaSpectrumRecord* mid, const QMaSpectrumRecord* side,
                                                 uint32_t& seed, double gain, double air, bool minimumPhase)
{
    // A buffer of the right size is designed over again; any other goes.
    Buffer designed(responses);
    // Cleared before any check, so every early return below leaves the set without responses;
    // designed still holds the old buffer for reuse.
    responses = nullptr;
    this->length = 0;
    const bool midAndSide = mid && side;
    // Set even when the design later fails; mid and side count only as a pair.
    crossCoupled = air != 0.0 || midAndSide;
    // The designs need two samples at least; the module's filters and
    // transforms take no more than MaximumLength.
    if (length < 2 || length > MaximumLength)
        return false;
    // Doubling from 2: a length of 5000 gives 8192, a length of 2 gives 2, and 65536 stays 65536.
    int32_t n = 2;
    while (n < length)
        n <<= 1;

    // Reused only at exactly 8N frames: an old N of 4096 (32768 frames) is dropped when N becomes
    // 8192.
    if (designed && designed->size() != 8 * n)
        designed.reset();
    if (!designed)
        designed = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    // The designs write every frame of the scratch buffers they read.
    Buffer magnitudes = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    Buffer work = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
    // A reused buffer of the right size skips initialise. magnitudes holds four sections of N/2 +
    // 1 bins; work is two channels of 2N frames.
    if (!designed || !magnitudes || !work || (designed->size() != 8 * n && !designed->initialise(1, 8 * n)) ||
        !magnitudes->initialise(1, 2 * n + 4) || !work->initialise(2, 2 * n))
        return false;
    // Whatever a design step leaves unwritten is silence, never old memory.
    designed->reset();
    // Both channel curves are required; room, mid and side are optional.
    if (!curveA || !curveB)
        return false;

    std::unique_ptr<OsiCubicSplineInterpolator> splineA, splineB, splineRoom, splineMid, splineSide;
    {
        // The sets of a filter are designed at once from the same records,
        // and a record keeps its spline parameters in itself while it builds
        // a spline: one spline is built at a time.
        static std::mutex splineBuilding;
        // The lock covers spline creation only; the design below runs unlocked on this call's own
        // splines.
        const std::lock_guard<std::mutex> hold(splineBuilding);
        splineA = curveA->createSpline(1, nullptr);
        splineB = curveB->createSpline(1, nullptr);
        if (room)
            splineRoom = room->createSpline(1, nullptr);
        if (midAndSide) {
            splineMid = mid->createSpline(1, nullptr);
            splineSide = side->createSpline(1, nullptr);
        }
    }
    // A curve that was given but yields no spline fails the design instead of counting as 0 dB.
    if (!splineA || !splineB || (room && !splineRoom) || (midAndSide && (!splineMid || !splineSide)))
        return false;

    const QMaAnalysisFramework* framework = curveA->analysisFramework();
    // Without a framework the rate is 0, which createFilter refuses.
    const double samplingFrequency = framework ? framework->samplingFrequency() : 0.0;
    // Set before the offsets, since offset() multiplies by length: with N = 8192, aToA is at 0,
    // bToB at 8192, aToB at 16384 and bToA at 24576.
    this->length = n;
    const int offsetAToA = offset(ResponseAToA, false);
    const int offsetBToA = offset(ResponseBToA, false);
    const int offsetAToB = offset(ResponseAToB, false);
    const int offsetBToB = offset(ResponseBToB, false);
    // The design calls take the cross offsets as bToA, then aToB, unlike the enum order; addAir
    // runs only after createFilter succeeded.
    if (!createFilter(designed.get(), offsetAToA, offsetBToB, offsetBToA, offsetAToB, magnitudes.get(),
                      samplingFrequency, gain, minimumPhase, splineA.get(), splineB.get(), splineMid.get(),
                      splineSide.get(), splineRoom.get()) ||
        !addAir(designed.get(), offsetAToA, offsetBToB, offsetBToA, offsetAToB, magnitudes.get(), work.get(),
                samplingFrequency, air, room != nullptr, seed)) {
        // designed never reaches responses, so the set stays empty and consistent with length 0.
        this->length = 0;
        return false;
    }
    responses = designed.release();
    return true;
}

bool QMsCrosscoupledImpulseResponses::initialiseFilter(QMsCrosscoupledFilter* filter, int block, bool roomSet) const
{
    // Also refuses a set whose design or read failed.
    if (!filter || !responses || length < 1)
        return false;
    const int aToA = offset(ResponseAToA, roomSet);
    const int bToA = offset(ResponseBToA, roomSet);
    const int aToB = offset(ResponseAToB, roomSet);
    const int bToB = offset(ResponseBToB, roomSet);
    // A running stage of the same shape takes the responses in place; its
    // module filters swap them in at a block boundary.
    if (filter->ready() && filter->crossCoupled() == crossCoupled && filter->responseLength() == length)
        return crossCoupled
                   ? filter->handOver(length, responses, aToA, responses, bToA, responses, aToB, responses, bToB)
                   : filter->handOver(length, responses, aToA, responses, bToB);
    // initialise takes the responses as aToA, aToB, bToB, bToA, while handOver above takes the
    // cross pair as bToA, aToB.
    if (crossCoupled)
        return filter->initialise(block, length, responses, aToA, responses, aToB, responses, bToB, responses, bToA);
    return filter->initialise(block, length, responses, aToA, responses, bToB);
}

void QMsCrosscoupledImpulseResponses::impulseResponseAB(const MdlInterleavedBuffer*& buffer, int& offset,
                                                        bool roomSet) const
{
    // The buffer holds all eight responses either way, but the cross pair is reported only for a
    // cross-coupled set.
    const bool present = crossCoupled && responses;
    buffer = present ? responses : nullptr;
    offset = present ? this->offset(ResponseAToB, roomSet) : 0;
}

void QMsCrosscoupledImpulseResponses::impulseResponseBA(const MdlInterleavedBuffer*& buffer, int& offset,
                                                        bool roomSet) const
{
    const bool present = crossCoupled && responses;
    buffer = present ? responses : nullptr;
    offset = present ? this->offset(ResponseBToA, roomSet) : 0;
}

void QMsCrosscoupledImpulseResponses::scale(double factor)
{
    if (!responses)
        return;
    double* x = responses->writeBuffer(0);
    // Samples of channel 0 lie stride doubles apart; the loop over all frames covers both sets.
    const int64_t stride = responses->alignment();
    const int64_t frames = responses->size();
    for (int64_t i = 0; i < frames; ++i)
        x[i * stride] *= factor;
}

bool QMsCrosscoupledImpulseResponses::dump(const char* path) const
{
    if (!responses)
        return false;
    OsiFileStream stream;
    if (!stream.open(path, "wt"))
        return false;
    const double* x = responses->readBuffer(0);
    const int64_t stride = responses->alignment();
    // Sample i of response k in the plain set, scaled by the stride.
    auto at = [&](Response k, int i) { return x[(int64_t{offset(k, false)} + i) * stride]; };
    // The column order matches the printf arguments: aToA, bToB, aToB, bToA.
    stream.printf(crossCoupled ? "irA,irB,irAB,irBA\n" : "irA,irB\n");
    for (int i = 0; i < length; ++i) {
        if (crossCoupled)
            stream.printf("%15g,%15g,%15g,%15g\n", at(ResponseAToA, i), at(ResponseBToB, i), at(ResponseAToB, i),
                          at(ResponseBToA, i));
        else
            stream.printf("%15g,%15g\n", at(ResponseAToA, i), at(ResponseBToB, i));
    }
    return true;
}

bool QMsCrosscoupledImpulseResponses::write(OsiStructuredFile& file) const
{
    // A stride of 1 is required because the body is written as one run of 8N contiguous doubles.
    if (!responses || responses->alignment() != 1)
        return false;
    int64_t position = 0;
    if (!file.beginClass(RecordName, RecordVersion, position))
        return false;
    OsiFileStream& stream = file.stream();
    const bool flag = crossCoupled;
    const int32_t n = length;
    stream.write(&flag, OsiFileStream::Boolean, 1);
    stream.write(&n, OsiFileStream::Long, 1);
    // The write results are not checked one by one; a stream error shows up in file.ok() below.
    stream.write(responses->readBuffer(0), OsiFileStream::Double, 8 * n);
    return file.endBlock(position) && file.ok();
}

bool QMsCrosscoupledImpulseResponses::read(OsiStructuredFile& file, int32_t designLength)
{
    int64_t end = 0;
    uint8_t flag = 0;
    int32_t n = 0;
    // Only a length the design uses is allocated, whatever the file says.
    bool ok = enterRecord(file, designLength, end, flag, n);
    Buffer buffer;
    if (ok) {
        buffer = QMsCreateModuleObject<MdlInterleavedBuffer>(MdlInterleavedBufferClassId);
        // A stride of 1 lets the read fill 8N contiguous doubles.
        ok = buffer && buffer->initialise(1, 8 * n) && buffer->alignment() == 1;
    }
    // buffer is dereferenced only when ok still holds.
    ok = ok && file.stream().read(buffer->writeBuffer(0), OsiFileStream::Double, 8 * n);
    // endBlock comes first so that it runs even after a failure, which moves the file past a
    // refused record of this class.
    ok = file.endBlock(end) && ok && file.ok();
    if (!ok)
        return false;
    // The old responses are released only after the whole record has been read, so a failed read
    // leaves the set unchanged.
    releaseResponses();
    responses = buffer.release();
    crossCoupled = flag != 0;
    length = n;
    return true;
}

bool QMsCrosscoupledImpulseResponses::skip(OsiStructuredFile& file, int32_t designLength)
{
    int64_t end = 0;
    uint8_t flag = 0;
    int32_t n = 0;
    const bool ok = enterRecord(file, designLength, end, flag, n);
    // As in read, endBlock runs whatever enterRecord answered.
    return file.endBlock(end) && ok && file.ok();
}
