// Plain geometry in integer window coordinates and in real coordinates:
// rectangles with union and intersection, line segments clipped to
// rectangles, mappings between parallelograms, points expressed in a pair of
// vectors, and a two-dimensional affine transform that keeps its inverse.
// Coordinates are pixels unless a caller says otherwise; angles are radians.
#pragma once

#include <cstdint>

// A point in window coordinates.
struct GuiPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// A rectangle whose right and bottom edges lie inside it; all four fields 0
// means empty.
struct GuiRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool isEmpty() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    // Swaps left and right, and top and bottom, where they are the wrong way round.
    GuiRect& normalise();
    // The smallest rectangle holding both (an empty side gives the other);
    // empty when the result would be inverted or a single point.
    GuiRect join(const GuiRect& other) const;
    // The common part of both; empty when they do not overlap in more than a point.
    GuiRect intersect(const GuiRect& other) const;
};

struct GuiRealPoint {
    double x = 0.0;
    double y = 0.0;
};

// A point P together with its coefficients in the vectors U and W:
// P = a*U + b*W.
struct GuiPointByVectors {
    GuiPointByVectors(const GuiPoint& u, const GuiPoint& w, double a, double b);
    // Solves for a and b; both stay 0 when U and W do not span the plane.
    GuiPointByVectors(const GuiPoint& u, const GuiPoint& w, const GuiPoint& p);

    GuiPoint U;
    GuiPoint W;
    GuiPoint P;
    double a = 0.0;
    double b = 0.0;
};

// A segment from (x0, y0) to (x1, y1).
struct GuiLineSegment {
    GuiPoint p0;
    GuiPoint p1;

    // Clips the segment to the rectangle (edges inside); false, with all four
    // coordinates set to 0, when nothing of it lies inside.
    bool clip(const GuiRect& rect);
    // A clipped copy (all zeros when nothing lies inside).
    GuiLineSegment intersect(const GuiRect& rect) const;
    // Segment-segment intersection is not computed: always (0, 0).
    GuiPoint intersect(const GuiLineSegment& other) const;
};

// Corner 0 is the origin, corners 1 and 2 the ends of its two sides, corner 3
// the corner opposite the origin. A rectangle seen as a parallelogram has
// (left, top), (left, bottom), (right, top), (right, bottom).
struct GuiParallelogram {
    GuiPoint corner[4];

    // Map a point, rectangle or parallelogram given in this (source) frame to
    // the same place in the destination frame. A source frame whose sides do
    // not span the plane maps everything to the destination's origin.
    GuiPoint mapPoint(const GuiParallelogram& destination, const GuiPoint& point) const;
    GuiParallelogram mapRect(const GuiParallelogram& destination, const GuiRect& rect) const;
    GuiParallelogram mapParallelogram(const GuiParallelogram& destination,
                                      const GuiParallelogram& source) const;
};

// A two-dimensional affine transform and its inverse, kept up to date by
// every operation. Operations that would make the transform singular (a scale
// by 0, a shear with shx*shy = 1, a line mapping over an empty interval) are
// refused: they answer false and leave the transform as it was.
class GuiCoOrdinateTransform {
public:
    // Maps (x, y) to (a*x + c*y + e, b*x + d*y + f). The identity flag says
    // that the values are those of the identity.
    struct GuiCoOrdinateTransformMatrix {
        double a = 1.0, b = 0.0, c = 0.0, d = 1.0, e = 0.0, f = 0.0;
        bool identity = true;

        // This matrix becomes `other` followed by this one (other applied first).
        void preMultiply(const GuiCoOrdinateTransformMatrix& other);
        // This matrix becomes this one followed by `other`.
        void postMultiply(const GuiCoOrdinateTransformMatrix& other);
        void map(GuiRealPoint& point) const;
    };

    enum GuiTransformInitAs : int32_t {
        GuiTransformTranslation = 0,
        GuiTransformScale = 1,
        GuiTransformShear = 2,
        GuiTransformRotation = 3,
    };

    GuiCoOrdinateTransform() = default;
    // A translation by (x, y), a scale by (x, y), a shear by (x, y) or a
    // rotation by x radians. A singular scale or shear, or an unknown kind,
    // gives the identity values.
    GuiCoOrdinateTransform(double x, double y, GuiTransformInitAs kind);
    virtual ~GuiCoOrdinateTransform() = default;

    // Maps t0 on the x axis to (0, 0) and t1 to p1 - p0: offsets from p0 along
    // the line. False (unchanged) when t0 = t1 or p0 = p1.
    bool realizeLineMapping(const GuiPoint& p0, const GuiPoint& p1, double t0, double t1);

    // Each appends the operation after the current mapping.
    bool translate(double tx, double ty);
    bool scale(double sx, double sy);
    bool rotate(double angle);
    bool shear(double shx, double shy);
    bool scaleAboutPoint(double px, double py, double sx, double sy);
    bool rotateAboutPoint(double px, double py, double angle);

    // `other` applied before (pre) or after (post) this transform.
    void preMultiply(const GuiCoOrdinateTransform& other);
    void postMultiply(const GuiCoOrdinateTransform& other);
    GuiCoOrdinateTransform inverse() const;

    // (x, 0) mapped and rounded.
    GuiPoint map(double x) const;
    GuiPoint map(const GuiPoint& point) const;
    GuiRealPoint map(const GuiRealPoint& point) const;
    // Direction of the mapped unit vector at angle radians.
    double mapAngle(double angle) const;
    // Length of the mapped vector (m, 0) when horizontal, else (0, m).
    double mapMagnitude(double magnitude, bool horizontal) const;

    GuiPoint inverseMap(double x) const;
    GuiPoint inverseMap(const GuiPoint& point) const;
    GuiRealPoint inverseMap(const GuiRealPoint& point) const;
    double inverseMapAngle(double angle) const;
    double inverseMapMagnitude(double magnitude, bool horizontal) const;

    // a, b, c, d, e, f of the forward (forward true) or inverse matrix.
    void getMatrix(double values[6], bool forward) const;

private:
    // Forward := forward followed by x; inverse := xInverse followed by inverse.
    void append(const GuiCoOrdinateTransformMatrix& x, const GuiCoOrdinateTransformMatrix& xInverse);

    GuiCoOrdinateTransformMatrix forward_;
    GuiCoOrdinateTransformMatrix inverse_;
};
