// The dynamic-range curve of a time selection: a piecewise-linear map from
// input level to output level (both in dB) through control points, identity
// outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "corefcount.h"

class OsiFileStream;
class OsiStructuredFile;

// One control point; the third value travels with the point (stored, copied,
// written and read) but takes no part in the curve.
struct QMsDynamicRangeControlPt {
    double input = 0.0;    // dB
    double output = 0.0;   // dB
    double third = 0.0;
};
static_assert(sizeof(QMsDynamicRangeControlPt) == 24);
static_assert(offsetof(QMsDynamicRangeControlPt, input) == 0);
static_assert(offsetof(QMsDynamicRangeControlPt, output) == 8);
static_assert(offsetof(QMsDynamicRangeControlPt, third) == 16);

// Control points are kept by input level, unique and increasing. Record
// "QMsDynamicRangeCharacteristic" version 1: the point count (long), then
// each point's input, output and third value (doubles).
class QMsDynamicRangeCharacteristic : public OsiReferenceCount {
public:
    // Levels of new points, limits included (dB).
    static constexpr double MinimumLevel_dB = -200.0;
    static constexpr double MaximumLevel_dB = 100.0;

    // The default curve: the identity line through (-200, -200) and (100, 100).
    QMsDynamicRangeCharacteristic();
    QMsDynamicRangeCharacteristic(const QMsDynamicRangeCharacteristic& other) = default;
    QMsDynamicRangeCharacteristic& operator=(const QMsDynamicRangeCharacteristic&) = delete;

    // Back to the default curve.
    void reset();

    // Adds (input, output, third) and copies it to point. False, nothing
    // changed, when a level lies outside the limits or a point with that
    // input level exists.
    bool newPt(QMsDynamicRangeControlPt& point, double input, double output, double third);
    // Moves the point whose input level is point.input to (input, output,
    // third), which must lie strictly inside the room its neighbours leave
    // (see the point form of find_dB_InLimits); the first and the last point
    // may move up to the level limits, limits included. On success point
    // receives the new values.
    bool changePt(QMsDynamicRangeControlPt& point, double input, double output, double third);
    // Removes the point with exactly that input level (dB).
    bool deletePt(double input);
    // Replaces the points by other's (through newPt); with null the curve is
    // left without points. Copying a curve onto itself changes nothing.
    void copyAttributes(const QMsDynamicRangeCharacteristic* other);

    // The output level for an input level (dB): linear between the two
    // points around it, the level itself at or below the first point, above
    // the last one and with fewer than two points.
    double dB_Out(double level) const;
    // dB_Out(level) - level: the gain the curve applies at that level (dB).
    double dB_Gain(double level) const;

    // The room around a level (dB) for a new point: lower and upper limit,
    // the inputs and outputs of the points on either side. False, nothing
    // set, for a curve without points; false, limits untouched, when no
    // point above the level bounds it.
    bool find_dB_InLimits(double level, double& lowerLimit, double& upperLimit,
                          double& previousInput, double& nextInput,
                          double& previousOutput, double& nextOutput) const;
    // The room within which the point at point.input may move; false, nothing
    // set, when there is no such point. A missing neighbour of the first or
    // last point stands at the level limit, (-200, -200) or (100, 100).
    bool find_dB_InLimits(const QMsDynamicRangeControlPt& point, double& lowerLimit,
                          double& upperLimit, double& previousInput, double& nextInput,
                          double& previousOutput, double& nextOutput) const;

    bool write(OsiStructuredFile& file) const;
    // Another record or version: the default curve and false. A record whose
    // count does not fit it or that cannot be read whole: false, the curve
    // unchanged. Points outside the level limits or repeating an input level
    // are dropped.
    bool read(OsiStructuredFile& file);
    void dump(OsiFileStream& out, int& indent, const char* name) const;

    const std::map<double, QMsDynamicRangeControlPt>& points() const { return points_; }

private:
    using Points = std::map<double, QMsDynamicRangeControlPt>;

    static bool addPoint(Points& points, const QMsDynamicRangeControlPt& point);

    Points points_;
};
