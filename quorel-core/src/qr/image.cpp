/*
 * Turns uncompressed 24-bit and 32-bit bitmaps into grey pictures and holds the size rules for
 * pictures of other formats as well. decode_dib checks the header, the area and the data length
 * before it touches a pixel, then writes grey rows from top to bottom. Its result goes through
 * luma_image_new, which repeats the area check and ties the buffer length to width times height.
 * Refusals carry a short Italian text, to which image_error_text adds a common prefix.
 */
#include "quorel/core/qr.hpp"

#include <bit>

namespace quorel::core::qr {
namespace {

// Does no bounds check: the caller must know that `at + 3` lies inside `d`.
std::uint32_t u32le(std::span<const std::uint8_t> d, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}
std::uint16_t u16le(std::span<const std::uint8_t> d, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

// Extracts one colour from a 32-bit pixel and scales it to 0..255. Members are initialised in
// declaration order, so `shift` must stay ahead of `max`, which uses it.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint32_t max = 0;
  // A zero mask gets shift 0, since countr_zero would return 32 and shifting a 32-bit value by
  // that much is undefined.
  explicit Channel(std::uint32_t m) : mask(m), shift(m ? static_cast<unsigned>(std::countr_zero(m)) : 0), max(m >> shift) {}
  std::uint32_t value(std::uint32_t v) const noexcept {
    if (mask == 0) return 0;
    // For mask 0x7C00 the shift is 10 and max is 31, so a stored 16 becomes 16 * 255 / 31 = 131.
    // The product is taken in 64 bits because a wide mask would overflow 32.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>((v & mask) >> shift) * 255 / max);
  }
};

}  // namespace

std::string image_error_text(const ImageError& error) { return std::string("immagine non valida: ") + error.message; }

std::expected<std::uint64_t, ImageError> image_area_check(std::uint64_t width, std::uint64_t height) {
  // The PNG and JPEG decoders compare against this text to recognise an empty picture, so change
  // it in all places together.
  if (width == 0 || height == 0) return std::unexpected(ImageError{"immagine vuota"});
  std::uint64_t area;
  if (__builtin_mul_overflow(width, height, &area) || area > kMaxImagePixels)
    return std::unexpected(ImageError{"immagine troppo grande"});
  return area;
}

std::expected<LumaImage, ImageError> luma_image_new(std::uint64_t width, std::uint64_t height, SecretBytes pixels) {
  // `pixels` wipes its whole allocation when a refusal releases it.
  auto area = image_area_check(width, height);
  if (!area) return std::unexpected(area.error());
  if (pixels.size() != *area) return std::unexpected(ImageError{"dimensioni dell'immagine incoerenti"});
  LumaImage image;
  image.pixels = std::move(pixels);
  image.width = width;
  image.height = height;
  return image;
}

std::expected<LumaImage, ImageError> decode_dib(std::span<const std::uint8_t> d) {
  const std::uint64_t n = d.size();
  if (n < 4) return std::unexpected(ImageError{"intestazione dell'immagine troncata"});
  const std::uint32_t header = u32le(d, 0);
  // Once this passes, `n` is at least 40, which covers the fixed header fields read below.
  if (header < 40 || header > n) return std::unexpected(ImageError{"formato dell'immagine non supportato"});
  const auto width = static_cast<std::int32_t>(u32le(d, 4));
  const auto height = static_cast<std::int32_t>(u32le(d, 8));
  if (width < 0) return std::unexpected(ImageError{"larghezza non valida"});
  // A negative height marks rows stored top to bottom. It is widened before negation because
  // -2147483648 has no positive counterpart in 32 bits.
  const std::uint64_t rows = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                        : static_cast<std::uint64_t>(height);
  auto area = image_area_check(static_cast<std::uint64_t>(width), rows);
  if (!area) return std::unexpected(area.error());
  const std::uint16_t bits = u16le(d, 14);
  if (bits != 24 && bits != 32) return std::unexpected(ImageError{"immagine a colori indicizzati non supportata"});
  const std::uint32_t compression = u32le(d, 16);
  std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
  std::uint64_t extra = 0;
  if (compression == 3 && bits == 32) {
    if (n < 52) return std::unexpected(ImageError{"intestazione dell'immagine troncata"});
    masks[0] = u32le(d, 40);
    masks[1] = u32le(d, 44);
    masks[2] = u32le(d, 48);
    // With a 40-byte header the three masks follow it and take 12 more bytes before the pixels;
    // longer headers already contain them.
    extra = header == 40 ? 12 : 0;
  } else if (compression != 0) {
    return std::unexpected(ImageError{"immagine compressa non supportata"});
  }
  const std::uint64_t colours = u32le(d, 32);
  const std::uint64_t offset = header + 4 * colours + extra;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
  // 4 words, so 16 bytes for 15 of data.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(bits) * static_cast<std::uint64_t>(width) + 31) / 32) * 4;
  const std::uint64_t data_size = stride * rows;  // both bounded: no overflow in 64 bits
  if (offset + data_size > n) return std::unexpected(ImageError{"dati dell'immagine troncati"});

  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  const std::uint64_t bytes_per_pixel = bits / 8;
  SecretBytes grey(*area, 0);
  for (std::uint64_t y = 0; y < rows; ++y) {
    // Bottom-up files hold the last row first: with 3 rows, output row 0 comes from stored row 2.
    const std::uint64_t stored = height < 0 ? y : rows - 1 - y;
    const std::uint8_t* row = d.data() + offset + stored * stride;
    std::uint8_t* out = grey.data() + y * static_cast<std::uint64_t>(width);
    for (std::uint64_t x = 0; x < static_cast<std::uint64_t>(width); ++x) {
      const std::uint8_t* p = row + x * bytes_per_pixel;
      if (bits == 24) {
        // Bytes are stored blue, green, red, hence the reversed order.
        out[x] = luma_of(p[2], p[1], p[0]);
      } else {
        const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        out[x] = luma_of(red.value(v), green.value(v), blue.value(v));
      }
    }
  }
  return luma_image_new(static_cast<std::uint64_t>(width), rows, std::move(grey));
}

}  // namespace quorel::core::qr
