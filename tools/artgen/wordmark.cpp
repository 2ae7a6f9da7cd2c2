#include "wordmark.h"

namespace artgen {
namespace {

// cos 45 degrees as a fraction, for the end of the r's shoulder.
constexpr std::int64_t kCos45Num = 181;
constexpr std::int64_t kCos45Den = 256;

std::int64_t DivRound(std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

// Places design coordinates (half pixels, y growing downwards, relative to an origin) on the
// canvas at a scale of num / den, in raster units.
class Pen {
public:
    Pen(std::int64_t originX, std::int64_t originY, std::int64_t num, std::int64_t den)
        : m_originX(originX), m_originY(originY), m_num(num), m_den(den) {}

    std::int64_t Len(std::int64_t halves) const { return DivRound(halves * (kUnit / 2) * m_num, m_den); }
    std::int64_t X(std::int64_t halves) const { return m_originX + Len(halves); }
    std::int64_t Y(std::int64_t halves) const { return m_originY + Len(halves); }

    Capsule Line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::int64_t radius) const {
        return {X(x0), Y(y0), X(x1), Y(y1), Len(radius)};
    }
    Disc Dot(std::int64_t x, std::int64_t y, std::int64_t radius) const { return {X(x), Y(y), Len(radius)}; }
    Ring Circle(std::int64_t x, std::int64_t y, std::int64_t radius, std::int64_t halfWidth) const {
        return {X(x), Y(y), Len(radius), Len(halfWidth), {}};
    }

private:
    std::int64_t m_originX, m_originY, m_num, m_den;
};

// Stroke radius and the vertical metrics of the wordmark, in half pixels.
constexpr std::int64_t kStroke = 7;       // 7 px wide strokes
constexpr std::int64_t kCapTop = -88;     // 44 px capitals
constexpr std::int64_t kXHeight = -64;    // 32 px lower case
constexpr std::int64_t kBowlRadius = 25;  // centre line of o, r and a

void AddStem(Shape& s, const Pen& pen, std::int64_t x, std::int64_t top) {
    s.Add(pen.Line(x, top + kStroke, x, -kStroke, kStroke));
}

}  // namespace

Wordmark DrawWordmark(int left, int baseline) {
    const Pen pen(U(left), U(baseline), 1, 1);
    Wordmark w;
    Shape& s = w.letters;

    // M: two stems with the middle vertex lifted well off the baseline.
    AddStem(s, pen, 7, kCapTop);
    AddStem(s, pen, 81, kCapTop);
    s.Add(pen.Line(7, kCapTop + kStroke, 44, -24, kStroke));
    s.Add(pen.Line(44, -24, 81, kCapTop + kStroke, kStroke));

    // i, its dot a little heavier than the stroke so it reads at this size.
    AddStem(s, pen, 111, kXHeight);
    w.accent.Add(pen.Dot(111, -82, 8));

    // v
    s.Add(pen.Line(141, kXHeight + kStroke, 166, -kStroke, kStroke));
    s.Add(pen.Line(166, -kStroke, 191, kXHeight + kStroke, kStroke));

    // o
    const std::int64_t bowlY = kXHeight / 2;
    s.Add(pen.Circle(244, bowlY, kBowlRadius, kStroke));

    // r: a stem and the upper-left quarter and a bit of an o, ending in a round cap at 45 degrees.
    AddStem(s, pen, 299, kXHeight);
    Ring shoulder = pen.Circle(324, bowlY, kBowlRadius, kStroke);
    shoulder.keep = {{0, 1}, {1, 1}};  // above the centre, and left of the 45-degree line
    s.Add(shoulder);
    const std::int64_t capOffset = pen.Len(kBowlRadius) * kCos45Num / kCos45Den;
    s.Add(Disc{pen.X(324) + capOffset, pen.Y(bowlY) - capOffset, pen.Len(kStroke)});

    // a: an o with a stem down its right side.
    s.Add(pen.Circle(394, bowlY, kBowlRadius, kStroke));
    AddStem(s, pen, 394 + kBowlRadius, kXHeight);
    return w;
}

Shape DrawMonogram(int size) {
    // Design grid: 128 px, i.e. 256 half pixels; strokes 14 px wide so the mark survives 32 px.
    const Pen pen(0, 0, size, 128);
    constexpr std::int64_t r = 14;
    constexpr std::int64_t top = 2 * 44, bottom = 2 * 86;
    constexpr std::int64_t leftStem = 2 * 40, rightStem = 2 * 88;
    constexpr std::int64_t vertexX = 2 * 64, vertexY = 2 * 76;
    Shape s;
    s.Add(pen.Line(leftStem, top, leftStem, bottom, r));
    s.Add(pen.Line(rightStem, top, rightStem, bottom, r));
    s.Add(pen.Line(leftStem, top, vertexX, vertexY, r));
    s.Add(pen.Line(vertexX, vertexY, rightStem, top, r));
    return s;
}

}  // namespace artgen
