/*
 * Exercises the way from picture bytes to a parsed TOTP candidate, and the image decoders
 * underneath. Most tests build their pictures in memory: codes are drawn on a Canvas, small
 * encoders turn its pixels into JPEG, PNG or BMP bytes, and these go through qr_scan_file or
 * qr_image_decode. Where the order of scan passes matters, a scripted reader stands in for the
 * real one. Tables of hand-made DIB bytes cover row order, colour masks and refusals. The wipe
 * test shares global counters with a release observer, which must be installed before the scan and
 * removed after it.
 */
#include "quorel/core/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

namespace quorel::core::qr {
namespace {

namespace fs = std::filesystem;

// The label says "Acme Corp" while the issuer parameter says "Acme"; expect_candidate wants
// "Acme", so the parameter wins. %40 must come back as "@" in the account. The URI is 89 bytes
// long.
constexpr const char* kUri = "otpauth://totp/Acme%20Corp:ann%40example.com?secret=GEZDGNBVGY3TQOJQ&issuer=Acme&digits=8";
constexpr const char* kOtherUri = "otpauth://totp/Other:bob?secret=MFRGGZDFMZTWQ2LK&algorithm=SHA256&period=60";

// A grey canvas (255 = white) on which codes are drawn.
struct Canvas {
  std::size_t width, height;
  std::vector<std::uint8_t> px;
  // One byte a pixel, row after row with no padding, so pixel (x, y) is px[y * width + x].
  Canvas(std::size_t w, std::size_t h) : width(w), height(h), px(w * h, 255) {}

  // Draws the payload as a QR code with its top-left module at (x, y), `scale` pixels a module.
  void draw(std::string_view payload, std::size_t x, std::size_t y, std::size_t scale = 4) {
    // Version 0 lets libqrencode take the smallest symbol that holds the payload. Nothing clips
    // the drawing, so the caller must leave room for side * scale pixels right of x and below y.
    // The size is passed explicitly, so the payload need not be text.
    QRcode* code = QRcode_encodeData(static_cast<int>(payload.size()),
                                     reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M);
    // A failed ASSERT returns from draw alone; the calling test goes on with the canvas as it is.
    ASSERT_NE(code, nullptr);
    const auto side = static_cast<std::size_t>(code->width);
    // The low bit of a module byte is its colour, 1 for dark; the other bits describe the module's
    // role and are masked off. Light modules are not written, so the untouched 255 around the code
    // serves as its quiet zone.
    for (std::size_t r = 0; r < side; ++r)
      for (std::size_t c = 0; c < side; ++c)
        if (code->data[r * side + c] & 1)
          for (std::size_t dy = 0; dy < scale; ++dy)
            for (std::size_t dx = 0; dx < scale; ++dx) px[(y + r * scale + dy) * width + x + c * scale + dx] = 0;
    QRcode_free(code);
  }
  // Copies the pixels, so the canvas can be drawn on or scanned again afterwards. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  LumaImage image() const {
    auto img = luma_image_new(width, height, SecretBytes(px.begin(), px.end()));
    EXPECT_TRUE(img.has_value());
    return std::move(*img);
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorel-qr-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, which is why it needs a writable buffer; path_
    // takes a copy before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only joins the names and creates nothing; the missing-file test relies on that.
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  // The stream is flushed and closed when f goes out of scope, so a scan started after the call
  // reads the whole file.
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> jpeg_of(const Canvas& c) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be set before jpeg_create_compress, which may already report through
  // it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 libjpeg allocates the output itself; out and size are final only
  // after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(c.width);
  cinfo.image_height = static_cast<JDIMENSION>(c.height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so that is set first. They also reset the quality, so
  // jpeg_set_quality has to follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is the loop's counter. The row is only
  // read; the cast is there because libjpeg's row type is not const.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(c.px.data() + cinfo.next_scanline * c.width);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress leaves the output buffer alone. It came from malloc, so it is copied and
  // then released with free.
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// PNG through libpng's simplified writer, in the given sample layout.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t>& samples, std::uint32_t w, std::uint32_t h,
                                 std::uint32_t format) {
  // The simplified API expects a zeroed structure with the version filled in before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer the call only reports the size needed; the second call writes the bytes and
  // updates size, to which out is then trimmed. The row stride of 0 means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, samples.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, samples.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Writes little-endian over four existing bytes: 0x00FF0000 becomes 00 00 FF 00. The vector must
// already reach at + 4.
void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  for (std::size_t i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A DIB: 40-byte header (or `header` bytes), optional masks and colour table, then the rows as given.
std::vector<std::uint8_t> dib(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                              const std::vector<std::uint8_t>& after_header, std::uint32_t header = 40,
                              std::uint32_t colours = 0) {
  // The fields sit at the BITMAPINFOHEADER offsets: size 0, width 4, height 8, planes 12, bits 14,
  // compression 16, colours used 32. The header must have at least 36 bytes, since the last put32
  // fills bytes 32 to 35.
  std::vector<std::uint8_t> d(header, 0);
  put32(d, 0, header);
  // A negative size is stored as its two's complement: -2 becomes FE FF FF FF. In the height it
  // marks rows stored top-down.
  put32(d, 4, static_cast<std::uint32_t>(w));
  put32(d, 8, static_cast<std::uint32_t>(h));
  d[12] = 1;
  d[14] = static_cast<std::uint8_t>(bits);
  put32(d, 16, compression);
  put32(d, 32, colours);
  d.insert(d.end(), after_header.begin(), after_header.end());
  return d;
}

std::vector<std::uint8_t> bmp_of(const Canvas& c) {
  // BMP rows are padded to a multiple of 4 bytes: 3 pixels need 9 bytes and take 12, while 220
  // pixels need 660 and take no padding.
  const std::size_t stride = (c.width * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> rows(stride * c.height, 0);
  // A positive height means bottom-up storage, so canvas row 0 goes into the last stored row. The
  // grey value is repeated in the three channels, which makes their order irrelevant here.
  for (std::size_t y = 0; y < c.height; ++y)
    for (std::size_t x = 0; x < c.width; ++x)
      for (std::size_t k = 0; k < 3; ++k) rows[(c.height - 1 - y) * stride + x * 3 + k] = c.px[y * c.width + x];
  // Of the 14-byte file header only the "BM" is filled in. File size and pixel offset stay 0, and
  // the scans still expect a picture, so the decoder has to find the pixels from the DIB header.
  std::vector<std::uint8_t> file(14, 0);
  file[0] = 'B', file[1] = 'M';
  const auto body = dib(static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height), 24, 0, rows);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Checks a scan result against kUri. The URI names neither algorithm nor period, so SHA-1 and 30
// seconds are the parser's defaults, while the 8 digits are read from it. A failed first assertion
// returns before got is dereferenced.
void expect_candidate(const std::expected<QrScanCandidate, QrError>& got) {
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->text.view(), kUri);
  EXPECT_EQ(got->issuer, "Acme");
  EXPECT_EQ(got->account, "ann@example.com");
  EXPECT_EQ(got->algorithm, TotpAlgorithm::Sha1);
  EXPECT_EQ(got->digits, 8);
  EXPECT_EQ(got->period, 30u);
}

TEST(QrScan, PngMadeByQrencodeDecodes) {
  TempDir dir;
  const fs::path png = dir / "code.png";
  // The single quotes keep the shell from taking the "&" in the URI as an operator. The options
  // ask for 5 pixels a module and a margin of 4 modules.
  const std::string cmd = "qrencode -s 5 -m 4 -o '" + png.string() + "' '" + kUri + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "qrencode is missing (scripts/deps.sh installs it)";
  expect_candidate(qr_scan_file(png));
}

TEST(QrScan, JpegAndBmpDecode) {
  // At level M the 89 bytes of kUri need a symbol of 41 modules, 164 pixels at 4 a module. Drawn
  // at 30 it ends before pixel 194, which leaves 26 pixels, more than 6 modules, as margin.
  Canvas c(220, 220);
  c.draw(kUri, 30, 30);
  TempDir dir;
  write_file(dir / "code.jpg", jpeg_of(c));
  write_file(dir / "code.bmp", bmp_of(c));
  expect_candidate(qr_scan_file(dir / "code.jpg"));
  expect_candidate(qr_scan_file(dir / "code.bmp"));
}

TEST(QrScan, OutcomeTable) {
  struct Row {
    const char* name;
    std::vector<std::string> payloads;
    // Compared only when a message is expected; the rows that succeed carry a filler here.
    QrErrorKind kind;
    std::string message;  // empty: success with kUri
  };
  const std::string hotp = "otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1";
  // A usable code wins over other content in the same picture, and equal payloads count once, so
  // two copies of kUri succeed while two different URIs are refused. The not-text row differs from
  // a web address in its message, not in its kind.
  const std::vector<Row> rows = {
      {"no code", {}, QrErrorKind::NotFound, "nessun codice QR nell'immagine"},
      {"two different codes", {kUri, kOtherUri}, QrErrorKind::Multiple,
       "2 codici 2FA diversi nell'immagine: lasciane visibile uno solo"},
      {"the same code twice", {kUri, kUri}, QrErrorKind::InvalidInput, ""},
      {"web address", {"https://example.com/login"}, QrErrorKind::NotTotp,
       "il QR non contiene un codice 2FA (otpauth://totp)"},
      {"web address beside a code", {"https://example.com/login", kUri}, QrErrorKind::InvalidInput, ""},
      {"hotp", {hotp}, QrErrorKind::NotTotp,
       "i codici 2FA a contatore (HOTP) non sono supportati: serve un codice a tempo (TOTP)"},
      {"bytes that are not text", {std::string("\xFF\xFEotpauth://totp/x?secret=GEZDGNBVGY3TQOJQ")},
       QrErrorKind::NotTotp, "il QR non contiene un codice 2FA"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Canvas c(520, 260);
    // The 260-pixel step keeps two codes apart: kUri at 20 ends before 184, and the next one
    // starts at 280. The canvas has no room for a third.
    for (std::size_t i = 0; i < r.payloads.size(); ++i) c.draw(r.payloads[i], 20 + i * 260, 20);
    const auto got = qr_scan_image(c.image());
    if (r.message.empty()) {
      expect_candidate(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, r.kind);
      EXPECT_EQ(got.error().message, r.message);
    }
  }
}

TEST(QrScan, LightCodeOnDarkFoundByTheInvertedPass) {
  Canvas c(220, 220);
  c.draw(kUri, 30, 30);
  // Swaps 0 and 255, quiet zone included, so the first pass sees light modules on a dark ground.
  for (auto& p : c.px) p ^= 0xFF;
  expect_candidate(qr_scan_image(c.image()));
}

// A reader that answers from a script, one list per pass, and notes the pixels of each pass.
class ScriptedReader final : public QrReader {
 public:
  // Outer index is the pass, inner the symbols it finds, as a decoded flag and a text. The text is
  // ignored when the flag is false, and passes beyond the list find nothing.
  std::vector<std::vector<std::pair<bool, std::string>>> passes;
  // Mutable, like calls, because read is const in the interface.
  mutable std::vector<std::uint8_t> first_pixels;
  mutable int calls = 0;
  std::vector<QrSymbol> read(std::span<const std::uint8_t> pixels, std::uint64_t, std::uint64_t) const override {
    // One pixel is enough to tell a picture from its inverse; the image must not be empty.
    first_pixels.push_back(pixels[0]);
    std::vector<QrSymbol> out;
    if (static_cast<std::size_t>(calls) < passes.size())
      for (const auto& [decoded, text] : passes[static_cast<std::size_t>(calls)]) {
        QrSymbol s;
        s.decoded = decoded;
        if (decoded) s.payload.assign(text.begin(), text.end());
        out.push_back(std::move(s));
      }
    ++calls;
    return out;
  }
};

TEST(QrScan, PassesAndCountsThroughTheReader) {
  Canvas c(4, 4);
  // 10 and its inverse, 255 - 10 = 245, differ, so first_pixels shows which picture a pass was
  // given. The other pixels do not matter, since the reader does not look at them.
  c.px[0] = 10;
  {
    ScriptedReader reader;  // located, never decoded: both passes, inverted pixels in the second
    reader.passes = {{{false, ""}}, {{false, ""}}};
    const auto got = qr_scan_image(c.image(), reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, QrErrorKind::NotFound);
    EXPECT_EQ(got.error().message, "QR trovato ma illeggibile: usa un'immagine più nitida o più grande");
    EXPECT_EQ(reader.first_pixels, (std::vector<std::uint8_t>{10, 245}));
  }
  {
    ScriptedReader reader;  // a candidate in the first pass: no second pass
    // The symbol that was located but not decoded comes first and must not hide the candidate
    // after it.
    reader.passes = {{{false, ""}, {true, kUri}}};
    expect_candidate(qr_scan_image(c.image(), reader));
    EXPECT_EQ(reader.calls, 1);
  }
  {
    ScriptedReader reader;  // an error first, then the code found again by the inverted pass
    // The first pass yields two errors and no candidate, so the second still runs, and its success
    // replaces both. The two equal payloads there count as one code.
    reader.passes = {{{true, "hello"}, {true, "otpauth://totp/x?secret=AA"}}, {{true, kUri}, {true, kUri}}};
    expect_candidate(qr_scan_image(c.image(), reader));
  }
  {
    ScriptedReader reader;  // only the first error of the whole scan is kept
    // "AA" is 10 bits of base32, one whole byte, below the minimum of 10. That error comes first,
    // so neither "hello", in this pass or the next, may replace its message.
    reader.passes = {{{true, "otpauth://totp/x?secret=AA"}, {true, "hello"}}, {{true, "hello"}}};
    const auto got = qr_scan_image(c.image(), reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, QrErrorKind::NotTotp);
    EXPECT_EQ(got.error().message, "il seme 2FA deve essere lungo da 10 a 128 byte");
  }
  {
    ScriptedReader reader;  // three distinct codes over the two passes count as three
    // The first pass finds nothing, so the second supplies the three. The last one names the same
    // account as kUri but has other text, and it still counts as a separate code.
    reader.passes = {{}, {{true, kUri}, {true, kOtherUri}, {true, std::string(" ") + kUri + "&x=1"}}};
    EXPECT_EQ(qr_scan_image(c.image(), reader).error().message,
              "3 codici 2FA diversi nell'immagine: lasciane visibile uno solo");
  }
}

// Records every released secret buffer of at least `min` bytes that was not all zeros.
std::size_t g_min_release = 0;
// Counts buffers, not bytes: watch_release stops at the first non-zero byte.
int g_dirty_releases = 0;
int g_large_releases = 0;
// Reads the buffer at the moment of its release, while its bytes can still be looked at. It keeps
// its results in the globals above, which the test must reset before installing it.
void watch_release(const void* p, std::size_t n) {
  // The threshold leaves out small secrets, so the counts concern picture-sized buffers.
  if (n < g_min_release) return;
  ++g_large_releases;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) {
      ++g_dirty_releases;
      return;
    }
}

TEST(QrScan, PixelAndFileBuffersAreWipedOnRelease) {
  Canvas c(200, 200);
  // One byte a pixel gives 40,000 bytes for a picture, which just meets the threshold. The BMP
  // file, 54 bytes of headers and 200 rows of 600, is 120,054 bytes and meets it too.
  g_min_release = 200 * 200;
  g_dirty_releases = g_large_releases = 0;
  detail::set_release_observer(watch_release);
  {
    const auto got = qr_scan_image(c.image());  // no code: both passes run
    EXPECT_FALSE(got.has_value());
  }
  TempDir dir;
  write_file(dir / "blank.bmp", bmp_of(c));
  { EXPECT_FALSE(qr_scan_file(dir / "blank.bmp").has_value()); }
  // Removed only after both results have gone out of scope, so buffers that lived as long as they
  // did are counted.
  detail::set_release_observer(nullptr);
  // Without a minimum count the test would also pass if the observer had not been called at all.
  EXPECT_GE(g_large_releases, 4);  // picture and inverse, twice; the file bytes too
  EXPECT_EQ(g_dirty_releases, 0);
}

TEST(QrFiles, RefusedFilesTable) {
  Canvas c(60, 60);
  const auto png = png_of(c.px, 60, 60, PNG_FORMAT_GRAY);
  const std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  std::vector<std::uint8_t> bm14 = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The boundary of BMP detection: "BM" with 14 bytes is still an unknown format, while one byte
  // more is taken as a BMP and fails in the DIB header.
  std::vector<std::uint8_t> bm15 = bm14;
  bm15.push_back(0);
  const auto jpeg = jpeg_of(c);
  // libjpeg by itself only warns when the data ends early and fills in the rest, so the decoder
  // has to turn that warning into a failure.
  const std::vector<std::uint8_t> jpeg_cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 2 / 3));
  std::vector<std::uint8_t> png_corrupt = png;
  // XOR with a non-zero value changes the byte whatever it was.
  png_corrupt[png.size() / 2] ^= 0x55;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::string unsupported = "formato dell'immagine non supportato (PNG, JPEG o BMP)";
  const std::vector<Row> rows = {
      {"empty", {}, unsupported},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, unsupported},
      {"text", {'h', 'e', 'l', 'l', 'o'}, unsupported},
      {"bmp of 14 bytes", bm14, unsupported},
      {"bmp of 15 bytes", bm15, "immagine non valida: intestazione dell'immagine troncata"},
      {"png signature only", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "immagine PNG non valida"},
      {"truncated png", truncated, "immagine PNG non valida"},
      {"corrupt png", png_corrupt, "immagine PNG non valida"},
      {"jpeg marker only", {0xFF, 0xD8, 0xFF}, "immagine JPEG non valida"},
      {"truncated jpeg", jpeg_cut, "immagine JPEG non valida"},
  };
  // The bytes come without a file name, so the format is judged from their content. The kind is
  // the same in all rows; the message tells which stage refused.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = qr_image_decode(r.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, QrErrorKind::InvalidInput);
    EXPECT_EQ(got.error().message, r.message);
  }
}

TEST(QrFiles, OversizedJpegSide) {
  // A header for 16,385 x 1: refused before any pixel is decoded.
  Canvas c(8, 8);
  auto jpeg = jpeg_of(c);
  // The default settings give a baseline frame, marked FF C0. Counted from the marker, bytes 5 and
  // 6 are the height and 7 and 8 the width, high byte first: 0x4001 is 16,385, one more than
  // 16,384.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      jpeg[i + 5] = 0, jpeg[i + 6] = 1;
      jpeg[i + 7] = 0x40, jpeg[i + 8] = 0x01;
      break;
    }
  EXPECT_EQ(qr_image_decode(jpeg).error().message, "immagine JPEG non valida");
}

TEST(QrFiles, PngSampleLayoutsToGrey) {
  // Grey + alpha: transparent becomes white; RGB mid-grey stays 128; pure colours by the weights.
  const auto ga = png_of({10, 0, 128, 255, 0, 128}, 3, 1, PNG_FORMAT_GA);
  auto img = qr_image_decode(ga);
  ASSERT_TRUE(img);
  // The expected values are a blend over white, (grey * alpha + 255 * (255 - alpha)) / 255. Grey 0
  // at alpha 128 gives 127, and alpha 0 gives 255 whatever the grey.
  EXPECT_EQ(std::vector<std::uint8_t>(img->pixels.begin(), img->pixels.end()),
            (std::vector<std::uint8_t>{255, 128, (128 * 0 + 127 * 255) / 255}));
  const auto rgba = png_of({128, 128, 128, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}, 4, 1, PNG_FORMAT_RGBA);
  // Red, green and blue alone give 76, 149 and 28, which add up to 253 although white is 255. The
  // value of a mixed colour therefore cannot be had by adding these.
  img = qr_image_decode(rgba);
  ASSERT_TRUE(img);
  EXPECT_EQ(std::vector<std::uint8_t>(img->pixels.begin(), img->pixels.end()),
            (std::vector<std::uint8_t>{128, 76, 149, 28}));
  EXPECT_EQ(img->width, 4u);
  EXPECT_EQ(img->height, 1u);
}

TEST(QrFiles, SizeLimitAndMissingFile) {
  TempDir dir;
  const fs::path exact = dir / "exact.bin", over = dir / "over.bin";
  // Sparse files of 32 MiB and one byte more.
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // truncate extends the empty files without writing data; the added part reads as zeros.
  ASSERT_EQ(truncate(exact.c_str(), static_cast<off_t>(kMaxImageFileBytes)), 0);
  ASSERT_EQ(truncate(over.c_str(), static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
  // The limit is inclusive. Zeros are no image, yet the read succeeds: qr_file_read judges the
  // size and leaves the format to the decoder.
  auto read = qr_file_read(exact);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kMaxImageFileBytes);
  const auto refused = qr_file_read(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, QrErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message, "immagine troppo grande (massimo 32 MB)");
  const auto missing = qr_scan_file(dir / "nothing-here.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, QrErrorKind::FileMissing);
  // Only the start of the message is fixed here; the rest is left open.
  EXPECT_TRUE(missing.error().message.starts_with("errore di lettura o scrittura: "));
}

TEST(DibDecode, LayoutsTable) {
  // 2 x 2, 24 bits, bottom-up, 8-byte rows: stored row 0 (bottom) black/white, row 1 red/green.
  const std::vector<std::uint8_t> rows24 = {0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  // With a positive height the stored row 1 becomes the top, so red and green, 76 and 149, come
  // first. Pixels are stored blue, green, red: 0, 0, 255 is red.
  auto up = decode_dib(dib(2, 2, 24, 0, rows24));
  ASSERT_TRUE(up);
  EXPECT_EQ(std::vector<std::uint8_t>(up->pixels.begin(), up->pixels.end()), (std::vector<std::uint8_t>{76, 149, 0, 255}));
  // The same bytes with height -2 are read top-down, so stored row 0 comes first and the result is
  // black, white, red, green.
  auto down = decode_dib(dib(2, -2, 24, 0, rows24));
  ASSERT_TRUE(down);
  EXPECT_EQ(std::vector<std::uint8_t>(down->pixels.begin(), down->pixels.end()),
            (std::vector<std::uint8_t>{0, 255, 76, 149}));

  // 32 bits: blue, green, red, and a pixel whose fourth byte must not matter.
  const std::vector<std::uint8_t> px32 = {255, 0, 0, 0, 0, 255, 0, 77, 0, 0, 255, 255, 255, 255, 255, 9};
  auto rgb = decode_dib(dib(4, 1, 32, 0, px32));
  ASSERT_TRUE(rgb);
  const std::vector<std::uint8_t> expect = {28, 149, 76, 255};
  EXPECT_EQ(std::vector<std::uint8_t>(rgb->pixels.begin(), rgb->pixels.end()), expect);
  // Little-endian masks for red, green and blue, 0x00FF0000, 0x0000FF00 and 0x000000FF. They spell
  // out the plain 32-bit layout, so the same pixels must give the same greys.
  std::vector<std::uint8_t> masked = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
  masked.insert(masked.end(), px32.begin(), px32.end());
  auto fields = decode_dib(dib(4, 1, 32, 3, masked));
  ASSERT_TRUE(fields);
  EXPECT_EQ(std::vector<std::uint8_t>(fields->pixels.begin(), fields->pixels.end()), expect);
  // A 124-byte header carries the masks inside it: no 12 bytes are skipped.
  auto big = dib(4, 1, 32, 3, px32, 124);
  // Offsets 40, 44 and 48 are where the masks would follow a 40-byte header. Skipping 12 more
  // bytes here would leave 4 of the 16 pixel bytes.
  put32(big, 40, 0x00FF0000), put32(big, 44, 0x0000FF00), put32(big, 48, 0x000000FF);
  auto inside = decode_dib(big);
  ASSERT_TRUE(inside);
  EXPECT_EQ(std::vector<std::uint8_t>(inside->pixels.begin(), inside->pixels.end()), expect);
  // 5-bit masks scale 31 to 255; a zero mask counts as 0.
  std::vector<std::uint8_t> five = {0, 0x7C, 0, 0, 0xE0, 0x03, 0, 0, 0x1F, 0, 0, 0, 0xFF, 0x7F, 0, 0};
  // The masks are 0x7C00, 0x03E0 and 0x001F. The pixel 0x7FFF gives 31 in each channel, and 31 *
  // 255 / 31 is 255.
  auto scaled = decode_dib(dib(1, 1, 32, 3, five));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->pixels[0], 255);
  std::vector<std::uint8_t> zero_red = {0, 0, 0, 0, 0xE0, 0x03, 0, 0, 0x1F, 0, 0, 0, 0xFF, 0x7F, 0, 0};
  EXPECT_EQ(decode_dib(dib(1, 1, 32, 3, zero_red))->pixels[0], luma_of(0, 255, 255));
  // Two colours of table move the pixels 8 bytes on.
  std::vector<std::uint8_t> table = {1, 2, 3, 4, 5, 6, 7, 8, 255, 255, 255, 0};
  // The two entries of 4 bytes come before the pixel. Without the skip the pixel would be read as
  // 1, 2, 3 and come out nearly black.
  EXPECT_EQ(decode_dib(dib(1, 1, 24, 0, table, 40, 2))->pixels[0], 255);
}

TEST(DibDecode, ExtremeHeightAndFullWidthMask) {
  // The most negative height has no positive twin in 32 bits: its row count is still 2^31.
  auto lowest = dib(1, 1, 24, 0, {0, 0, 0, 0});
  put32(lowest, 8, 0x80000000u);
  // The data holds a single row, yet the answer is "too large" and not "truncated", so the size is
  // judged before the pixel bytes are counted.
  EXPECT_TRUE(decode_dib(lowest).error() == ImageError{"immagine troppo grande"});
  // A 32-bit mask: raw x 255 needs more than 32 bits.
  std::vector<std::uint8_t> wide = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // 0xFFFFFFFF * 255 is 1,095,216,660,225, which takes 40 bits. The green and blue masks are zero,
  // so only red is left.
  auto decoded = decode_dib(dib(1, 1, 32, 3, wide));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels[0], luma_of(255, 0, 0));
}

TEST(DibDecode, RefusalsTable) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* message;
  };
  // Several rows sit one step past a limit: a header of 39 bytes where 40 is the least, 6 of 12
  // mask bytes, 15 of 16 pixel bytes. The 8192 x 8193 row has no pixels either, and its message
  // shows that the area is checked first.
  const std::vector<Row> rows = {
      {"under 4 bytes", {40, 0, 0}, "intestazione dell'immagine troncata"},
      {"header under 40", dib(1, 1, 24, 0, {0, 0, 0, 0}, 39), "formato dell'immagine non supportato"},
      {"header past the data", [] { auto d = dib(1, 1, 24, 0, {}); put32(d, 0, 64); return d; }(),
       "formato dell'immagine non supportato"},
      {"negative width", dib(-1, 1, 24, 0, {0, 0, 0, 0}), "larghezza non valida"},
      {"zero height", dib(1, 0, 24, 0, {}), "immagine vuota"},
      {"8192 x 8193", dib(8192, 8193, 24, 0, {}), "immagine troppo grande"},
      {"16 bits", dib(1, 1, 16, 0, {0, 0, 0, 0}), "immagine a colori indicizzati non supportata"},
      {"bit fields at 24 bits", dib(1, 1, 24, 3, std::vector<std::uint8_t>(16, 0)), "immagine compressa non supportata"},
      {"run-length", dib(1, 1, 24, 1, {0, 0, 0, 0}), "immagine compressa non supportata"},
      {"masks cut off", dib(1, 1, 32, 3, {0, 0, 0xFF, 0, 0, 0xFF}), "intestazione dell'immagine troncata"},
      {"pixels cut off", dib(2, 2, 24, 0, std::vector<std::uint8_t>(15, 0)), "dati dell'immagine troncati"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decode_dib(r.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_STREQ(got.error().message, r.message);
  }
  // 8192 x 8192 is 2^26 pixels and passes the area check, so that limit is inclusive; what fails
  // is the absence of pixel bytes.
  EXPECT_TRUE(decode_dib(dib(8192, 8192, 24, 0, {})).error() == ImageError{"dati dell'immagine troncati"});
  // Three bytes cannot fill 2 x 2 pixels. Wrapping the expected text in std::string makes the
  // comparison one of content, not of pointers.
  EXPECT_EQ(luma_image_new(2, 2, SecretBytes(3)).error().message, std::string("dimensioni dell'immagine incoerenti"));
  // The product is 2^64, which wraps to 0 in 64 bits, so the check must not rely on a plain
  // multiplication.
  EXPECT_EQ(image_area_check(1ull << 32, 1ull << 32).error().message, std::string("immagine troppo grande"));
}

}  // namespace
}  // namespace quorel::core::qr
