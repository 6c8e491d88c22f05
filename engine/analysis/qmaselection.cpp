/*
 * Evaluates the level line of a complex selection, stores its five fields as one structured-file
 * class block, and fills level histograms. write and read frame the fields between beginClass and
 * endBlock under one record name and version. read parses into locals and changes the object only
 * after the whole block has been read and closed. The histogram counts each level in a clamped
 * bin, and normalise turns those counts into fractions of ValueCount.
 */
#include "qmaselection.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "costructuredfile.h"

namespace {

const char* const RecordName = "QMaSelectionCriteria";
constexpr int RecordVersion = 1;

} // namespace

QMaSelectionCriteria::QMaSelectionCriteria(int32_t spectrumIndex, double beginFrequency,
                                           double endFrequency, double beginPower,
                                           double endPower)
    : SpectrumIndex(spectrumIndex), BeginFrequency(beginFrequency), EndFrequency(endFrequency),
      BeginPower(beginPower), EndPower(endPower)
{
}

double QMaSelectionCriteria::powerAt(double frequency) const
{
    // Equal frequencies would divide by zero below, so the mean of the two powers is used instead.
    if (EndFrequency == BeginFrequency)
        return (BeginPower + EndPower) / 2.0;
    // Example: a line from 100 Hz at -40 dB to 1100 Hz at -20 dB gives -40 + 500 * 20 / 1000 = -30
    // dB at 600 Hz.
    return BeginPower
        + (frequency - BeginFrequency) * (EndPower - BeginPower) / (EndFrequency - BeginFrequency);
}

bool QMaSelectionCriteria::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    // position receives the block's start, which endBlock needs to close the block.
    if (!file.beginClass(RecordName, RecordVersion, position))
        return false;
    OsiFileStream& stream = file.stream();
    stream.write(&SpectrumIndex, OsiFileStream::Long);
    const double values[4] = {BeginFrequency, EndFrequency, BeginPower, EndPower};
    stream.write(values, OsiFileStream::Double, 4);
    return file.endBlock(position) && file.ok();
}

bool QMaSelectionCriteria::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    if (!file.beginClass(RecordName, RecordVersion, end)) {
        file.endBlock(end);
        return false;
    }
    OsiFileStream& stream = file.stream();
    int32_t index = 0;
    double values[4] = {};
    // A record too short for its fields would be completed from whatever
    // follows it in the file.
    bool ok = stream.read(&index, OsiFileStream::Long)
        && stream.read(values, OsiFileStream::Double, 4) && stream.tell() <= end;
    // endBlock runs before ok is tested, so the block is closed whether or not its fields were
    // read.
    ok = file.endBlock(end) && ok && file.ok();
    if (!ok)
        return false;
    // The fields are assigned only here, after every check has passed, so a failed read leaves the
    // object as it was.
    SpectrumIndex = index;
    BeginFrequency = values[0];
    EndFrequency = values[1];
    BeginPower = values[2];
    EndPower = values[3];
    return true;
}

void QMaSelectionCriteria::dump(OsiFileStream& out, int& indent, const char* label) const
{
    // A negative indent gives no indentation instead of an invalid string length.
    const std::string p(std::size_t(std::max(indent, 0)), ' ');
    indent += 2;
    const std::string q(std::size_t(std::max(indent, 0)), ' ');
    out.printf("%sQMaSelectionCriteria %s\n", p.c_str(), label ? label : "");
    out.printf("%s{\n", p.c_str());
    out.printf("%sSpectrumIndex=%d\n", q.c_str(), int(SpectrumIndex));
    out.printf("%sBeginFrequency=%g\n", q.c_str(), BeginFrequency);
    out.printf("%sEndFrequency=%g\n", q.c_str(), EndFrequency);
    out.printf("%sBeginPower=%g\n", q.c_str(), BeginPower);
    out.printf("%sEndPower=%g\n", q.c_str(), EndPower);
    out.printf("%s}\n", p.c_str());
    indent -= 2;
}

// The trailing () value-initialises the bins, so every count starts at zero.
QMaHistogram::QMaHistogram()
    : NumberOfBins(GlobalNumberOfBins), MinimumLevel_dB(GlobalMinimumLevel_dB),
      BinWidth_dB(GlobalBinWidth_dB), Bins(new double[std::size_t(GlobalNumberOfBins)]())
{
}

void QMaHistogram::addValue(double level)
{
    if (NumberOfBins <= 0 || !Bins || std::isnan(level))
        return;
    // Clamped while still a double: a level far outside the range has no
    // integer bin number.
    const double bin = std::clamp(std::floor((level - MinimumLevel_dB) / BinWidth_dB), 0.0,
                                  double(NumberOfBins - 1));
    // Example with the global bins (90, from -90 dB): -95.5 gives floor(-5.5) = -6, clamped to bin
    // 0; -0.5 gives bin 89; +3 gives 93, clamped to 89.
    Bins[std::size_t(bin)] += 1.0;
    ++ValueCount;
}

void QMaHistogram::normalise()
{
    if (ValueCount <= 0 || NumberOfBins <= 0 || !Bins)
        return;
    // ValueCount is kept, so a second call divides the bins again.
    for (int32_t i = 0; i < NumberOfBins; ++i)
        Bins[i] /= ValueCount;
}
