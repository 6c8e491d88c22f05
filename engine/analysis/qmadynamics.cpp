/*
 * Keeps a dynamic-range curve as control points in a map keyed by input level. addPoint, used by
 * reset, newPt, copyAttributes and read, admits only points inside the level limits with an unused
 * input level. changePt and the point form of find_dB_InLimits compute the same room between
 * neighbours, so a caller can query that room before moving a point. dB_Out interpolates between
 * neighbouring points, and dB_Gain builds on it. read replaces the points only after the whole
 * record has been read.
 */
#include "qmadynamics.h"

#include <algorithm>
#include <string>

#include "costructuredfile.h"

namespace {

const char* const RecordName = "QMsDynamicRangeCharacteristic";
constexpr int RecordVersion = 1;
constexpr double MinimumLevel = QMsDynamicRangeCharacteristic::MinimumLevel_dB;
constexpr double MaximumLevel = QMsDynamicRangeCharacteristic::MaximumLevel_dB;

// A level that is not a number fails both comparisons and lies outside.
bool withinLimits(double level)
{
    return level >= MinimumLevel && level <= MaximumLevel;
}

// A neighbouring point bounds the room of another in both coordinates: the
// previous one from below by the larger of its levels, the next one from
// above by the smaller, so that the curve stays monotone in both.
double above(const QMsDynamicRangeControlPt& p)
{
    return std::max(p.input, p.output);
}

double below(const QMsDynamicRangeControlPt& p)
{
    return std::min(p.input, p.output);
}

} // namespace

QMsDynamicRangeCharacteristic::QMsDynamicRangeCharacteristic()
{
    reset();
}

void QMsDynamicRangeCharacteristic::reset()
{
    points_.clear();
    // The two limit points form the identity line, and addPoint accepts both because the limits
    // are inclusive.
    addPoint(points_, {MinimumLevel, MinimumLevel, 0.0});
    addPoint(points_, {MaximumLevel, MaximumLevel, 0.0});
}

bool QMsDynamicRangeCharacteristic::addPoint(Points& points, const QMsDynamicRangeControlPt& point)
{
    if (!withinLimits(point.input) || !withinLimits(point.output))
        return false;
    // emplace leaves the map unchanged and yields false when the key exists; keys compare as
    // doubles, so -0.0 and 0.0 count as one input level.
    return points.emplace(point.input, point).second;
}

bool QMsDynamicRangeCharacteristic::newPt(QMsDynamicRangeControlPt& point, double input,
                                          double output, double third)
{
    const QMsDynamicRangeControlPt added{input, output, third};
    if (!addPoint(points_, added))
        return false;
    // point is written only on success, so after a failed call the caller's copy is unchanged.
    point = added;
    return true;
}

bool QMsDynamicRangeCharacteristic::changePt(QMsDynamicRangeControlPt& point, double input,
                                             double output, double third)
{
    // The lookup needs an exact key: point.input must compare equal to a stored input level.
    const auto at = points_.find(point.input);
    if (at == points_.end())
        return false;
    // A neighbour bounds strictly; where there is none the level limit bounds,
    // inclusively, as it does for new points.
    const bool first = at == points_.begin();
    const bool last = std::next(at) == points_.end();
    const double lower = first ? MinimumLevel : above(std::prev(at)->second);
    // Example: neighbours (-60, -50) and (-20, -30) give lower -50 and upper -30, so (-40, -35)
    // passes and an input of -55 fails. Holding both coordinates in one band keeps the curve
    // rising in both.
    const double upper = last ? MaximumLevel : below(std::next(at)->second);
    auto inside = [&](double level) {
        return (first ? level >= lower : level > lower) && (last ? level <= upper : level < upper);
    };
    if (!inside(input) || !inside(output))
        return false;

    // Erasing and re-inserting re-keys the point under its new input. The check above keeps that
    // key strictly between the neighbours, so emplace cannot meet an existing key.
    points_.erase(at);
    point = {input, output, third};
    points_.emplace(input, point);
    return true;
}

bool QMsDynamicRangeCharacteristic::deletePt(double input)
{
    return points_.erase(input) > 0;
}

void QMsDynamicRangeCharacteristic::copyAttributes(const QMsDynamicRangeCharacteristic* other)
{
    // The self check must come before clear, which would otherwise empty the source of the copy.
    if (other == this)
        return;
    points_.clear();
    if (!other)
        return;
    for (const auto& [input, point] : other->points_)
        addPoint(points_, point);
}

double QMsDynamicRangeCharacteristic::dB_Out(double level) const
{
    if (points_.size() < 2)
        return level;
    auto p = points_.begin();
    for (auto q = std::next(p); q != points_.end(); p = q++) {
        const QMsDynamicRangeControlPt& a = p->second;
        const QMsDynamicRangeControlPt& b = q->second;
        // Each segment covers (a.input, b.input], so a level equal to the first input, or a NaN,
        // returns unchanged. Example: a = (-60, -60), b = (0, -30) and level -30 give -60 + 30 *
        // 30 / 60 = -45. Inputs are unique keys, so the divisor is never zero.
        if (a.input < level && level <= b.input)
            return a.output + (level - a.input) * (b.output - a.output) / (b.input - a.input);
    }
    return level;
}

double QMsDynamicRangeCharacteristic::dB_Gain(double level) const
{
    // With the example above, the gain at -30 is -45 - (-30) = -15 dB.
    return dB_Out(level) - level;
}

bool QMsDynamicRangeCharacteristic::find_dB_InLimits(double level, double& lowerLimit,
                                                     double& upperLimit, double& previousInput,
                                                     double& nextInput, double& previousOutput,
                                                     double& nextOutput) const
{
    if (points_.empty())
        return false;
    auto q = points_.begin();
    // The first point seeds previous, next and the lower bound, and it is never skipped, even when
    // its input equals the level.
    previousInput = nextInput = q->second.input;
    previousOutput = nextOutput = q->second.output;
    double lower = above(q->second);
    for (++q; q != points_.end(); ++q) {
        const QMsDynamicRangeControlPt& p = q->second;
        // Example: with points (-200, -200), (-60, -50), (100, 100) and level -40, -40 is not
        // below -60, so (-60, -50) becomes previous with lower -50. Then -40 < 100 returns limits
        // -50 and 100.
        if (level < below(p)) {
            upperLimit = below(p);
            lowerLimit = lower;
            nextInput = p.input;
            nextOutput = p.output;
            return true;
        }
        // A point at the level itself is the one being placed: it does not
        // bound its own room.
        if (p.input != level) {
            previousInput = p.input;
            previousOutput = p.output;
            lower = above(p);
        }
    }
    return false;
}

bool QMsDynamicRangeCharacteristic::find_dB_InLimits(const QMsDynamicRangeControlPt& point,
                                                     double& lowerLimit, double& upperLimit,
                                                     double& previousInput, double& nextInput,
                                                     double& previousOutput,
                                                     double& nextOutput) const
{
    const auto at = points_.find(point.input);
    if (at == points_.end())
        return false;
    // For the first or last point, the limit points stand in, which yields the bounds changePt
    // computes.
    const QMsDynamicRangeControlPt previous = at == points_.begin()
        ? QMsDynamicRangeControlPt{MinimumLevel, MinimumLevel, 0.0}
        : std::prev(at)->second;
    const QMsDynamicRangeControlPt next = std::next(at) == points_.end()
        ? QMsDynamicRangeControlPt{MaximumLevel, MaximumLevel, 0.0}
        : std::next(at)->second;
    lowerLimit = above(previous);
    upperLimit = below(next);
    previousInput = previous.input;
    previousOutput = previous.output;
    nextInput = next.input;
    nextOutput = next.output;
    return true;
}

bool QMsDynamicRangeCharacteristic::write(OsiStructuredFile& file) const
{
    int64_t position = 0;
    if (!file.beginClass(RecordName, RecordVersion, position))
        return false;
    OsiFileStream& stream = file.stream();
    const int32_t count = int32_t(points_.size());
    stream.write(&count, OsiFileStream::Long);
    for (const auto& [input, point] : points_)
        stream.write(&point.input, OsiFileStream::Double, 3);
    // The results of the stream writes are not checked, so success rests on endBlock and
    // file.ok().
    return file.endBlock(position) && file.ok();
}

bool QMsDynamicRangeCharacteristic::read(OsiStructuredFile& file)
{
    int64_t end = 0;
    if (!file.beginClass(RecordName, RecordVersion, end)) {
        // The block is closed even on a mismatch, and the curve falls back to the default.
        file.endBlock(end);
        reset();
        return false;
    }
    OsiFileStream& stream = file.stream();
    int32_t count = 0;
    bool ok = stream.read(&count, OsiFileStream::Long);

    // The points must fit in what is left of the record, in the writer's size
    // of a double, before any is read.
    if (ok) {
        const int64_t here = stream.tell();
        const int64_t doubleSize = std::max(stream.storedSize(OsiFileStream::Double), 1);
        // The 64-bit product cannot overflow for any count, and a negative count fails. Example: 2
        // points of 8-byte doubles need 48 bytes before end. The max with 1 stops a zero stored
        // size from passing any count.
        ok = here >= 0 && count >= 0 && 3 * int64_t(count) * doubleSize <= end - here;
    }
    // Points collect in a local map, so a failed read leaves points_ untouched.
    Points points;
    for (int32_t i = 0; ok && i < count; ++i) {
        QMsDynamicRangeControlPt point;
        ok = stream.read(&point.input, OsiFileStream::Double, 3);
        if (ok)
            addPoint(points, point);
    }
    // endBlock is evaluated first, so the record is closed even after a failed read.
    ok = file.endBlock(end) && ok && file.ok();
    if (!ok)
        return false;
    points_ = std::move(points);
    return true;
}

void QMsDynamicRangeCharacteristic::dump(OsiFileStream& out, int& indent, const char* name) const
{
    // A negative indent counts as zero. indent rises by two for the nested lines and is restored
    // at the end.
    const std::string i0(std::size_t(std::max(indent, 0)), ' ');
    indent += 2;
    const std::string i1(std::size_t(std::max(indent, 0)), ' ');
    const std::string i2 = i1 + "  ";
    out.printf("%sQMsDynamicRangeCharacteristic %s\n", i0.c_str(), name ? name : "");
    out.printf("%s{\n", i0.c_str());
    out.printf("%sControlPoints=%d\n", i1.c_str(), int(points_.size()));
    out.printf("\n%sControlPointData\n", i1.c_str());
    out.printf("%s{\n", i1.c_str());
    out.printf("%s[", i2.c_str());
    for (const auto& [input, p] : points_)
        out.printf("{%g,%g,%g},\n%s ", p.input, p.output, p.third, i2.c_str());
    out.printf("]\n");
    out.printf("%s}\n\n", i1.c_str());
    out.printf("%s}\n", i0.c_str());
    indent -= 2;
}
