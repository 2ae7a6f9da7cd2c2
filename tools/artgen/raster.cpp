/*
 * Draws shapes onto a canvas with integer arithmetic. Canvas::Fill takes the shape's pixel box,
 * clips it to the canvas, counts how many of a pixel's 64 sample points the shape contains, and
 * hands the paint's alpha times that count to Blend. Shape passes each question on to the overload
 * for the primitive it holds, so a new kind of primitive needs both a Contains and a Bounds here.
 * FillAll goes straight to Blend with full coverage.
 */
#include "raster.h"

#include <algorithm>

namespace artgen {
namespace {

// An opaque paint on a fully covered pixel, 255 * 64 = 16320. Alpha is kept on this finer scale
// until the final rounding in Blend.
constexpr std::int64_t kFullAlpha = 255 * kSamplesPerPixel;

std::int64_t Square(std::int64_t v) { return v * v; }

// Plain division rounds towards zero, which would put coordinates just left of or above the canvas
// into pixel 0. Here -1 / 16 gives -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Projects the point onto the segment. Before the start or past the end, the distance to that end
// point decides, which makes the round caps; in between, the distance to the line does. For a
// stroke from (0, 0) to (100, 0) with radius 10, the point (50, 10) gives 2600 * 10000 - 5000 *
// 5000 = 1000000, equal to 100 * 10000, so the edge itself is inside.
bool Contains(const Capsule& c, std::int64_t x, std::int64_t y) {
    const std::int64_t ex = c.bx - c.ax, ey = c.by - c.ay;
    const std::int64_t dx = x - c.ax, dy = y - c.ay;
    const std::int64_t length2 = ex * ex + ey * ey;
    const std::int64_t along = dx * ex + dy * ey;
    const std::int64_t r2 = Square(c.radius);
    if (length2 == 0 || along <= 0) return dx * dx + dy * dy <= r2;
    if (along >= length2) return Square(x - c.bx) + Square(y - c.by) <= r2;
    // Squared distance to the line, times length2, compared without dividing.
    return (dx * dx + dy * dy) * length2 - along * along <= r2 * length2;
}

bool Contains(const Disc& d, std::int64_t x, std::int64_t y) {
    return Square(x - d.cx) + Square(y - d.cy) <= Square(d.radius);
}

bool Contains(const Ring& r, std::int64_t x, std::int64_t y) {
    const std::int64_t dx = x - r.cx, dy = y - r.cy;
    const std::int64_t d2 = dx * dx + dy * dy;
    if (d2 < Square(r.radius - r.halfWidth) || d2 > Square(r.radius + r.halfWidth)) return false;
    // A point has to pass each half-plane, so two of them leave the overlap. With y growing
    // downwards, {0, 1} keeps the upper half.
    for (const HalfPlane& h : r.keep) {
        if (h.nx * dx + h.ny * dy > 0) return false;
    }
    return true;
}

bool Contains(const RoundedRect& r, std::int64_t x, std::int64_t y) {
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
    // Finds the nearest point of the rectangle shrunk by the radius; only near a corner do both
    // coordinates differ. In a 100 x 50 box with radius 10, (1, 1) is nearest to (10, 10), and 81
    // + 81 exceeds 100, so it is cut off. The radius must not exceed half of either side, or clamp
    // gets its limits in the wrong order.
    const std::int64_t nearX = std::clamp(x, r.left + r.radius, r.right - r.radius);
    const std::int64_t nearY = std::clamp(y, r.top + r.radius, r.bottom - r.radius);
    return Square(x - nearX) + Square(y - nearY) <= Square(r.radius);
}

// An extent in sub-pixel units, before PixelBounds rounds it to pixels.
struct UnitBox {
    std::int64_t left, top, right, bottom;
};

UnitBox Bounds(const Capsule& c) {
    return {std::min(c.ax, c.bx) - c.radius, std::min(c.ay, c.by) - c.radius, std::max(c.ax, c.bx) + c.radius,
            std::max(c.ay, c.by) + c.radius};
}
UnitBox Bounds(const Disc& d) { return {d.cx - d.radius, d.cy - d.radius, d.cx + d.radius, d.cy + d.radius}; }
UnitBox Bounds(const Ring& r) {
    const std::int64_t outer = r.radius + r.halfWidth;
    return {r.cx - outer, r.cy - outer, r.cx + outer, r.cy + outer};
}
UnitBox Bounds(const RoundedRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

Colour Mix(Colour a, Colour b, std::int64_t t, std::int64_t scale) {
    t = std::clamp<std::int64_t>(t, 0, scale);
    auto channel = [&](std::uint8_t from, std::uint8_t to) {
        // Adding half the scale rounds to nearest: halfway from 0 to 255 with t = 5 of 10 is (1275
        // + 5) / 10 = 128. The scale must be positive.
        return static_cast<std::uint8_t>((from * (scale - t) + to * t + scale / 2) / scale);
    };
    return {channel(a.red, b.red), channel(a.green, b.green), channel(a.blue, b.blue), channel(a.alpha, b.alpha)};
}

Shape& Shape::Add(Primitive part) {
    m_parts.push_back(std::move(part));
    return *this;
}

bool Shape::Contains(std::int64_t x, std::int64_t y) const {
    for (const Primitive& part : m_parts) {
        if (std::visit([&](const auto& p) { return artgen::Contains(p, x, y); }, part)) return true;
    }
    return false;
}

void Shape::PixelBounds(int& left, int& top, int& right, int& bottom) const {
    // Starts inside out so that the first part replaces all four sides. Without parts it would
    // stay that way, so callers check Empty first, as Fill does.
    UnitBox box{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    for (const Primitive& part : m_parts) {
        const UnitBox b = std::visit([](const auto& p) { return artgen::Bounds(p); }, part);
        box.left = std::min(box.left, b.left);
        box.top = std::min(box.top, b.top);
        box.right = std::max(box.right, b.right);
        box.bottom = std::max(box.bottom, b.bottom);
    }
    left = static_cast<int>(FloorDiv(box.left, kUnit));
    top = static_cast<int>(FloorDiv(box.top, kUnit));
    // Adding kUnit - 1 turns the floor into a ceiling, since these sides are exclusive: an edge at
    // 216 units, 13.5 pixels, gives 14.
    right = static_cast<int>(FloorDiv(box.right + kUnit - 1, kUnit));
    bottom = static_cast<int>(FloorDiv(box.bottom + kUnit - 1, kUnit));
}

Canvas::Canvas(int width, int height, Colour fill)
    : m_width(width), m_height(height), m_pixels(static_cast<std::size_t>(width) * height, fill) {}

void Canvas::Blend(int x, int y, Colour src, std::int64_t scaledAlpha) {
    // Besides saving work, this keeps total above zero for the divisions below.
    if (scaledAlpha <= 0) return;
    Colour& dst = m_pixels[Index(x, y)];
    const std::int64_t a = scaledAlpha;
    const std::int64_t d = static_cast<std::int64_t>(dst.alpha) * kSamplesPerPixel;
    // Source over destination, everything on a scale of kFullAlpha squared.
    const std::int64_t srcWeight = a * kFullAlpha;
    // What is underneath counts by its own alpha and by what the source lets through. With 32 of
    // 64 samples of an opaque paint over an opaque pixel, both weights are 8160 * 16320, so the
    // colours average and the alpha stays 255. Over a fully transparent pixel this weight is 0 and
    // its colour has no influence.
    const std::int64_t dstWeight = d * (kFullAlpha - a);
    const std::int64_t total = srcWeight + dstWeight;
    auto channel = [&](std::uint8_t s, std::uint8_t t) {
        return static_cast<std::uint8_t>((s * srcWeight + t * dstWeight + total / 2) / total);
    };
    dst = {channel(src.red, dst.red), channel(src.green, dst.green), channel(src.blue, dst.blue),
           static_cast<std::uint8_t>((total * 255 + kFullAlpha * kFullAlpha / 2) / (kFullAlpha * kFullAlpha))};
}

void Canvas::FillAll(const std::function<Colour(int x, int y)>& paint) {
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            const Colour c = paint(x, y);
            Blend(x, y, c, static_cast<std::int64_t>(c.alpha) * kSamplesPerPixel);
        }
    }
}

void Canvas::Fill(const Shape& shape, const std::function<Colour(int x, int y)>& paint) {
    if (shape.Empty()) return;
    int left, top, right, bottom;
    shape.PixelBounds(left, top, right, bottom);
    // Index checks no range, so clipping is what keeps shapes that reach over the edge from
    // touching other memory or the neighbouring row. A shape wholly outside leaves an empty range.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, m_width);
    bottom = std::min(bottom, m_height);
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            int covered = 0;
            for (int j = 0; j < kSamplesPerAxis; ++j) {
                // Samples sit in the middle of their cells, at 1, 3, ... 15 units into the pixel,
                // so coverage is symmetric about the pixel's centre.
                const std::int64_t sy =
                    static_cast<std::int64_t>(y) * kUnit + (2 * j + 1) * kUnit / (2 * kSamplesPerAxis);
                for (int i = 0; i < kSamplesPerAxis; ++i) {
                    const std::int64_t sx =
                        static_cast<std::int64_t>(x) * kUnit + (2 * i + 1) * kUnit / (2 * kSamplesPerAxis);
                    if (shape.Contains(sx, sy)) ++covered;
                }
            }
            // The paint is asked only for pixels that the shape touches.
            if (covered == 0) continue;
            const Colour c = paint(x, y);
            Blend(x, y, c, static_cast<std::int64_t>(c.alpha) * covered);
        }
    }
}

void Canvas::Fill(const Shape& shape, Colour colour) {
    Fill(shape, [colour](int, int) { return colour; });
}

}  // namespace artgen
