#include "morvane_capture/ui/polygon_geometry.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using morvane_capture::ui::polygon::clamp_point;
using morvane_capture::ui::polygon::insert_position;
using morvane_capture::ui::polygon::nearest_segment;
using morvane_capture::ui::polygon::nearest_vertex;
using morvane_capture::ui::polygon::Point;

TEST(PolygonGeometry, ClampKeepsPointsInTheClosedRectangle) {
    struct Case {
        Point in, out;
    };
    const std::vector<Case> cases{
        {{-3, 5}, {0, 5}},     {{105, 5}, {100, 5}}, {{50, -1}, {50, 0}},
        {{50, 81}, {50, 80}},  {{100, 80}, {100, 80}},  // the far edges belong to the image
        {{-1e300, 1e300}, {0, 80}},
    };
    for (const Case& c : cases) EXPECT_EQ(clamp_point(c.in, 0, 0, 100, 80), c.out) << c.in.x << ", " << c.in.y;
    // Low bound first, then the high one: an inverted rectangle ends on the high bound.
    EXPECT_EQ(clamp_point({5, 5}, 10, 10, 0, 0), (Point{0, 0}));
}

TEST(PolygonGeometry, VertexHitIncludesTheToleranceAndPrefersTheLowerPosition) {
    const std::vector<Point> vertices{{10, 10}, {40, 10}, {40, 40}};
    EXPECT_EQ(nearest_vertex(vertices, {21, 10}, 11.0), std::optional<std::size_t>(0));  // exactly at tolerance
    EXPECT_EQ(nearest_vertex(vertices, {std::nextafter(21.0, 100.0), 10}, 11.0), std::nullopt);
    EXPECT_EQ(nearest_vertex(vertices, {39, 39}, 11.0), std::optional<std::size_t>(2));
    EXPECT_EQ(nearest_vertex({}, {0, 0}, 1e9), std::nullopt);
    // Equal distances: the lower position.
    EXPECT_EQ(nearest_vertex(vertices, {25, 10}, 20.0), std::optional<std::size_t>(0));
    const std::vector<Point> twins{{5, 5}, {5, 5}};
    EXPECT_EQ(nearest_vertex(twins, {6, 5}, 2.0), std::optional<std::size_t>(0));
}

TEST(PolygonGeometry, NearestEdgeTiesGoToTheLowerEdgeAndZeroLengthEdgesMeasureToTheirVertex) {
    // Square: the point (0, 0) is equally near edges 0 (top) and 3 (left, closing).
    const std::vector<Point> square{{10, 10}, {90, 10}, {90, 90}, {10, 90}};
    EXPECT_EQ(nearest_segment(square, {0, 0}), 0u);
    EXPECT_EQ(nearest_segment(square, {50, 95}), 2u);
    EXPECT_EQ(nearest_segment(square, {5, 50}), 3u);
    // Projections beyond an edge's ends measure to the end.
    EXPECT_EQ(nearest_segment(square, {200, 50}), 1u);

    // Vertices 0 and 1 coincide: edge 0 has length zero and measures to (0, 0), so it wins
    // near that vertex and loses elsewhere.
    const std::vector<Point> repeated{{0, 0}, {0, 0}, {100, 0}, {100, 100}};
    EXPECT_EQ(nearest_segment(repeated, {-4, -3}), 0u);
    EXPECT_EQ(nearest_segment(repeated, {100, 50}), 2u);
    EXPECT_EQ(nearest_segment(repeated, {50, 2}), 1u);
    const std::vector<Point> dot{{7, 7}, {7, 7}};
    EXPECT_EQ(nearest_segment(dot, {100, 100}), 0u);
}

TEST(PolygonGeometry, NewVerticesAppendThenGoIntoTheNearestEdge) {
    EXPECT_EQ(insert_position({}, {3, 3}), 0u);
    const std::vector<Point> one{{0, 0}};
    EXPECT_EQ(insert_position(one, {3, 3}), 1u);
    const std::vector<Point> two{{0, 0}, {100, 0}};
    EXPECT_EQ(insert_position(two, {50, 20}), 1u);  // between the two: a triangle
    // A, B, C, D with a press nearest the closing edge D -> A: after D.
    const std::vector<Point> abcd{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    EXPECT_EQ(insert_position(abcd, {-5, 50}), 4u);
    EXPECT_EQ(insert_position(abcd, {50, -5}), 1u);
    EXPECT_EQ(insert_position(abcd, {105, 50}), 2u);
}

}  // namespace
