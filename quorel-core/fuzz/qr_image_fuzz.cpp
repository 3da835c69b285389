// Any bytes as an image file (PNG, JPEG, BMP by their first bytes): no crash, no runaway memory,
// and a decoded picture always keeps its invariants. Small pictures are also searched for codes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorel/core/qr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorel::core::qr;
  auto image = qr_image_decode(std::span<const std::uint8_t>(data, size));
  if (!image) {
    if (image.error().message.empty() || image.error().kind != QrErrorKind::InvalidInput) __builtin_trap();
    return 0;
  }
  if (image->width == 0 || image->height == 0 || image->pixels.size() != image->width * image->height ||
      image->pixels.size() > kMaxImagePixels)
    __builtin_trap();
  if (image->pixels.size() <= 64 * 64) (void)qr_scan_image(std::move(*image));
  return 0;
}
