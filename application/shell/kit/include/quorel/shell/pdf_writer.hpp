#pragma once
// A minimal writer of one-page PDF 1.4 files with the three standard fonts F1 Helvetica,
// F2 Helvetica-Bold and F3 Courier in WinAnsi encoding: no embedded fonts, no compression.
// Positions, sizes and width estimates are single-precision numbers, printed from their exact
// value: positions, sizes, line widths and gray levels with two decimals, font sizes with one.
// The content stream may hold a secret, so it lives in wiping storage.

#include <string_view>

#include "quorel/core/secret.hpp"

namespace quorel::shell {

enum class PdfFont : unsigned char { Regular, Bold, Mono };  // F1, F2, F3

// The content stream of the page.
using PdfContent = core::SecretString;

// Appends the text in WinAnsi as the inside of a PDF literal string: "(", ")" and "\" behind a
// backslash, printable ASCII as it is, U+00A0..U+00FF and the nine printed characters of
// 0x80..0x9F as three octal digits, everything else (controls, tab and line feed included, and any
// invalid UTF-8 sequence) as "?". The output is plain ASCII.
void escape_pdf_string(std::string_view text, PdfContent& out);

// "BT /FONT SIZE Tf X Y Td (TEXT) Tj ET\n"
void pdf_text(PdfContent& out, PdfFont font, float size, float x, float y, std::string_view text);
// "GRAY g X Y W H re f 0 g\n"
void pdf_filled_rect(PdfContent& out, float gray, float x, float y, float w, float h);
// "LINEWIDTH w X Y W H re S\n"
void pdf_stroked_rect(PdfContent& out, float line_width, float x, float y, float w, float h);
// "LINEWIDTH w X1 Y m X2 Y l S\n"
void pdf_hline(PdfContent& out, float line_width, float x1, float x2, float y);

// Greedy word wrapping at Unicode white space, one text line in F1 (or F2 when bold) per line,
// each 1.35 × size below the last; a word wider than the width alone stands on its own line.
// Answers the y at which a following line would start.
float wrap_text(PdfContent& out, bool bold, float size, float x, float y, float max_width, std::string_view text);

// The whole file: the eight objects (catalog, pages, the A4 page, three fonts, the content
// stream, the document information with the title), the cross-reference table and the trailer.
// The bytes are the caller's to wipe.
core::SecretBytes write_pdf(const PdfContent& content, std::string_view title);

}  // namespace quorel::shell
