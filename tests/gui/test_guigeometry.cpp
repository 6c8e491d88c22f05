/*
 * Table-driven checks of the integer geometry types and of GuiCoOrdinateTransform, an affine
 * transform that keeps its inverse. Real results are rounded to integer points before they are
 * compared, and pointIs reports the actual point when a comparison fails.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "guigeometry.h"

namespace {

bool same(const GuiRect& a, const GuiRect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

::testing::AssertionResult pointIs(const GuiPoint& p, int x, int y)
{
    if (p.x == x && p.y == y)
        return ::testing::AssertionSuccess();
    // The failure message shows the actual point next to the expected one.
    return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ") != (" << x << ", " << y << ")";
}

}  // namespace

TEST(GuiRect, JoinAndIntersectTable)
{
    // An empty rectangle acts as nothing for join and makes an empty intersection; rectangles that
    // only touch at a point, or lie apart, intersect as empty; rectangles that share an edge
    // intersect as that line; and a single point counts as empty even when joined with itself.
    struct Case {
        GuiRect a, b, join, intersect;
    } cases[] = {
        {{}, {1, 2, 3, 4}, {1, 2, 3, 4}, {}},
        {{1, 2, 3, 4}, {}, {1, 2, 3, 4}, {}},
        {{0, 0, 5, 5}, {10, 10, 20, 20}, {0, 0, 20, 20}, {}},
        {{0, 0, 5, 5}, {5, 5, 9, 9}, {0, 0, 9, 9}, {}},          // meet in a single point
        {{0, 0, 5, 5}, {6, 0, 9, 9}, {0, 0, 9, 9}, {}},          // apart: inverted
        {{0, 0, 10, 10}, {5, 2, 20, 8}, {0, 0, 20, 10}, {5, 2, 10, 8}},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 20, 10}, {10, 0, 10, 10}},  // shared edge is a line
        {{3, 3, 3, 3}, {3, 3, 3, 3}, {}, {}},                    // a single point is no rectangle
    };
    for (const Case& c : cases) {
        // Only the left edges are printed, which is enough to tell the rows apart.
        EXPECT_TRUE(same(c.a.join(c.b), c.join)) << c.a.left << "," << c.b.left;
        EXPECT_TRUE(same(c.a.intersect(c.b), c.intersect)) << c.a.left << "," << c.b.left;
    }
}

TEST(GuiRect, NormaliseSwapsInvertedSides)
{
    GuiRect r{10, 20, 0, 5};
    // Left swaps with right and top with bottom, and a second call gives the same rectangle again.
    EXPECT_TRUE(same(r.normalise(), {0, 5, 10, 20}));
    EXPECT_TRUE(same(r.normalise(), {0, 5, 10, 20}));
}

// clip works in place and returns whether any part lies in the inclusive box, while intersect
// returns a clipped copy. Both keep the endpoint order, and a segment that is rejected comes out
// as two (0, 0) points.
TEST(GuiLineSegment, ClipTable)
{
    GuiRect box{0, 0, 10, 10};
    struct Case {
        GuiLineSegment in;
        bool kept;
        GuiLineSegment out;
    } cases[] = {
        {{{-10, 5}, {20, 5}}, true, {{0, 5}, {10, 5}}},
        {{{20, 5}, {-10, 5}}, true, {{10, 5}, {0, 5}}},
        {{{-10, -10}, {-1, -1}}, false, {}},
        {{{3, -5}, {3, 15}}, true, {{3, 0}, {3, 10}}},
        {{{3, 15}, {3, -5}}, true, {{3, 10}, {3, 0}}},
        {{{2, 3}, {7, 8}}, true, {{2, 3}, {7, 8}}},             // inside: unchanged
        {{{-5, -5}, {15, 15}}, true, {{0, 0}, {10, 10}}},       // diagonal through corners
        {{{11, 0}, {11, 10}}, false, {}},                       // vertical beside the box
        {{{0, 11}, {10, 11}}, false, {}},                       // horizontal below the box
        {{{-10, 20}, {20, 14}}, false, {}},                     // crosses x range below the box
        {{{-4, 12}, {12, -4}}, true, {{0, 8}, {8, 0}}},         // cuts two corners off
    };
    for (const Case& c : cases) {
        GuiLineSegment s = c.in;
        EXPECT_EQ(s.clip(box), c.kept) << c.in.p0.x << "," << c.in.p0.y;
        EXPECT_TRUE(pointIs(s.p0, c.out.p0.x, c.out.p0.y));
        EXPECT_TRUE(pointIs(s.p1, c.out.p1.x, c.out.p1.y));
        GuiLineSegment copy = c.in.intersect(box);
        EXPECT_TRUE(pointIs(copy.p0, c.out.p0.x, c.out.p0.y));
        EXPECT_TRUE(pointIs(copy.p1, c.out.p1.x, c.out.p1.y));
    }
    EXPECT_TRUE(pointIs(GuiLineSegment{{0, 0}, {10, 10}}.intersect(GuiLineSegment{{0, 10}, {10, 0}}), 0, 0));
}

TEST(GuiLineSegment, ClipsLongSegmentsWithoutOverflow)
{
    // Coordinates near two billion make intermediate products that do not fit in 32 bits.
    GuiLineSegment s{{-2000000000, 0}, {2000000000, 2000000000}};
    ASSERT_TRUE(s.clip({0, 0, 100, 2000000000}));
    // The slope is 2e9 / 4e9 = 0.5, so x = 0 gives y = 1e9 and x = 100 gives y = 1e9 + 50.
    EXPECT_TRUE(pointIs(s.p0, 0, 1000000000));
    EXPECT_TRUE(pointIs(s.p1, 100, 1000000050));
}

TEST(GuiParallelogram, MapsBetweenFrames)
{
    GuiParallelogram source{{{0, 0}, {0, 10}, {10, 0}, {10, 10}}};
    GuiParallelogram square{{{100, 100}, {100, 120}, {120, 100}, {120, 120}}};
    // A point is mapped by its place within the source frame, so (5, 5), halfway across the
    // 10-unit square, lands halfway across the 20-unit one: 100 + 5 * 2 = 110.
    EXPECT_TRUE(pointIs(source.mapPoint(square, {5, 5}), 110, 110));
    EXPECT_TRUE(pointIs(source.mapPoint(square, {0, 10}), 100, 120));

    // A sheared destination: (left, top), (right, top), (right, bottom) map
    // and the fourth corner completes the parallelogram.
    GuiParallelogram sheared{{{0, 0}, {10, 20}, {20, 0}, {30, 20}}};
    // The source's own rectangle mapped onto the sheared frame gives back exactly the sheared
    // frame's four corners.
    GuiParallelogram r = source.mapRect(sheared, {0, 0, 10, 10});
    EXPECT_TRUE(pointIs(r.corner[0], 0, 0));
    EXPECT_TRUE(pointIs(r.corner[1], 10, 20));
    EXPECT_TRUE(pointIs(r.corner[2], 20, 0));
    EXPECT_TRUE(pointIs(r.corner[3], 30, 20));
    // Mapping the source frame onto the square gives the square's corners in the same order.
    GuiParallelogram q = source.mapParallelogram(square, source);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(pointIs(q.corner[i], square.corner[i].x, square.corner[i].y)) << i;
}

// Frames with no area, either all on x = 0 or with parallel sides on one line, send every point to
// the destination's first corner, (7, 9).
TEST(GuiParallelogram, FlatSourceFramesMapToTheDestinationOrigin)
{
    GuiParallelogram destination{{{7, 9}, {7, 19}, {17, 9}, {17, 19}}};
    GuiParallelogram bothVertical{{{0, 0}, {0, 10}, {0, 5}, {0, 15}}};
    GuiParallelogram parallelSides{{{0, 0}, {10, 10}, {20, 20}, {30, 30}}};
    EXPECT_TRUE(pointIs(bothVertical.mapPoint(destination, {3, 4}), 7, 9));
    EXPECT_TRUE(pointIs(parallelSides.mapPoint(destination, {3, 4}), 7, 9));
}

TEST(GuiPointByVectors, SolvesAndRebuildsThePoint)
{
    struct Case {
        GuiPoint u, w;
        double a, b;
    } cases[] = {{{1, 0}, {0, 1}, 3, 4}, {{2, 1}, {-1, 3}, 2, -1}, {{0, 4}, {2, 1}, 0.5, 3}};
    for (const Case& c : cases) {
        // Built from a and b, the point is P = a*u + b*w; for example u = (2, 1), w = (-1, 3), a =
        // 2, b = -1 gives (4, 2) + (1, -3) = (5, -1).
        GuiPointByVectors built(c.u, c.w, c.a, c.b);
        GuiPointByVectors solved(c.u, c.w, built.P);
        EXPECT_NEAR(solved.a, c.a, 1e-9);
        EXPECT_NEAR(solved.b, c.b, 1e-9);
    }
    // When u and w are parallel, no unique a and b exist, and both come out as zero.
    GuiPointByVectors vertical({0, 1}, {0, 2}, {0, 5});
    EXPECT_EQ(vertical.a, 0.0);
    EXPECT_EQ(vertical.b, 0.0);
    GuiPointByVectors parallel({1, 1}, {2, 2}, {3, 3});
    EXPECT_EQ(parallel.a, 0.0);
    EXPECT_EQ(parallel.b, 0.0);
}

TEST(GuiCoOrdinateTransform, ElementaryOperationsMapAndInvert)
{
    GuiCoOrdinateTransform t;
    t.translate(10, 0);
    t.rotate(M_PI / 2);
    // The steps apply in call order: (1, 0) is moved to (11, 0), and a quarter turn then takes it
    // to (0, 11).
    EXPECT_TRUE(pointIs(t.map(GuiPoint{1, 0}), 0, 11));
    EXPECT_TRUE(pointIs(t.inverseMap(GuiPoint{0, 11}), 1, 0));

    GuiCoOrdinateTransform s;
    s.scaleAboutPoint(50, 50, 2, 2);
    EXPECT_TRUE(pointIs(s.map(GuiPoint{50, 50}), 50, 50));
    // Scaling by 2 about (50, 50) leaves the centre fixed and takes (60, 50) to 50 + 2 * 10 = 70.
    EXPECT_TRUE(pointIs(s.map(GuiPoint{60, 50}), 70, 50));

    GuiCoOrdinateTransform r;
    r.rotateAboutPoint(10, 10, M_PI);
    // Half a turn about (10, 10) takes a point 2 to the right of the centre to 2 to the left,
    // which is (8, 10).
    EXPECT_TRUE(pointIs(r.map(GuiPoint{12, 10}), 8, 10));
    EXPECT_TRUE(pointIs(t.map(2.4), 0, 12));
}

// Every composite keeps an inverse that undoes it exactly, shears included.
TEST(GuiCoOrdinateTransform, InverseUndoesCompositeTransforms)
{
    // Each entry combines translations, scales, shears, rotations and pre- or post-multiplication,
    // so the kept inverse is checked for every kind of composite.
    GuiCoOrdinateTransform transforms[5];
    transforms[0].translate(3, -7);
    transforms[0].scale(2, 0.5);
    transforms[1].shear(0.5, 0.25);
    transforms[2].shear(2, 3);
    transforms[2].rotate(0.3);
    transforms[3] = GuiCoOrdinateTransform(1.5, -2, GuiCoOrdinateTransform::GuiTransformShear);
    transforms[3].scaleAboutPoint(4, 4, 3, -1);
    transforms[4] = GuiCoOrdinateTransform(0.7, 0, GuiCoOrdinateTransform::GuiTransformRotation);
    transforms[4].preMultiply(GuiCoOrdinateTransform(5, 6, GuiCoOrdinateTransform::GuiTransformTranslation));
    transforms[4].postMultiply(GuiCoOrdinateTransform(2, 3, GuiCoOrdinateTransform::GuiTransformScale));
    const GuiRealPoint points[] = {{0, 0}, {1, 0}, {-3.5, 12.25}, {100, -40}};
    for (int i = 0; i < 5; ++i) {
        for (const GuiRealPoint& p : points) {
            GuiRealPoint back = transforms[i].inverseMap(transforms[i].map(p));
            EXPECT_NEAR(back.x, p.x, 1e-9) << i;
            EXPECT_NEAR(back.y, p.y, 1e-9) << i;
            // The transform from inverse() undoes a mapping just as inverseMap does.
            GuiRealPoint viaInverse = transforms[i].inverse().map(transforms[i].map(p));
            EXPECT_NEAR(viaInverse.x, p.x, 1e-9) << i;
        }
    }
}

TEST(GuiCoOrdinateTransform, PreAndPostMultiplyOrder)
{
    GuiCoOrdinateTransform scale(2, 2, GuiCoOrdinateTransform::GuiTransformScale);
    GuiCoOrdinateTransform shift(10, 0, GuiCoOrdinateTransform::GuiTransformTranslation);
    GuiCoOrdinateTransform pre = scale;
    pre.preMultiply(shift);  // shift first, then scale
    GuiCoOrdinateTransform post = scale;
    post.postMultiply(shift);  // scale first, then shift
    // pre moves (1, 1) to (11, 1) and scales it to (22, 2); post scales it to (2, 2) and moves it
    // to (12, 2).
    EXPECT_TRUE(pointIs(pre.map(GuiPoint{1, 1}), 22, 2));
    EXPECT_TRUE(pointIs(post.map(GuiPoint{1, 1}), 12, 2));
    double m[6];
    // With false the inverse matrix is returned: x = x' / 2 - 10, so its first entry is 0.5 and
    // the x translation at index 4 is -10.
    pre.getMatrix(m, false);
    EXPECT_DOUBLE_EQ(m[0], 0.5);
    EXPECT_DOUBLE_EQ(m[4], -10);
}

TEST(GuiCoOrdinateTransform, LineMappingGivesOffsetsAlongTheLine)
{
    GuiCoOrdinateTransform t;
    // The values 2 to 8 are spread over the 60 pixels from (100, 100) to (100, 160), which is 10
    // pixels per unit, and results are offsets from the first point.
    ASSERT_TRUE(t.realizeLineMapping({100, 100}, {100, 160}, 2, 8));
    EXPECT_TRUE(pointIs(t.map(2.0), 0, 0));
    EXPECT_TRUE(pointIs(t.map(8.0), 0, 60));
    EXPECT_TRUE(pointIs(t.map(5.0), 0, 30));
    // Along the line, value 0 points straight down the screen, so its mapped angle is a quarter
    // turn.
    EXPECT_NEAR(t.mapAngle(0), M_PI / 2, 1e-12);
    // Here both the true and the false magnitude scale by the same 10 pixels per unit.
    EXPECT_NEAR(t.mapMagnitude(3, true), 30, 1e-9);
    EXPECT_NEAR(t.inverseMapMagnitude(30, false), 3, 1e-9);
    // A length of 50 from (0, 0) to (-30, -40) spread over the values 0 to 10 gives 5 pixels per
    // unit.
    ASSERT_TRUE(t.realizeLineMapping({0, 0}, {-30, -40}, 0, 10));
    EXPECT_TRUE(pointIs(t.map(10.0), -30, -40));
}

// Singular operations are refused and leave the transform as it was, so no
// infinity or NaN ever reaches the rounding.
TEST(GuiCoOrdinateTransform, DegenerateOperationsAreRefused)
{
    GuiCoOrdinateTransform t;
    t.translate(1, 2);
    double before[6], after[6];
    t.getMatrix(before, true);
    // A zero scale factor, a shear whose determinant 1 - 1 * 1 is zero, or a line mapping with
    // equal values or equal points is refused with false.
    EXPECT_FALSE(t.scale(0, 1));
    EXPECT_FALSE(t.scale(2, 0));
    EXPECT_FALSE(t.shear(1, 1));
    EXPECT_FALSE(t.scaleAboutPoint(3, 3, 0, 0));
    EXPECT_FALSE(t.realizeLineMapping({0, 0}, {10, 10}, 4, 4));
    EXPECT_FALSE(t.realizeLineMapping({5, 5}, {5, 5}, 0, 1));
    t.getMatrix(after, true);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(before[i], after[i]) << i;
    // Made with a zero factor, the transform stays the identity in both directions.
    GuiCoOrdinateTransform zeroScale(0, 2, GuiCoOrdinateTransform::GuiTransformScale);
    EXPECT_TRUE(pointIs(zeroScale.map(GuiPoint{3, 4}), 3, 4));
    EXPECT_TRUE(pointIs(zeroScale.inverseMap(GuiPoint{3, 4}), 3, 4));
}

TEST(GuiCoOrdinateTransform, AnglesAndMagnitudes)
{
    GuiCoOrdinateTransform t(3, 1, GuiCoOrdinateTransform::GuiTransformScale);
    // Scaling x by 3 turns the direction (1, 1) into (3, 1), which has the angle atan2(1, 3).
    EXPECT_NEAR(t.mapAngle(M_PI / 4), std::atan2(1.0, 3.0), 1e-12);
    EXPECT_NEAR(t.inverseMapAngle(std::atan2(1.0, 3.0)), M_PI / 4, 1e-12);
    EXPECT_DOUBLE_EQ(t.mapMagnitude(2, true), 6);
    // The flag picks the axis: true measures along x, scaled by 3 here, and false along y, scaled
    // by 1.
    EXPECT_DOUBLE_EQ(t.mapMagnitude(2, false), 2);
    GuiCoOrdinateTransform r(M_PI / 6, 0, GuiCoOrdinateTransform::GuiTransformRotation);
    r.scale(2, 2);
    // The rotation does not change lengths, so only the uniform factor 2 applies: 5 becomes 10.
    EXPECT_NEAR(r.mapMagnitude(5, true), 10, 1e-12);
}
