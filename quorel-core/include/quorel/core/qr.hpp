#pragma once
// QR scanning for TOTP set-up: grey images, image files (PNG, JPEG, BMP) turned into them, and
// the search for exactly one distinct otpauth TOTP code. No locks and no session: the caller
// takes the picture (file, clipboard, screen) and commits the pending scan itself.
//
// Every buffer that held image data or a payload is wiped before it is released.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/totp.hpp"

namespace quorel::core::qr {

inline constexpr std::uint64_t kMaxImagePixels = 67'108'864;  // 2^26
inline constexpr std::uint64_t kMaxImageFileBytes = 33'554'432;  // 32 MiB
inline constexpr std::uint32_t kMaxJpegSide = 16'384;

// 8-bit grey, one byte per pixel, row-major, top row first, 0 black to 255 white.
struct LumaImage {
  SecretBytes pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// An invalid image; `message` is one fixed text ("immagine vuota", "immagine troppo grande", ...).
struct ImageError {
  const char* message = "";
  friend bool operator==(const ImageError& a, const ImageError& b) {
    return std::string_view(a.message) == std::string_view(b.message);
  }
};
// "immagine non valida: " followed by the message.
std::string image_error_text(const ImageError& error);

// Grey value of a colour pixel: (77 R + 150 G + 29 B) >> 8.
constexpr std::uint8_t luma_of(std::uint32_t r, std::uint32_t g, std::uint32_t b) noexcept {
  return static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

// 1..67,108,864 pixels with a buffer of exactly width x height bytes; a refused buffer is wiped.
std::expected<LumaImage, ImageError> luma_image_new(std::uint64_t width, std::uint64_t height, SecretBytes pixels);
// The pixel count, or the refusal of an empty or too large image.
std::expected<std::uint64_t, ImageError> image_area_check(std::uint64_t width, std::uint64_t height);
// A device-independent bitmap (BITMAPINFOHEADER or larger; 24 or 32 bits; BI_RGB or BI_BITFIELDS).
std::expected<LumaImage, ImageError> decode_dib(std::span<const std::uint8_t> data);

// What a failed scan or decode reports; the caller maps the kind to its own error kind.
enum class QrErrorKind : std::uint8_t {
  InvalidInput = 0,  // image refused, too large, unsupported format
  FileMissing = 1,   // the file does not exist
  Io = 2,            // another read failure
  NotFound = 3,      // no code located, or located but unreadable
  NotTotp = 4,       // decoded codes, none a valid otpauth TOTP URI
  Multiple = 5,      // several distinct otpauth codes
};
struct QrError {
  QrErrorKind kind = QrErrorKind::InvalidInput;
  std::string message;  // the Italian display text
};

// Reads an image file whole, refusing more than 32 MiB before and while reading.
std::expected<SecretBytes, QrError> qr_file_read(const std::filesystem::path& path);
// PNG, JPEG or BMP by their first bytes, to grey.
std::expected<LumaImage, QrError> qr_image_decode(std::span<const std::uint8_t> bytes);

// One distinct code found: the trimmed otpauth text (wiped when released) and what the user
// needs to recognise it. The secret itself is not kept apart from the text.
struct QrScanCandidate {
  SecretString text;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
  std::uint32_t period = 30;
  std::uint8_t digits = 6;
};

// Turns one decoded payload into a candidate, or the message of why it is not one.
std::expected<QrScanCandidate, std::string> qr_payload_candidate(std::span<const std::uint8_t> payload);

// One QR symbol the reader located: decoded, with its payload, or located only.
struct QrSymbol {
  bool decoded = false;
  SecretBytes payload;
};

// The QR-code reader: locates the symbols of a grey picture and decodes what it can, in its own
// order. The built-in one is zxing-cpp; tests put in their own.
class QrReader {
 public:
  virtual ~QrReader() = default;
  virtual std::vector<QrSymbol> read(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                     std::uint64_t height) const = 0;
};
const QrReader& zxing_qr_reader() noexcept;

// Searches the picture (then its inverse when the first pass found no candidate) and answers the
// one distinct otpauth code. Takes the image and wipes its pixels before returning.
std::expected<QrScanCandidate, QrError> qr_scan_image(LumaImage image, const QrReader& reader = zxing_qr_reader());

// qr_file_read, qr_image_decode and qr_scan_image in a row; the file bytes are wiped.
std::expected<QrScanCandidate, QrError> qr_scan_file(const std::filesystem::path& path);

}  // namespace quorel::core::qr
