#pragma once
// The hit tests of the capture-mask polygon editor, free of Qt so that the tie and boundary
// rules can be checked with plain numbers: which vertex a press hits, which edge it lies
// nearest to, and where a new vertex goes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

namespace morvane_capture::ui::polygon {

/// A point in image pixels (x right, y down).
struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

/// `point` moved into the closed rectangle [left, right] x [top, bottom]: raised to the low
/// bound first, then lowered to the high one, so an inverted rectangle still gives a defined
/// answer (the high bound) where std::clamp would be undefined.
inline Point clamp_point(Point point, double left, double top, double right, double bottom) {
    return {std::min(std::max(point.x, left), right), std::min(std::max(point.y, top), bottom)};
}

/// Position of the vertex nearest to `point` when it lies within `tolerance` (a distance equal
/// to the tolerance hits); among equally near vertices the lowest position wins.
inline std::optional<std::size_t> nearest_vertex(std::span<const Point> vertices, Point point, double tolerance) {
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const double d = std::hypot(vertices[i].x - point.x, vertices[i].y - point.y);
        if (!best || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    if (best && best_distance <= tolerance) return best;
    return std::nullopt;
}

/// Index of the edge (vertex i to vertex (i + 1) mod n) nearest to `point`; the lowest index
/// wins a tie. An edge of length zero measures to its vertex. Needs at least two vertices.
inline std::size_t nearest_segment(std::span<const Point> vertices, Point point) {
    const std::size_t n = vertices.size();
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = vertices[i];
        const Point b = vertices[(i + 1) % n];
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double denominator = dx * dx + dy * dy;
        double t = denominator == 0.0 ? 0.0 : ((point.x - a.x) * dx + (point.y - a.y) * dy) / denominator;
        t = std::min(std::max(t, 0.0), 1.0);
        const double d = std::hypot(point.x - (a.x + t * dx), point.y - (a.y + t * dy));
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

/// Where a vertex added at `point` goes: appended while there are fewer than two vertices,
/// otherwise between the two ends of the nearest edge (after the last vertex for the closing
/// edge).
inline std::size_t insert_position(std::span<const Point> vertices, Point point) {
    if (vertices.size() < 2) return vertices.size();
    return nearest_segment(vertices, point) + 1;
}

}  // namespace morvane_capture::ui::polygon
