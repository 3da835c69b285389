/*
 * Turns drawing calls into PDF operators and wraps the finished page in a complete file. The
 * operations append to a buffer the caller owns; text passes through pdf_text into
 * escape_pdf_string, which decodes it one scalar at a time, and wrap_text uses the same decoder to
 * find words before calling pdf_text for each line. Each operation sets the font, line width or
 * gray it needs, so they can be called in any order. The content must be complete before write_pdf
 * runs, because its length is printed ahead of it and the byte position of each object goes into
 * the cross-reference table.
 */
#include "quorel/shell/pdf_writer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace quorel::shell {

namespace {

// The next scalar value of the text, or a negative value for an invalid sequence (which is
// consumed as one unit).
UChar32 next_scalar(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int64_t>(text.size());
  auto at = static_cast<std::int64_t>(i);
  UChar32 c;
  U8_NEXT(p, at, n, c);
  i = static_cast<std::size_t>(at);
  return c;
}

// The negative value of an invalid sequence is not white space, so such bytes stay part of a word.
// The no-break space U+00A0 does count, so lines may break there.
bool white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// The printed characters of WinAnsi's 0x80..0x9F range and their codes.
struct WinAnsiExtra {
  char32_t scalar;
  // Written in octal to look like the output: 0226 is printed as \226.
  unsigned code;
};
constexpr std::array<WinAnsiExtra, 9> kWinAnsiExtras{{{0x2013, 0226},
                                                      {0x2014, 0227},
                                                      {0x2018, 0221},
                                                      {0x2019, 0222},
                                                      {0x201C, 0223},
                                                      {0x201D, 0224},
                                                      {0x2022, 0225},
                                                      {0x2026, 0205},
                                                      {0x20AC, 0200}}};

// Writes three digits even for small codes, so a digit that follows in the text cannot be read as
// part of the escape. 0xE8 is 232, which splits into 3, 5 and 0: \350.
void octal_append(PdfContent& out, unsigned code) {
  const char digits[4] = {'\\', static_cast<char>('0' + ((code >> 6) & 7)), static_cast<char>('0' + ((code >> 3) & 7)),
                          static_cast<char>('0' + (code & 7))};
  out.append(std::string_view(digits, 4));
}

// The exact value of a single-precision number, rounded to `decimals` places. Widening to double
// is exact, so the rounding sees the float's own value, not a double computed alongside it.
void number_append(PdfContent& out, float value, int decimals) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
  // A number that does not fit the buffer is left out whole rather than cut short.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.append(std::string_view(buf, static_cast<std::size_t>(n)));
}

void fixed2(PdfContent& out, float value) { number_append(out, value, 2); }

// These names must match the font resources that write_pdf lists in the page object.
std::string_view font_name(PdfFont font) {
  switch (font) {
    case PdfFont::Bold: return "F2";
    case PdfFont::Mono: return "F3";
    case PdfFont::Regular: break;
  }
  return "F1";
}

// Grows by resize and copy: GCC 12 at -O3 takes vector::insert of a range for an overflow.
void bytes_append(core::SecretBytes& out, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (text.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + text.size());
  // The pointer is taken after the resize, which may move the storage. For the same reason the
  // text must not be a view into the output itself.
  std::memcpy(out.data() + at, text.data(), text.size());
}

void decimal_append(core::SecretBytes& out, std::size_t value) { bytes_append(out, std::to_string(value)); }

}  // namespace

// Each scalar comes out as one printed character, "?" if need be; wrap_text relies on this when it
// counts characters.
void escape_pdf_string(std::string_view text, PdfContent& out) {
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_scalar(text, i);
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0xA0 && c <= 0xFF) {
      octal_append(out, static_cast<unsigned>(c));
    } else {
      // U+0080..U+009F also land here and become "?": those scalars are control characters, not
      // the signs WinAnsi prints at the same codes.
      bool found = false;
      for (const auto& extra : kWinAnsiExtras) {
        if (c >= 0 && static_cast<char32_t>(c) == extra.scalar) {
          octal_append(out, extra.code);
          found = true;
          break;
        }
      }
      if (!found) out.push_back('?');
    }
  }
}

// BT resets the text position, so x and y count from the page's lower left corner and not from the
// text before. No gray is set: text relies on the fill being black.
void pdf_text(PdfContent& out, PdfFont font, float size, float x, float y, std::string_view text) {
  out.append("BT /");
  out.append(font_name(font));
  out.push_back(' ');
  number_append(out, size, 1);
  out.append(" Tf ");
  fixed2(out, x);
  out.push_back(' ');
  fixed2(out, y);
  out.append(" Td (");
  escape_pdf_string(text, out);
  out.append(") Tj ET\n");
}

void pdf_filled_rect(PdfContent& out, float gray, float x, float y, float w, float h) {
  fixed2(out, gray);
  out.append(" g ");
  fixed2(out, x);
  out.push_back(' ');
  fixed2(out, y);
  out.push_back(' ');
  fixed2(out, w);
  out.push_back(' ');
  fixed2(out, h);
  // Puts the fill back to black; otherwise text after a gray bar would be printed in that gray.
  out.append(" re f 0 g\n");
}

void pdf_stroked_rect(PdfContent& out, float line_width, float x, float y, float w, float h) {
  fixed2(out, line_width);
  out.append(" w ");
  fixed2(out, x);
  out.push_back(' ');
  fixed2(out, y);
  out.push_back(' ');
  fixed2(out, w);
  out.push_back(' ');
  fixed2(out, h);
  out.append(" re S\n");
}

void pdf_hline(PdfContent& out, float line_width, float x1, float x2, float y) {
  fixed2(out, line_width);
  out.append(" w ");
  fixed2(out, x1);
  out.push_back(' ');
  fixed2(out, y);
  out.append(" m ");
  fixed2(out, x2);
  out.push_back(' ');
  fixed2(out, y);
  out.append(" l S\n");
}

float wrap_text(PdfContent& out, bool bold, float size, float x, float y, float max_width, std::string_view text) {
  // Estimated average width of a character as a share of the font size, not measured from the
  // font. At size 10 three regular characters count 15.6 points and three bold ones 16.8.
  const float factor = bold ? 0.56f : 0.52f;
  const PdfFont font = bold ? PdfFont::Bold : PdfFont::Regular;
  // Words are joined by one space, whatever white space stood between them.
  PdfContent line;
  std::size_t line_chars = 0;
  // Prints the collected line and moves y down. With nothing collected it does neither, so blank
  // text returns the y it was given.
  auto flush = [&] {
    if (line.empty()) return;
    pdf_text(out, font, size, x, y, line.view());
    y = y - 1.35f * size;
    line.clear();
    line_chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    // Skip the white space before the next word.
    std::size_t start = i;
    while (start < text.size()) {
      std::size_t next = start;
      if (!white_space(next_scalar(text, next))) break;
      start = next;
    }
    if (start >= text.size()) break;
    std::size_t end = start;
    std::size_t word_chars = 0;
    while (end < text.size()) {
      std::size_t next = end;
      if (white_space(next_scalar(text, next))) break;
      end = next;
      // Counts scalars, not bytes, so an accented letter weighs the same as a plain one.
      ++word_chars;
    }
    i = end;
    const std::string_view word = text.substr(start, end - start);
    // The first word of a line is taken without a width check, which is how a word that is too
    // wide ends up alone instead of looping or being split.
    if (line.empty()) {
      line.append(word);
      line_chars = word_chars;
      continue;
    }
    // The 1 is the space that would join the word to the line.
    const std::size_t candidate = line_chars + 1 + word_chars;
    const float estimate = factor * static_cast<float>(candidate) * size;
    // An estimate equal to the width still fits. At size 10 and width 15, "a b" gives 0.52 × 3 ×
    // 10 = 15.6 and breaks before "b".
    if (estimate > max_width) {
      flush();
      line.append(word);
      line_chars = word_chars;
    } else {
      line.push_back(' ');
      line.append(word);
      line_chars = candidate;
    }
  }
  flush();
  return y;
}

core::SecretBytes write_pdf(const PdfContent& content, std::string_view title) {
  core::SecretBytes file;
  // The parts around the content take less than 1024 bytes with a short title, so the file is
  // built in one allocation. A longer title only makes it grow.
  file.reserve(content.size() + 1024);
  // The four bytes above 0x7F in a comment line are the customary sign that the file is binary.
  // The header is 15 bytes long, so object 1 starts at 15.
  bytes_append(file, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  std::array<std::size_t, 8> offsets{};
  // Each body goes straight into the file, so no copy of the content stream is left to wipe.
  auto object = [&](std::size_t k, auto&& body) {
    // Taken before the object's number is written, since a cross-reference entry points at that
    // number. Each k from 1 to 8 must be written once: a skipped one would leave its offset at 0.
    offsets[k - 1] = file.size();
    decimal_append(file, k);
    bytes_append(file, " 0 obj\n");
    body();
    bytes_append(file, "\nendobj\n");
  };
  object(1, [&] { bytes_append(file, "<< /Type /Catalog /Pages 2 0 R >>"); });
  object(2, [&] { bytes_append(file, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"); });
  object(3, [&] {
    bytes_append(file, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
                       "/F2 5 0 R /F3 6 0 R >> >> /Contents 7 0 R >>");
  });
  constexpr std::array<std::string_view, 3> kFonts{"Helvetica", "Helvetica-Bold", "Courier"};
  for (std::size_t f = 0; f < kFonts.size(); ++f) {
    // Objects 4, 5 and 6 follow the order of the font list, and the page object refers to them by
    // these numbers as F1, F2 and F3.
    object(4 + f, [&] {
      bytes_append(file, "<< /Type /Font /Subtype /Type1 /BaseFont /");
      bytes_append(file, kFonts[f]);
      bytes_append(file, " /Encoding /WinAnsiEncoding >>");
    });
  }
  object(7, [&] {
    bytes_append(file, "<< /Length ");
    // Counts the content alone; the line feed added before "endstream" is not part of the length.
    decimal_append(file, content.size());
    bytes_append(file, " >>\nstream\n");
    bytes_append(file, content.view());
    bytes_append(file, "\nendstream");
  });
  object(8, [&] {
    PdfContent escaped;
    escape_pdf_string(title, escaped);
    bytes_append(file, "<< /Title (");
    bytes_append(file, escaped.view());
    bytes_append(file, ") /Producer (Quorel Vedu) /Creator (Quorel Vedu) >>");
  });
  const std::size_t xref = file.size();
  // Nine entries: the eight objects and entry 0, the head of the free list, which the format
  // requires.
  bytes_append(file, "xref\n0 9\n0000000000 65535 f \n");
  for (const std::size_t offset : offsets) {
    char entry[32];
    // An entry has to be 20 bytes exactly, the space before the line feed included, because
    // readers find entry k by multiplication.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    bytes_append(file, std::string_view(entry, 20));
  }
  bytes_append(file, "trailer\n<< /Size 9 /Root 1 0 R /Info 8 0 R >>\nstartxref\n");
  // The position noted before the table was written; readers start from it at the end of the file.
  decimal_append(file, xref);
  bytes_append(file, "\n%%EOF\n");
  return file;
}

}  // namespace quorel::shell
