// A small integer-only rasteriser: shapes are tested at 8 x 8 sample points per pixel and their
// coverage blended over the canvas. No floating point anywhere, so the artwork comes out byte for
// byte the same on every compiler and C library.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace artgen {

// Geometry is given in sub-pixel units: one pixel is kUnit units, so pixel x spans
// [x * kUnit, (x + 1) * kUnit) and half-pixel positions are whole numbers.
constexpr std::int64_t kUnit = 16;
constexpr int kSamplesPerAxis = 8;
constexpr int kSamplesPerPixel = kSamplesPerAxis * kSamplesPerAxis;

// Whole or half pixels to units: U(7) is 7 px, H(7) is 3.5 px.
constexpr std::int64_t U(std::int64_t pixels) { return pixels * kUnit; }
constexpr std::int64_t H(std::int64_t halfPixels) { return halfPixels * kUnit / 2; }

struct Colour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    std::uint8_t alpha;
};

constexpr Colour Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
constexpr Colour WithAlpha(Colour c, std::uint8_t alpha) { return {c.red, c.green, c.blue, alpha}; }

// Mixes a and b; t runs from 0 (all a) to scale (all b), rounded to nearest.
Colour Mix(Colour a, Colour b, std::int64_t t, std::int64_t scale);

// A pen stroke with round ends from (ax, ay) to (bx, by).
struct Capsule {
    std::int64_t ax, ay, bx, by, radius;
};

struct Disc {
    std::int64_t cx, cy, radius;
};

// Keeps the points (dx, dy) around a ring's centre with nx * dx + ny * dy <= 0.
struct HalfPlane {
    std::int64_t nx, ny;
};

// A circular stroke of the given centre-line radius and half width, optionally cut down to an
// arc by up to two half-planes through the centre.
struct Ring {
    std::int64_t cx, cy, radius, halfWidth;
    std::vector<HalfPlane> keep;
};

// Right and bottom are exclusive; radius rounds the four corners.
struct RoundedRect {
    std::int64_t left, top, right, bottom, radius;
};

using Primitive = std::variant<Capsule, Disc, Ring, RoundedRect>;

// The union of some primitives, filled as one so overlapping edges are not blended twice.
class Shape {
public:
    Shape& Add(Primitive part);
    bool Contains(std::int64_t x, std::int64_t y) const;
    bool Empty() const { return m_parts.empty(); }

    // Smallest pixel box holding the shape: [left, right) x [top, bottom) in pixels.
    void PixelBounds(int& left, int& top, int& right, int& bottom) const;

private:
    std::vector<Primitive> m_parts;
};

// Straight (not premultiplied) RGBA pixels, top row first.
class Canvas {
public:
    Canvas(int width, int height, Colour fill);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    Colour At(int x, int y) const { return m_pixels[Index(x, y)]; }
    void Set(int x, int y, Colour c) { m_pixels[Index(x, y)] = c; }

    // Paints every pixel with paint(x, y), blended over what is there by the paint's alpha.
    void FillAll(const std::function<Colour(int x, int y)>& paint);

    // Blends paint(x, y) over the pixels the shape covers, weighted by coverage.
    void Fill(const Shape& shape, const std::function<Colour(int x, int y)>& paint);
    void Fill(const Shape& shape, Colour colour);

private:
    std::size_t Index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) + static_cast<std::size_t>(x);
    }
    // Source-over with the source alpha given on a scale of 255 * kSamplesPerPixel.
    void Blend(int x, int y, Colour src, std::int64_t scaledAlpha);

    int m_width;
    int m_height;
    std::vector<Colour> m_pixels;
};

}  // namespace artgen
