/*
 * Plane geometry for window drawing: rectangles that join and intersect, points expressed in two
 * vectors, segments clipped to rectangles, mappings between parallelograms, and affine transforms.
 * A matrix maps (x, y) to (a*x + c*y + e, b*x + d*y + f). GuiCoOrdinateTransform keeps a forward
 * matrix and its inverse side by side and updates both at every step, so inverseMap never has to
 * invert a matrix. Steps that would lose the inverse (a zero or overflowing scale, or a shear
 * whose shx*shy is 1) are refused and leave both matrices unchanged. Real results become integer
 * points through lrint.
 */
#include "guigeometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Integer arithmetic on window coordinates: the product of two coordinate
// differences is formed in 128 bits so that long segments cannot overflow,
// then divided with truncation toward zero like the 32-bit division it
// stands for.
int32_t scaled(int64_t base, int64_t offset, int64_t numerator, int64_t denominator)
{
    __int128 product = static_cast<__int128>(offset) * numerator;
    return static_cast<int32_t>(base + static_cast<int64_t>(product / denominator));
}

// lrint follows the current rounding mode; in the default mode a half goes to the even neighbour,
// so 2.5 gives 2 and 3.5 gives 4.
int32_t rounded(double value) { return static_cast<int32_t>(std::lrint(value)); }

// Kept only when not inverted and not a single point.
GuiRect keepIfArea(const GuiRect& r)
{
    // A rectangle of zero width or zero height is kept as a line: {0,0,0,5} stays, while {3,3,3,3}
    // becomes the default rectangle.
    bool inverted = r.right < r.left || r.bottom < r.top;
    bool point = r.right == r.left && r.bottom == r.top;
    return inverted || point ? GuiRect{} : r;
}

using Matrix = GuiCoOrdinateTransform::GuiCoOrdinateTransformMatrix;

// first followed by second: p -> second(first(p)).
Matrix followedBy(const Matrix& first, const Matrix& second)
{
    Matrix r;
    // Each entry applies second's linear part to first's columns. first's translation passes
    // through second's linear part before second's own translation is added.
    r.a = second.a * first.a + second.c * first.b;
    r.b = second.b * first.a + second.d * first.b;
    r.c = second.a * first.c + second.c * first.d;
    r.d = second.b * first.c + second.d * first.d;
    r.e = second.a * first.e + second.c * first.f + second.e;
    r.f = second.b * first.e + second.d * first.f + second.f;
    r.identity = false;
    return r;
}

Matrix values(double a, double b, double c, double d, double e, double f)
{
    Matrix m;
    m.a = a;
    m.b = b;
    m.c = c;
    m.d = d;
    m.e = e;
    m.f = f;
    // identity is cleared whatever the values, even identity values, so the multiply shortcuts
    // never skip these matrices.
    m.identity = false;
    return m;
}

// The linear part of a matrix applied to a vector.
GuiRealPoint mapVector(const Matrix& m, double x, double y)
{
    // Mapping the origin too and subtracting it removes the translation e, f, which leaves only
    // the linear part.
    GuiRealPoint p{x, y};
    GuiRealPoint origin{0.0, 0.0};
    m.map(p);
    m.map(origin);
    return {p.x - origin.x, p.y - origin.y};
}

double angleOf(const Matrix& m, double angle)
{
    GuiRealPoint v = mapVector(m, std::cos(angle), std::sin(angle));
    // A zero image, from a singular matrix, has no direction and answers 0.
    return v.x == 0.0 && v.y == 0.0 ? 0.0 : std::atan2(v.y, v.x);
}

double magnitudeOf(const Matrix& m, double magnitude, bool horizontal)
{
    GuiRealPoint v = horizontal ? mapVector(m, magnitude, 0.0) : mapVector(m, 0.0, magnitude);
    // Results along an axis skip the square root and stay exact: scaling(2, 3) turns a vertical
    // magnitude of 5 into 15.
    if (v.x == 0.0)
        return std::fabs(v.y);
    if (v.y == 0.0)
        return std::fabs(v.x);
    return std::sqrt(v.x * v.x + v.y * v.y);
}

GuiPoint roundedPoint(const GuiRealPoint& p) { return {rounded(p.x), rounded(p.y)}; }

}  // namespace

// ---- rectangles ----

GuiRect& GuiRect::normalise()
{
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    return *this;
}

GuiRect GuiRect::join(const GuiRect& other) const
{
    // A side that isEmpty reports as empty is ignored, so joining with it returns the other
    // rectangle unchanged.
    if (isEmpty())
        return other;
    if (other.isEmpty())
        return *this;
    return keepIfArea({std::min(left, other.left), std::min(top, other.top),
                       std::max(right, other.right), std::max(bottom, other.bottom)});
}

GuiRect GuiRect::intersect(const GuiRect& other) const
{
    // Disjoint rectangles give an inverted result, and so the default rectangle: {0,0,10,10} with
    // {20,20,30,30} yields {20,20,10,10}, which keepIfArea drops. Edges that only touch leave a
    // line, which is kept.
    return keepIfArea({std::max(left, other.left), std::max(top, other.top),
                       std::min(right, other.right), std::min(bottom, other.bottom)});
}

// ---- points by vectors ----

GuiPointByVectors::GuiPointByVectors(const GuiPoint& u, const GuiPoint& w, double a_, double b_)
    : U(u), W(w), a(a_), b(b_)
{
    // Example: U=(2,0), W=(0,3), a=1.5 and b=0.5 give (3, 1.5), which rounds to (3, 2).
    P = {rounded(W.x * b + U.x * a), rounded(W.y * b + U.y * a)};
}

GuiPointByVectors::GuiPointByVectors(const GuiPoint& u, const GuiPoint& w, const GuiPoint& p)
    : U(u), W(w), P(p)
{
    // Both vectors vertical: they cannot span the plane, and the elimination
    // below would divide by zero.
    if (U.x == 0 && W.x == 0)
        return;
    // Solves P = a*U + b*W, eliminating with U.x when it is non-zero and with W.x otherwise.
    // Example: U=(2,0), W=(0,3), P=(4,6) give pivot 3, b = 6/3 = 2 and a = 4/2 = 2. A zero pivot
    // means U and W are parallel, and a and b keep their initial values.
    if (U.x != 0) {
        double pivot = W.y - U.y * static_cast<double>(W.x) / U.x;
        if (pivot == 0.0)
            return;
        b = (P.y - U.y * static_cast<double>(P.x) / U.x) / pivot;
        a = (P.x - W.x * b) / U.x;
    } else {
        double pivot = static_cast<double>(U.y);
        if (pivot == 0.0)
            return;
        a = (P.y - W.y * static_cast<double>(P.x) / W.x) / pivot;
        b = (P.x - U.x * a) / W.x;
    }
}

// ---- segments ----

namespace {

// Clips a segment along one axis: `a` is the coordinate cut to [low, high],
// `b` the other one. Every cut point lies on the segment's line and is
// measured from the end with the smaller `a`, using both ends as they were
// before this pass. False when nothing of the segment lies in the range.
bool clipAxis(GuiPoint& e0, GuiPoint& e1, int32_t GuiPoint::*a, int32_t GuiPoint::*b,
              int32_t low, int32_t high)
{
    // lo and hi refer to the caller's points, so the clipped ends are written back in place
    // whichever of e0 and e1 had the smaller coordinate.
    GuiPoint& lo = e0.*a <= e1.*a ? e0 : e1;
    GuiPoint& hi = &lo == &e0 ? e1 : e0;
    if (hi.*a < low || lo.*a > high)
        return false;
    // The segment is perpendicular to the axis and lies within the range, so there is nothing to
    // cut.
    if (lo.*a == hi.*a)
        return true;
    // Both differences are taken lo minus hi, so their ratio is the slope of b against a; 64 bits
    // hold the difference of two 32-bit values.
    int64_t da = static_cast<int64_t>(lo.*a) - hi.*a;
    int64_t db = static_cast<int64_t>(lo.*b) - hi.*b;
    GuiPoint newLo = lo, newHi = hi;
    if (hi.*a > high) {
        // Example: lo=(0,0), hi=(10,20) and range [2,5] give da=-10 and db=-20, so hi becomes (5,
        // 5*-20/-10) = (5,10) and lo becomes (2,4).
        newHi.*b = scaled(lo.*b, static_cast<int64_t>(high) - lo.*a, db, da);
        newHi.*a = high;
    }
    if (lo.*a < low) {
        newLo.*b = scaled(lo.*b, static_cast<int64_t>(low) - lo.*a, db, da);
        newLo.*a = low;
    }
    // Written only after both cuts, since each cut reads the old lo and hi.
    lo = newLo;
    hi = newHi;
    return true;
}

}  // namespace

bool GuiLineSegment::clip(const GuiRect& r)
{
    // A horizontal pass at the left and right edges, then a vertical pass
    // at the top and bottom edges on what is left.
    if (clipAxis(p0, p1, &GuiPoint::x, &GuiPoint::y, r.left, r.right) &&
        clipAxis(p0, p1, &GuiPoint::y, &GuiPoint::x, r.top, r.bottom))
        return true;
    // Both ends are zeroed, so a segment that falls outside in either pass keeps no partly clipped
    // ends.
    p0 = {};
    p1 = {};
    return false;
}

GuiLineSegment GuiLineSegment::intersect(const GuiRect& rect) const
{
    // Works on a copy, so a segment lying outside rect comes back with both ends at the default
    // point.
    GuiLineSegment copy = *this;
    copy.clip(rect);
    return copy;
}

GuiPoint GuiLineSegment::intersect(const GuiLineSegment&) const { return {}; }

// ---- parallelograms ----

namespace {

// s and t of point - origin = s*u + t*w; both 0 when u and w do not span the
// plane (parallel, or both vertical).
void coefficients(const GuiParallelogram& frame, const GuiPoint& point, double& s, double& t)
{
    // u runs from corner 0 to corner 1 and w from corner 0 to corner 2. Example: A=(0,0), corner 1
    // (10,0), corner 2 (0,10) and point (5,5): w.x is 0, so the pivot is w.y = 10, giving t = 0.5
    // and s = 0.5.
    const GuiPoint& A = frame.corner[0];
    double ux = frame.corner[1].x - A.x, uy = frame.corner[1].y - A.y;
    double wx = frame.corner[2].x - A.x, wy = frame.corner[2].y - A.y;
    double dx = static_cast<double>(point.x) - A.x, dy = static_cast<double>(point.y) - A.y;
    s = t = 0.0;
    if (wx == 0.0 && ux == 0.0)
        return;
    if (wx != 0.0) {
        double pivot = uy - wy * ux / wx;
        if (pivot == 0.0)
            return;
        s = (dy - wy * dx / wx) / pivot;
        t = (dx - ux * s) / wx;
    } else {
        double pivot = wy;
        if (pivot == 0.0)
            return;
        t = (dy - uy * dx / ux) / pivot;
        s = (dx - wx * t) / ux;
    }
}

GuiPoint imageOf(const GuiParallelogram& source, const GuiParallelogram& destination,
                 const GuiPoint& point)
{
    double s, t;
    coefficients(source, point, s, t);
    // The same s and t are applied to the destination's corners, so a point keeps its relative
    // place; the source's centre maps to the destination's centre.
    const GuiPoint& A = destination.corner[0];
    double ux = destination.corner[1].x - A.x, uy = destination.corner[1].y - A.y;
    double wx = destination.corner[2].x - A.x, wy = destination.corner[2].y - A.y;
    return {A.x + rounded(ux * s + wx * t), A.y + rounded(uy * s + wy * t)};
}

// Corners 0, 2 and 3 from their images; corner 1 completes the parallelogram.
GuiParallelogram fromThreeCorners(const GuiPoint& c0, const GuiPoint& c2, const GuiPoint& c3)
{
    GuiParallelogram r;
    r.corner[0] = c0;
    r.corner[2] = c2;
    r.corner[3] = c3;
    // Corner 3 is opposite corner 0: images (0,0), (10,0) and (10,5) give corner 1 at (0,5).
    r.corner[1] = {c0.x + c3.x - c2.x, c0.y + c3.y - c2.y};
    return r;
}

}  // namespace

GuiPoint GuiParallelogram::mapPoint(const GuiParallelogram& destination, const GuiPoint& point) const
{
    return imageOf(*this, destination, point);
}

GuiParallelogram GuiParallelogram::mapRect(const GuiParallelogram& destination,
                                           const GuiRect& rect) const
{
    // Three corners are mapped and the fourth is derived, so the result stays a parallelogram
    // after rounding. Top-left becomes corner 0, top-right corner 2 and bottom-right corner 3.
    return fromThreeCorners(imageOf(*this, destination, {rect.left, rect.top}),
                            imageOf(*this, destination, {rect.right, rect.top}),
                            imageOf(*this, destination, {rect.right, rect.bottom}));
}

GuiParallelogram GuiParallelogram::mapParallelogram(const GuiParallelogram& destination,
                                                    const GuiParallelogram& source) const
{
    return fromThreeCorners(imageOf(*this, destination, source.corner[0]),
                            imageOf(*this, destination, source.corner[2]),
                            imageOf(*this, destination, source.corner[3]));
}

// ---- matrices ----

void Matrix::preMultiply(const Matrix& other)
{
    // A matrix flagged identity is replaced by other, and an identity other changes nothing.
    // Otherwise other acts first and this matrix after.
    if (identity)
        *this = other;
    else if (!other.identity)
        *this = followedBy(other, *this);
}

void Matrix::postMultiply(const Matrix& other)
{
    // As preMultiply, except that this matrix acts first and other after.
    if (identity)
        *this = other;
    else if (!other.identity)
        *this = followedBy(*this, other);
}

void Matrix::map(GuiRealPoint& p) const
{
    double x = a * p.x + c * p.y + e;
    double y = b * p.x + d * p.y + f;
    p = {x, y};
}

// ---- transforms ----

namespace {

Matrix translation(double tx, double ty) { return values(1, 0, 0, 1, tx, ty); }
Matrix scaling(double sx, double sy) { return values(sx, 0, 0, sy, 0, 0); }
Matrix rotation(double angle)
{
    double c = std::cos(angle), s = std::sin(angle);
    return values(c, s, -s, c, 0, 0);
}
// (x, y) -> (x + shy*y, shx*x + y).
Matrix shearing(double shx, double shy) { return values(1, shx, shy, 1, 0, 0); }
// The exact inverse of shearing(shx, shy); the caller makes sure that
// shx*shy is not 1.
Matrix shearInverse(double shx, double shy)
{
    // Example: shx=2 and shy=0.25 give k = 1/(1-0.5) = 2, and so a=2, b=-4, c=-0.5, d=2.
    double k = 1.0 / (1.0 - shx * shy);
    return values(k, -shx * k, -shy * k, k, 0, 0);
}

bool invertibleScale(double sx, double sy)
{
    // Besides zero, this refuses factors so small that their reciprocal overflows to infinity,
    // such as 1e-320.
    return sx != 0.0 && sy != 0.0 && std::isfinite(1.0 / sx) && std::isfinite(1.0 / sy);
}

bool invertibleShear(double shx, double shy)
{
    // shx=2 with shy=0.5 gives a determinant of 0 and is refused.
    double det = 1.0 - shx * shy;
    return det != 0.0 && std::isfinite(1.0 / det);
}

}  // namespace

GuiCoOrdinateTransform::GuiCoOrdinateTransform(double x, double y, GuiTransformInitAs kind)
{
    switch (kind) {
    case GuiTransformTranslation:
        forward_ = translation(x, y);
        inverse_ = translation(-x, -y);
        break;
    case GuiTransformScale:
        // A scale or shear that cannot be inverted leaves both matrices default-constructed.
        if (invertibleScale(x, y)) {
            forward_ = scaling(x, y);
            inverse_ = scaling(1.0 / x, 1.0 / y);
        }
        break;
    case GuiTransformShear:
        if (invertibleShear(x, y)) {
            forward_ = shearing(x, y);
            inverse_ = shearInverse(x, y);
        }
        break;
    case GuiTransformRotation:
        forward_ = rotation(x);
        inverse_ = rotation(-x);
        break;
    }
    // Cleared for every kind, so later products compose with these matrices instead of replacing
    // them.
    forward_.identity = false;
    inverse_.identity = false;
}

void GuiCoOrdinateTransform::append(const Matrix& x, const Matrix& xInverse)
{
    // The new step acts after everything so far, so its inverse has to act before the old inverse:
    // the inverse of X after T is T's inverse after X's inverse.
    forward_.postMultiply(x);
    inverse_.preMultiply(xInverse);
    forward_.identity = false;
    inverse_.identity = false;
}

bool GuiCoOrdinateTransform::translate(double tx, double ty)
{
    // A zero step appends nothing and still counts as success.
    if (tx == 0.0 && ty == 0.0)
        return true;
    append(translation(tx, ty), translation(-tx, -ty));
    return true;
}

bool GuiCoOrdinateTransform::scale(double sx, double sy)
{
    if (sx == 1.0 && sy == 1.0)
        return true;
    if (!invertibleScale(sx, sy))
        return false;
    append(scaling(sx, sy), scaling(1.0 / sx, 1.0 / sy));
    return true;
}

bool GuiCoOrdinateTransform::rotate(double angle)
{
    if (angle == 0.0)
        return true;
    append(rotation(angle), rotation(-angle));
    return true;
}

bool GuiCoOrdinateTransform::shear(double shx, double shy)
{
    if (shx == 0.0 && shy == 0.0)
        return true;
    if (!invertibleShear(shx, shy))
        return false;
    append(shearing(shx, shy), shearInverse(shx, shy));
    return true;
}

bool GuiCoOrdinateTransform::scaleAboutPoint(double px, double py, double sx, double sy)
{
    if (sx == 1.0 && sy == 1.0)
        return true;
    if (!invertibleScale(sx, sy))
        return false;
    // Each step is appended after the previous one, so points move the pivot to the origin, scale,
    // then move back. The scale is checked first so that a refused scale cannot leave the two
    // translations applied.
    translate(-px, -py);
    scale(sx, sy);
    translate(px, py);
    return true;
}

bool GuiCoOrdinateTransform::rotateAboutPoint(double px, double py, double angle)
{
    if (angle == 0.0)
        return true;
    // Every angle can be inverted, so there is no check; the order is the same as for
    // scaleAboutPoint: translate, rotate, translate back.
    translate(-px, -py);
    rotate(angle);
    translate(px, py);
    return true;
}

bool GuiCoOrdinateTransform::realizeLineMapping(const GuiPoint& p0, const GuiPoint& p1, double t0,
                                                double t1)
{
    double dx = static_cast<double>(p1.x) - p0.x;
    double dy = static_cast<double>(p1.y) - p0.y;
    double span = std::fabs(t1 - t0);
    // The factor turns one unit of t into pixels along the line. Example: p0=(0,0), p1=(30,40),
    // t0=0, t1=10 give length 50 and factor 5, and t=10 maps to (50,0), which rotates to (30,40).
    // Equal t values or coincident points give factor 0, which is refused before anything changes.
    double factor = span == 0.0 ? 0.0 : std::sqrt(dx * dx + dy * dy) / span;
    if (!invertibleScale(factor, factor))
        return false;
    double angle;
    if (dx == 0.0)
        angle = dy >= 0.0 ? M_PI / 2 : -M_PI / 2;
    else
        angle = std::atan2(dy, dx);
    // Earlier steps are discarded, and the mapping is built from default matrices.
    forward_ = Matrix();
    inverse_ = Matrix();
    translate(-t0, 0.0);
    scale(factor, factor);
    rotate(angle);
    return true;
}

void GuiCoOrdinateTransform::preMultiply(const GuiCoOrdinateTransform& other)
{
    // other acts first and this after, so the inverses combine in the opposite order.
    forward_.preMultiply(other.forward_);
    inverse_.postMultiply(other.inverse_);
}

void GuiCoOrdinateTransform::postMultiply(const GuiCoOrdinateTransform& other)
{
    forward_.postMultiply(other.forward_);
    inverse_.preMultiply(other.inverse_);
}

GuiCoOrdinateTransform GuiCoOrdinateTransform::inverse() const
{
    GuiCoOrdinateTransform r;
    // Swapping the pair gives the inverse without any arithmetic.
    r.forward_ = inverse_;
    r.inverse_ = forward_;
    return r;
}

// A single value is taken as the point (x, 0), the axis on which realizeLineMapping lays out its t
// values.
GuiPoint GuiCoOrdinateTransform::map(double x) const { return roundedPoint(map(GuiRealPoint{x, 0.0})); }

GuiPoint GuiCoOrdinateTransform::map(const GuiPoint& point) const
{
    GuiRealPoint p{static_cast<double>(point.x), static_cast<double>(point.y)};
    forward_.map(p);
    return roundedPoint(p);
}

GuiRealPoint GuiCoOrdinateTransform::map(const GuiRealPoint& point) const
{
    GuiRealPoint p = point;
    forward_.map(p);
    return p;
}

double GuiCoOrdinateTransform::mapAngle(double angle) const { return angleOf(forward_, angle); }

double GuiCoOrdinateTransform::mapMagnitude(double magnitude, bool horizontal) const
{
    return magnitudeOf(forward_, magnitude, horizontal);
}

GuiPoint GuiCoOrdinateTransform::inverseMap(double x) const
{
    return roundedPoint(inverseMap(GuiRealPoint{x, 0.0}));
}

GuiPoint GuiCoOrdinateTransform::inverseMap(const GuiPoint& point) const
{
    return roundedPoint(inverseMap(GuiRealPoint{static_cast<double>(point.x), static_cast<double>(point.y)}));
}

GuiRealPoint GuiCoOrdinateTransform::inverseMap(const GuiRealPoint& point) const
{
    GuiRealPoint p = point;
    inverse_.map(p);
    return p;
}

double GuiCoOrdinateTransform::inverseMapAngle(double angle) const
{
    return angleOf(inverse_, angle);
}

double GuiCoOrdinateTransform::inverseMapMagnitude(double magnitude, bool horizontal) const
{
    return magnitudeOf(inverse_, magnitude, horizontal);
}

void GuiCoOrdinateTransform::getMatrix(double v[6], bool forward) const
{
    // The values are written in the order a, b, c, d, e, f.
    const Matrix& m = forward ? forward_ : inverse_;
    v[0] = m.a;
    v[1] = m.b;
    v[2] = m.c;
    v[3] = m.d;
    v[4] = m.e;
    v[5] = m.f;
}
