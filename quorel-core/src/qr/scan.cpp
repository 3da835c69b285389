// Finds one 2FA code in a picture, or explains why there is none. qr_scan_file reads and decodes
// the file, then qr_scan_image runs the reader over the grey pixels and, if that yields no usable
// code, over their negative. Each decoded payload goes through qr_payload_candidate, and distinct
// results gather in a list shared by both passes. A tally kept alongside it decides which error is
// returned when the list stays empty. Buffers holding the picture or payloads are dropped as soon
// as they have been used.
#define ZX_USE_UTF8 1
#include <ReadBarcode.h>

#include <vector>

#include "quorel/core/qr.hpp"
#include "quorel/core/text.hpp"

namespace quorel::core::qr {
namespace {

// Accumulates over both passes. `first_error` keeps the first reason a decoded payload was turned
// down; later ones are discarded.
struct PassTally {
  std::uint64_t located = 0;
  std::uint64_t decoded = 0;
  std::optional<std::string> first_error;
};

// Overwrites the reader's copies of the payload before its results are released.
void wipe_results(ZXing::Results& results) noexcept {
  for (ZXing::Result& r : results) {
    // bytes() offers only const access, but the results themselves are not const objects, so
    // writing through the cast is well defined.
    auto& bytes = const_cast<ZXing::ByteArray&>(r.bytes());
    secure_wipe(bytes.data(), bytes.size());
  }
}

class ZxingReader final : public QrReader {
 public:
  std::vector<QrSymbol> read(std::span<const std::uint8_t> pixels, std::uint64_t width,
                             std::uint64_t height) const override {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    hints.setReturnErrors(true);  // symbols located but not decoded come back with an error
    // The narrowing to int relies on qr_scan_image having refused sides above 0x7FFFFFFF.
    const ZXing::ImageView view(pixels.data(), static_cast<int>(width), static_cast<int>(height),
                                ZXing::ImageFormat::Lum);
    ZXing::Results results = ZXing::ReadBarcodes(view, hints);
    std::vector<QrSymbol> out;
    out.reserve(results.size());
    for (const ZXing::Result& r : results) {
      QrSymbol s;
      s.decoded = r.isValid();
      // An undecoded symbol keeps an empty payload; it is still returned, so that the scan can
      // tell an unreadable code from no code at all.
      if (s.decoded) s.payload.assign(r.bytes().begin(), r.bytes().end());
      out.push_back(std::move(s));
    }
    wipe_results(results);
    return out;
  }
};

// `image` supplies only the dimensions; the pixels come separately, so the same call serves the
// inverted copy.
void scan_pass(const QrReader& reader, std::span<const std::uint8_t> pixels, const LumaImage& image,
               std::vector<QrScanCandidate>& found, PassTally& tally) {
  std::vector<QrSymbol> symbols = reader.read(pixels, image.width, image.height);
  for (const QrSymbol& symbol : symbols) {
    ++tally.located;
    if (!symbol.decoded) continue;
    ++tally.decoded;
    auto candidate = qr_payload_candidate(symbol.payload);
    if (!candidate) {
      if (!tally.first_error) tally.first_error = std::move(candidate.error());
      continue;
    }
    // The same code seen twice in one picture counts once. The comparison is on the trimmed text,
    // so surrounding white space makes no difference, but any other difference makes a second
    // candidate.
    bool seen = false;
    for (const QrScanCandidate& c : found)
      if (c.text.view() == candidate->text.view()) seen = true;
    if (!seen) found.push_back(std::move(*candidate));
  }
}

}  // namespace

// The checks run from general to specific: valid UTF-8, the scheme in either letter case, then a
// full parse. Each failure has its own message, and the first one met is what the user may see.
std::expected<QrScanCandidate, std::string> qr_payload_candidate(std::span<const std::uint8_t> payload) {
  const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text::utf8_valid(raw)) return std::unexpected(std::string("il QR non contiene un codice 2FA"));
  const std::string_view trimmed = text::trim_white(raw);
  if (!text::istarts_with_ascii(trimmed, "otpauth://"))
    return std::unexpected(std::string("il QR non contiene un codice 2FA (otpauth://totp)"));
  auto params = parse_totp(trimmed);
  if (!params) return std::unexpected(std::string(totp_error_text(params.error())));
  QrScanCandidate c;
  c.text.assign(trimmed);
  OtpauthLabel label = otpauth_label_parse(trimmed);
  c.issuer = std::move(label.issuer);
  c.account = std::move(label.account);
  c.algorithm = params->algorithm;
  c.period = params->period;
  c.digits = params->digits;
  return c;  // the parsed secret is wiped as `params` goes
}

// Built on first use, with thread-safe initialisation, and it lives until the program ends, so the
// reference can be kept.
const QrReader& zxing_qr_reader() noexcept {
  static const ZxingReader reader;
  return reader;
}

std::expected<QrScanCandidate, QrError> qr_scan_image(LumaImage image, const QrReader& reader) {
  std::vector<QrScanCandidate> found;
  PassTally tally;
  // If any of these fails, no pass runs, the tally stays at zero and the result is the plain "no
  // QR code" error.
  if (image.width > 0 && image.height > 0 && image.pixels.size() == image.width * image.height &&
      image.width <= 0x7FFFFFFF && image.height <= 0x7FFFFFFF) {
    scan_pass(reader, image.pixels, image, found, tally);
    if (found.empty()) {
      SecretBytes inverted(image.pixels.size());
      // Flips light and dark, so 30 becomes 225, to catch codes printed light on dark.
      for (std::size_t i = 0; i < inverted.size(); ++i) inverted[i] = image.pixels[i] ^ 0xFF;
      scan_pass(reader, inverted, image, found, tally);
    }
  }
  image.pixels = SecretBytes();  // the old buffer is wiped as it is released

  if (found.size() >= 2)
    return std::unexpected(QrError{QrErrorKind::Multiple, std::to_string(found.size()) +
                                                              " codici 2FA diversi nell'immagine: lasciane visibile "
                                                              "uno solo"});
  if (found.size() == 1) return std::move(found.front());
  // `first_error` is set whenever this is reached: with `found` empty, every decoded symbol must
  // have been turned down, and the first of them recorded why.
  if (tally.decoded > 0) return std::unexpected(QrError{QrErrorKind::NotTotp, *tally.first_error});
  if (tally.located > 0)
    return std::unexpected(
        QrError{QrErrorKind::NotFound, "QR trovato ma illeggibile: usa un'immagine più nitida o più grande"});
  return std::unexpected(QrError{QrErrorKind::NotFound, "nessun codice QR nell'immagine"});
}

std::expected<QrScanCandidate, QrError> qr_scan_file(const std::filesystem::path& path) {
  auto bytes = qr_file_read(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto image = qr_image_decode(*bytes);
  *bytes = SecretBytes();
  if (!image) return std::unexpected(image.error());
  return qr_scan_image(std::move(*image));
}

}  // namespace quorel::core::qr
