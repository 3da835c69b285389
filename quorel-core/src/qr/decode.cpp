// Image files to grey pictures. libpng and libjpeg report errors by longjmp, so each decoder runs
// in a C-style function whose frame holds no object with a destructor; every buffer it allocates
// is wiped before it is freed, on every path.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>

#include "quorel/core/qr.hpp"

namespace quorel::core::qr {
namespace {

// 536'870'912 is 2^29 bytes, or 512 MiB. It caps what libpng may allocate for one chunk; the
// sample and row buffers that png_decode_raw takes with calloc are not counted against it.
constexpr std::size_t kPngMemoryLimit = 536'870'912;

// Null is accepted, so the error handlers can call this whether or not the buffer was allocated
// yet. `n` must be the allocated size, because that is how much gets overwritten.
void wipe_free(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  secure_wipe(p, n);
  std::free(p);
}

QrError invalid(std::string message) { return QrError{QrErrorKind::InvalidInput, std::move(message)}; }

// ---- PNG -------------------------------------------------------------------------------------

enum class PngStatus { Ok, BadHeader, BadData, Empty, TooManyPixels, TooLarge, Unsupported };

// State shared between decode_png, png_decode_raw and the read callback. Whatever has to survive a
// longjmp sits here rather than in locals of the setjmp frame, whose changed values would be
// indeterminate after the jump. On Ok, `samples` is left to the caller, who wipes and frees it; on
// every other status it is null.
struct PngRaw {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  std::uint8_t* samples;  // height x rowbytes, malloc'd
  std::size_t samples_size;
  png_bytep* rows;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t channels;
  std::size_t rowbytes;
  bool header_read;
};

// libpng calls this each time it wants `n` more input bytes. `pos` never passes `size`, so the
// subtraction in the check cannot wrap, whereas `pos + n` could.
void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* raw = static_cast<PngRaw*>(png_get_io_ptr(png));
  if (n > raw->size - raw->pos) png_error(png, "truncated");
  std::memcpy(out, raw->data + raw->pos, n);
  raw->pos += n;
}

// An error callback must not return to libpng, so this jumps to the setjmp in png_decode_raw. The
// message is dropped and the caller sees only a status.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// The calls follow libpng's required order: header, requested transformations, updated info, then
// rows. No object with a destructor may be live at a call that can jump, since longjmp would skip
// it.
PngStatus png_decode_raw(PngRaw* raw) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, raw, png_fail, png_quiet);
  if (png == nullptr) return PngStatus::BadHeader;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngStatus::BadHeader;
  }
  // Reached a second time when png_fail jumps. `png` and `info` were set before setjmp and are not
  // changed in between, so they still hold good values here. `header_read` tells whether the
  // failure came before or after the header was parsed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    wipe_free(raw->samples, raw->samples_size);
    raw->samples = nullptr;
    std::free(raw->rows);
    raw->rows = nullptr;
    return raw->header_read ? PngStatus::BadData : PngStatus::BadHeader;
  }
  png_set_read_fn(png, raw, png_read_mem);
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  // libpng's own default refuses sides above one million with an error, which would come out as an
  // invalid PNG. Lifting it leaves the size decision to image_area_check, which reports empty and
  // too large separately.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  raw->header_read = true;
  raw->width = png_get_image_width(png, info);
  raw->height = png_get_image_height(png, info);
  PngStatus refused = PngStatus::Ok;
  // The two refusals differ only in their text, so this comparison depends on the exact wording in
  // image_area_check. If that changes alone, an empty picture is reported as one with too many
  // pixels.
  if (auto area = image_area_check(raw->width, raw->height); !area)
    refused = std::string_view(area.error().message) == "immagine vuota" ? PngStatus::Empty : PngStatus::TooManyPixels;
  if (refused != PngStatus::Ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return refused;
  }
  png_set_expand(png);  // palettes, grey below 8 bits and tRNS to 8-bit samples
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  // From here the info struct describes the rows as they will be delivered, not as stored. Colour
  // type, depth, channels and rowbytes must therefore be read after this call; a palette picture,
  // for instance, now shows as RGB or RGBA.
  png_read_update_info(png, info);
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  raw->channels = png_get_channels(png, info);
  raw->rowbytes = png_get_rowbytes(png, info);
  const bool layout_ok = depth == 8 && ((colour == PNG_COLOR_TYPE_GRAY && raw->channels == 1) ||
                                        (colour == PNG_COLOR_TYPE_GRAY_ALPHA && raw->channels == 2) ||
                                        (colour == PNG_COLOR_TYPE_RGB && raw->channels == 3) ||
                                        (colour == PNG_COLOR_TYPE_RGB_ALPHA && raw->channels == 4));
  // decode_png indexes pixels as `x * channels` within a row, so a row shorter than width times
  // channels would be read past its end.
  if (!layout_ok || raw->rowbytes < static_cast<std::size_t>(raw->width) * raw->channels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::Unsupported;
  }
  std::size_t total;
  if (__builtin_mul_overflow(raw->rowbytes, static_cast<std::size_t>(raw->height), &total)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngStatus::TooLarge;
  }
  raw->samples = static_cast<std::uint8_t*>(std::calloc(total, 1));
  // Set before the null check below, because png_error jumps to the handler, which wipes
  // `samples_size` bytes if only the `rows` allocation failed.
  raw->samples_size = total;
  raw->rows = static_cast<png_bytep*>(std::calloc(raw->height, sizeof(png_bytep)));
  if (raw->samples == nullptr || raw->rows == nullptr) png_error(png, "memory");
  for (std::uint32_t y = 0; y < raw->height; ++y) raw->rows[y] = raw->samples + y * raw->rowbytes;
  png_read_image(png, raw->rows);
  png_destroy_read_struct(&png, &info, nullptr);
  std::free(raw->rows);
  raw->rows = nullptr;
  return PngStatus::Ok;
}

// Turns the raw samples into one grey byte per pixel. The switch returns on every status except
// Ok, so past it `raw.samples` is allocated and has to be released here.
std::expected<LumaImage, QrError> decode_png(std::span<const std::uint8_t> bytes) {
  PngRaw raw{};
  raw.data = bytes.data();
  raw.size = bytes.size();
  const PngStatus status = png_decode_raw(&raw);
  switch (status) {
    case PngStatus::Ok:
      break;
    case PngStatus::BadHeader:
    case PngStatus::BadData:
      return std::unexpected(invalid("immagine PNG non valida"));
    case PngStatus::Empty:
      return std::unexpected(invalid(image_error_text(ImageError{"immagine vuota"})));
    case PngStatus::TooManyPixels:
      return std::unexpected(invalid(image_error_text(ImageError{"immagine troppo grande"})));
    case PngStatus::TooLarge:
      return std::unexpected(invalid("immagine troppo grande"));
    case PngStatus::Unsupported:
      return std::unexpected(invalid("immagine PNG non supportata"));
  }
  SecretBytes grey(static_cast<std::size_t>(raw.width) * raw.height);
  // Rows start `rowbytes` apart in the source but exactly `width` apart in `grey`, so the two
  // offsets are computed separately.
  for (std::uint32_t y = 0; y < raw.height; ++y) {
    const std::uint8_t* row = raw.samples + y * raw.rowbytes;
    for (std::uint32_t x = 0; x < raw.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * raw.channels;
      std::uint32_t yv, a = 255;
      switch (raw.channels) {
        case 1:
          yv = p[0];
          break;
        case 2:
          yv = p[0], a = p[1];
          break;
        case 3:
          yv = luma_of(p[0], p[1], p[2]);
          break;
        default:
          yv = luma_of(p[0], p[1], p[2]), a = p[3];
          break;
      }
      // Blends over a white background. With a = 128 and yv = 100 this is (12800 + 32385) / 255 =
      // 177; a = 0 gives 255 whatever the colour, and a = 255 leaves yv unchanged.
      grey[static_cast<std::size_t>(y) * raw.width + x] = static_cast<std::uint8_t>((a * yv + (255 - a) * 255) / 255);
    }
  }
  wipe_free(raw.samples, raw.samples_size);
  auto image = luma_image_new(raw.width, raw.height, std::move(grey));
  if (!image) return std::unexpected(invalid(image_error_text(image.error())));
  return std::move(*image);
}

// ---- JPEG ------------------------------------------------------------------------------------

enum class JpegStatus { Ok, Invalid, Empty, TooManyPixels, Unsupported };

// `mgr` must stay the first member: libjpeg hands back only a pointer to it, and the callbacks
// cast that pointer to the whole struct.
struct JpegFail {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int warnings;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegFail*>(cinfo->err)->jump, 1); }
// libjpeg passes a negative level for a corrupt-data warning and zero or more for trace messages,
// which are ignored.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<JpegFail*>(cinfo->err)->warnings;  // corrupt data: refused afterwards
}
void jpeg_silent(j_common_ptr) {}

struct JpegRaw {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t* pixels;
  std::size_t pixels_size;
  std::uint32_t width;
  std::uint32_t height;
};

JpegStatus jpeg_decode_raw(JpegRaw* raw) {
  jpeg_decompress_struct cinfo;
  JpegFail fail;
  // Zeroed so that jpeg_destroy_decompress in the handler finds no memory manager to release if
  // jpeg_create_decompress itself fails.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = jpeg_fail;
  fail.mgr.emit_message = jpeg_message;
  fail.mgr.output_message = jpeg_silent;
  fail.warnings = 0;
  if (setjmp(fail.jump)) {
    jpeg_destroy_decompress(&cinfo);
    wipe_free(raw->pixels, raw->pixels_size);
    raw->pixels = nullptr;
    return JpegStatus::Invalid;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, raw->data, static_cast<unsigned long>(raw->size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > kMaxJpegSide ||
      cinfo.image_height > kMaxJpegSide) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::Invalid;
  }
  raw->width = cinfo.image_width;
  raw->height = cinfo.image_height;
  if (auto area = image_area_check(raw->width, raw->height); !area) {
    jpeg_destroy_decompress(&cinfo);
    return std::string_view(area.error().message) == "immagine vuota" ? JpegStatus::Empty : JpegStatus::TooManyPixels;
  }
  // libjpeg delivers one grey byte per pixel, so there is no luma_of step as for PNG. It must be
  // set between reading the header and starting decompression.
  cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 1 || cinfo.output_width != raw->width || cinfo.output_height != raw->height) {
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::Unsupported;
  }
  raw->pixels_size = static_cast<std::size_t>(raw->width) * raw->height;
  raw->pixels = static_cast<std::uint8_t*>(std::calloc(raw->pixels_size, 1));
  if (raw->pixels == nullptr) std::longjmp(fail.jump, 1);
  // jpeg_read_scanlines advances `output_scanline` itself, which is why the loop has no counter
  // and the row address is worked out afresh each time.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = raw->pixels + static_cast<std::size_t>(cinfo.output_scanline) * raw->width;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) std::longjmp(fail.jump, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // libjpeg carries on after a warning and fills in what it could not read, for example when the
  // data ends early. Such a picture is refused, and only after the finish call are all warnings
  // counted.
  if (fail.warnings > 0) {
    wipe_free(raw->pixels, raw->pixels_size);
    raw->pixels = nullptr;
    return JpegStatus::Invalid;
  }
  return JpegStatus::Ok;
}

std::expected<LumaImage, QrError> decode_jpeg(std::span<const std::uint8_t> bytes) {
  JpegRaw raw{};
  raw.data = bytes.data();
  raw.size = bytes.size();
  switch (jpeg_decode_raw(&raw)) {
    case JpegStatus::Ok:
      break;
    case JpegStatus::Invalid:
      return std::unexpected(invalid("immagine JPEG non valida"));
    case JpegStatus::Empty:
      return std::unexpected(invalid(image_error_text(ImageError{"immagine vuota"})));
    case JpegStatus::TooManyPixels:
      return std::unexpected(invalid(image_error_text(ImageError{"immagine troppo grande"})));
    case JpegStatus::Unsupported:
      return std::unexpected(invalid("immagine JPEG non supportata"));
  }
  SecretBytes grey(raw.pixels, raw.pixels + raw.pixels_size);
  wipe_free(raw.pixels, raw.pixels_size);
  auto image = luma_image_new(raw.width, raw.height, std::move(grey));
  if (!image) return std::unexpected(invalid(image_error_text(image.error())));
  return std::move(*image);
}

}  // namespace

// The format is chosen from the leading bytes alone; file names and extensions play no part.
std::expected<LumaImage, QrError> qr_image_decode(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return decode_png(b);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decode_jpeg(b);
  if (b.size() >= 15 && b[0] == 'B' && b[1] == 'M') {
    // Skips the 14-byte BMP file header, so that decode_dib starts at the info header. The size
    // test above guarantees that at least one byte remains.
    auto image = decode_dib(b.subspan(14));
    if (!image) return std::unexpected(invalid(image_error_text(image.error())));
    return std::move(*image);
  }
  return std::unexpected(invalid("formato dell'immagine non supportato (PNG, JPEG o BMP)"));
}

// Reads the whole file into a wiping buffer, bounded by kMaxImageFileBytes even if the file grows
// meanwhile or reports a wrong size.
std::expected<SecretBytes, QrError> qr_file_read(const std::filesystem::path& path) {
  const auto io_error = [](int err) {
    return QrError{err == ENOENT ? QrErrorKind::FileMissing : QrErrorKind::Io,
                   std::string("errore di lettura o scrittura: ") + std::strerror(err)};
  };
  const QrError too_large = invalid("immagine troppo grande (massimo 32 MB)");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err));
  }
  // A negative size becomes a huge unsigned value and is refused here too.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    ::close(fd);
    return std::unexpected(too_large);
  }
  // One byte more than reported, so that a file grown since is caught.
  SecretBytes bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got <= kMaxImageFileBytes) {
    // Grows only when full, and since `got` is at most the limit here, the new size is always
    // larger than `got`. A read is thus never asked for zero bytes, which would look like end of
    // file. A file reporting size 0 starts with 1 byte, then 2, 4, 8 and so on.
    if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxImageFileBytes + 1));
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The buffer may reach one byte over the limit; having filled that byte is what shows that the
  // file is too big.
  if (got > kMaxImageFileBytes) return std::unexpected(too_large);
  bytes.resize(got);
  return bytes;
}

}  // namespace quorel::core::qr
