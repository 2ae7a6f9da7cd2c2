/*
 * Turns canvases into BMP and ICO bytes held in memory; writing them to disk is left to the
 * caller. The two encoders share the little-endian writers, the row-stride rule and the 40-byte
 * info header, and both emit rows bottom first to match the positive height in that header. A
 * BMP's size follows from its dimensions, so its headers go out before the pixels are visited. An
 * icon's directory needs the size and offset of each image, so the image bodies are built first
 * and appended after the directory.
 */
#include "image_files.h"

namespace artgen {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::int32_t kPixelsPerMetre = 2835;  // 72 dpi, what most editors write

// Appends the low byte first, whatever the host's byte order: 0x1234 goes out as 34 12.
void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Rows in these formats start on 4-byte boundaries, so the bits are rounded up to whole 32-bit
// words. Three pixels at 24 bits make 72 bits; (72 + 31) / 32 is 3 words, so 12 bytes, of which 9
// hold pixels.
std::uint32_t RowStride(int width, int bitsPerPixel) {
    return ((static_cast<std::uint32_t>(width) * bitsPerPixel + 31) / 32) * 4;
}

// The fields add up to exactly kInfoHeaderSize bytes, which is also the first value written;
// adding or dropping one breaks the pixel offset computed in EncodeBmp.
void PutInfoHeader(Bytes& out, int width, std::int32_t height, int bitsPerPixel, std::uint32_t imageSize,
                   std::int32_t pixelsPerMetre) {
    Put32(out, kInfoHeaderSize);
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);  // planes
    Put16(out, static_cast<std::uint16_t>(bitsPerPixel));
    Put32(out, 0);  // BI_RGB
    Put32(out, imageSize);
    Put32(out, static_cast<std::uint32_t>(pixelsPerMetre));
    Put32(out, static_cast<std::uint32_t>(pixelsPerMetre));
    Put32(out, 0);  // colours used
    Put32(out, 0);  // colours important
}

Bytes EncodeBmp(const Canvas& canvas, int bitsPerPixel) {
    const std::uint32_t stride = RowStride(canvas.Width(), bitsPerPixel);
    // For a 3 x 2 canvas at 24 bits the stride is 12 and the image 24 bytes; with the 54 header
    // bytes the file is 78 bytes long.
    const std::uint32_t imageSize = stride * static_cast<std::uint32_t>(canvas.Height());
    const std::uint32_t offset = kFileHeaderSize + kInfoHeaderSize;
    Bytes out;
    out.reserve(offset + imageSize);
    out.push_back('B');
    out.push_back('M');
    Put32(out, offset + imageSize);
    Put32(out, 0);  // two reserved words
    Put32(out, offset);
    PutInfoHeader(out, canvas.Width(), canvas.Height(), bitsPerPixel, imageSize, kPixelsPerMetre);
    // A positive height declares the bottom row to be first, so the canvas is walked from its last
    // row up; otherwise the picture would appear upside down.
    for (int y = canvas.Height() - 1; y >= 0; --y) {
        const std::size_t rowStart = out.size();
        for (int x = 0; x < canvas.Width(); ++x) {
            const Colour c = canvas.At(x, y);
            out.push_back(c.blue);
            out.push_back(c.green);
            out.push_back(c.red);
            if (bitsPerPixel == 32) out.push_back(0);
        }
        // Pads the row with zeros to the stride. At 32 bits a row already has that length and
        // nothing is added.
        out.resize(rowStart + stride, 0);
    }
    return out;
}

}  // namespace

Bytes EncodeBmp32(const Canvas& canvas) { return EncodeBmp(canvas, 32); }
Bytes EncodeBmp24(const Canvas& canvas) { return EncodeBmp(canvas, 24); }

Bytes EncodeIco(const std::vector<Canvas>& images) {
    constexpr std::uint32_t kDirHeaderSize = 6;
    constexpr std::uint32_t kDirEntrySize = 16;

    std::vector<Bytes> bodies;
    for (const Canvas& image : images) {
        // The colour stride only goes into the size field: four bytes a pixel always fill whole
        // words, so the colour rows below need no padding. The one-bit mask rows do.
        const std::uint32_t colourStride = RowStride(image.Width(), 32);
        const std::uint32_t maskStride = RowStride(image.Width(), 1);
        const std::uint32_t height = static_cast<std::uint32_t>(image.Height());
        Bytes body;
        // The height counts the colour rows and the mask rows together.
        PutInfoHeader(body, image.Width(), image.Height() * 2, 32, (colourStride + maskStride) * height, 0);
        for (int y = image.Height() - 1; y >= 0; --y) {
            for (int x = 0; x < image.Width(); ++x) {
                const Colour c = image.At(x, y);
                body.push_back(c.blue);
                body.push_back(c.green);
                body.push_back(c.red);
                body.push_back(c.alpha);
            }
        }
        for (int y = image.Height() - 1; y >= 0; --y) {
            Bytes row(maskStride, 0);
            for (int x = 0; x < image.Width(); ++x) {
                // The leftmost pixel sits in the highest bit: x = 10 sets 0x20 in byte 1. Only an
                // alpha of exactly 0 is marked, so faint edge pixels stay part of the image.
                if (image.At(x, y).alpha == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
            body.insert(body.end(), row.begin(), row.end());
        }
        bodies.push_back(std::move(body));
    }

    Bytes out;
    Put16(out, 0);  // reserved
    Put16(out, 1);  // icon, not cursor
    Put16(out, static_cast<std::uint16_t>(images.size()));
    // The first body starts right behind the directory; with two images that is 6 + 2 * 16 = 38.
    std::uint32_t offset = kDirHeaderSize + kDirEntrySize * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        // A size of 256 is written as 0; nothing here is that large.
        out.push_back(static_cast<std::uint8_t>(images[i].Width()));
        out.push_back(static_cast<std::uint8_t>(images[i].Height()));
        out.push_back(0);  // no palette
        out.push_back(0);  // reserved
        Put16(out, 1);     // planes
        Put16(out, 32);    // bits per pixel
        Put32(out, static_cast<std::uint32_t>(bodies[i].size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(bodies[i].size());
    }
    // The bodies must follow in the order of the directory entries, because the offsets above were
    // added up in that order.
    for (const Bytes& body : bodies) out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace artgen
