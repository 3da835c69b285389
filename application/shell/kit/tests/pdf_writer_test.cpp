// The PDF writer: the file's exact bytes, the escaping table, the number forms of the page
// operations (printed from the single-precision value) and greedy wrapping at Unicode white space.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorel/shell/pdf_writer.hpp"

namespace quorel::shell {
namespace {

// Copies the bytes out so that string comparison and find can be used on them.
std::string pdf_text_of(const core::SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string escaped(std::string_view text) {
  PdfContent out;
  escape_pdf_string(text, out);
  return std::string(out.view());
}

// The expected offsets can be followed by hand: the header is 15 bytes, so object 1 is at 15; it
// takes 49, so object 2 is at 64. A change in the length of a fixed part shifts the entries after
// it and the final 739.
TEST(PdfWriter, WritesTheWholeFileByteForByte) {
  const PdfContent content("BT /F1 12.0 Tf 56.00 724.00 Td (x) Tj ET\n");
  const std::string expected =
      "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R /F2 5 0 R "
      "/F3 6 0 R >> >> /Contents 7 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n"
      "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>\nendobj\n"
      "6 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\n"
      "7 0 obj\n<< /Length 41 >>\nstream\nBT /F1 12.0 Tf 56.00 724.00 Td (x) Tj ET\n\nendstream\nendobj\n"
      "8 0 obj\n<< /Title (Kit \\(1\\)) /Producer (Quorel Vedu) /Creator (Quorel Vedu) >>\nendobj\n"
      "xref\n0 9\n0000000000 65535 f \n"
      "0000000015 00000 n \n0000000064 00000 n \n0000000121 00000 n \n0000000267 00000 n \n"
      "0000000364 00000 n \n0000000466 00000 n \n0000000561 00000 n \n0000000652 00000 n \n"
      "trailer\n<< /Size 9 /Root 1 0 R /Info 8 0 R >>\nstartxref\n739\n%%EOF\n";
  // The parentheses in the title show that it is escaped like page text.
  EXPECT_EQ(pdf_text_of(write_pdf(content, "Kit (1)")), expected);
}

TEST(PdfWriter, CrossReferencesPointAtTheirObjectsWhateverTheContent) {
  PdfContent content;
  // Each operation is 57 bytes, so the content is 17,100 bytes: object 8 and the table move to
  // five-digit offsets while the objects before them stay put.
  for (int i = 0; i < 300; ++i) pdf_text(content, PdfFont::Mono, 13.0f, 70.0f, 632.0f, "A1-ABCDE (\u00E8)");
  const std::string file = pdf_text_of(write_pdf(content, "Quorel Vedu - Kit di emergenza"));
  const auto xref = file.find("xref\n");
  ASSERT_NE(xref, std::string::npos);
  EXPECT_NE(file.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
  for (int k = 1; k <= 8; ++k) {
    // Skips "xref\n" (5), "0 9\n" (4) and the free entry (20), then 20 for each object before k.
    const std::size_t entry = xref + 5 + 4 + 20 + static_cast<std::size_t>(k - 1) * 20;
    // stoul reads in base 10 by default, so the leading zeros do not turn the number into octal.
    const std::size_t offset = std::stoul(file.substr(entry, 10));
    // The 7 is the length of " 0 obj\n", so the comparison covers the object's whole first line.
    EXPECT_EQ(file.compare(offset, std::to_string(k).size() + 7, std::to_string(k) + " 0 obj\n"), 0) << k;
  }
  EXPECT_NE(file.find("<< /Length " + std::to_string(content.size()) + " >>\nstream\n"), std::string::npos);
}

TEST(PdfWriter, EscapesByTheWinAnsiTable) {
  struct Case {
    std::string_view text;
    std::string_view out;
  };
  // Besides the printable cases, the table covers controls, DEL, scalars outside the encoding and
  // an invalid byte, each giving one "?". The literal with \xFF is split in two because a hex
  // escape would take the "b" as another digit.
  const Case cases[] = {
      {"a(b)c\\d", "a\\(b\\)c\\\\d"},
      {"Quorel\u00AE Vedu \u2014 Kit di emergenza", "Quorel\\256 Vedu \\227 Kit di emergenza"},
      {"\u00E8\u00A0\u00FF", "\\350\\240\\377"},
      {"\u2013\u2014\u2018\u2019\u201C\u201D\u2022\u2026\u20AC", "\\226\\227\\221\\222\\223\\224\\225\\205\\200"},
      {"a\tb\nc\rd", "a?b?c?d"},
      {"\x7F\u0080\u009F", "???"},
      {"\u0416x\U0001F600y", "?x?y"},
      {"a\xFF" "b", "a?b"},
      {" ~", " ~"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.out) << c.out;
}

// Mixes the operations in one buffer to show that they follow each other without separators, each
// ending its own line, and that 1.2 and 0.15 come out with two decimals but font sizes with one.
TEST(PdfWriter, PageOperationsHaveTheirExactForm) {
  PdfContent c;
  pdf_text(c, PdfFont::Bold, 24.0f, 56.0f, 776.0f, "T");
  pdf_filled_rect(c, 0.15f, 0.0f, 830.0f, 595.0f, 12.0f);
  pdf_stroked_rect(c, 1.2f, 56.0f, 546.0f, 483.0f, 140.0f);
  pdf_hline(c, 0.8f, 56.0f, 539.0f, 472.0f);
  pdf_text(c, PdfFont::Mono, 9.5f, 70.0f, 608.0f, "k");
  pdf_text(c, PdfFont::Regular, 8.5f, 56.0f, 60.0f, "f");
  EXPECT_EQ(c.view(),
            "BT /F2 24.0 Tf 56.00 776.00 Td (T) Tj ET\n"
            "0.15 g 0.00 830.00 595.00 12.00 re f 0 g\n"
            "1.20 w 56.00 546.00 483.00 140.00 re S\n"
            "0.80 w 56.00 472.00 m 539.00 472.00 l S\n"
            "BT /F3 9.5 Tf 70.00 608.00 Td (k) Tj ET\n"
            "BT /F1 8.5 Tf 56.00 60.00 Td (f) Tj ET\n");
}

TEST(PdfWriter, WrapsGreedilyByTheEstimatedWidth) {
  {
    PdfContent c;  // "a b" is estimated at 15.6
    // 15.6 is over 15, so there are two lines of 13.5 points, and the answer is 100 − 27 = 73,
    // below the last line.
    EXPECT_FLOAT_EQ(wrap_text(c, false, 10.0f, 56.0f, 100.0f, 15.0f, "a b"), 73.0f);
    EXPECT_EQ(c.view(), "BT /F1 10.0 Tf 56.00 100.00 Td (a) Tj ET\nBT /F1 10.0 Tf 56.00 86.50 Td (b) Tj ET\n");
  }
  {
    PdfContent c;
    EXPECT_FLOAT_EQ(wrap_text(c, false, 10.0f, 56.0f, 100.0f, 20.0f, "a b"), 86.5f);
    EXPECT_EQ(c.view(), "BT /F1 10.0 Tf 56.00 100.00 Td (a b) Tj ET\n");
  }
  {
    PdfContent c;  // bold counts 0.56 a character: 16.8 for three
    // The width of 16 lies between the regular estimate, 15.6, and the bold one, so only the bold
    // factor makes this break.
    wrap_text(c, true, 10.0f, 56.0f, 100.0f, 16.0f, "a b");
    EXPECT_EQ(c.view(), "BT /F2 10.0 Tf 56.00 100.00 Td (a) Tj ET\nBT /F2 10.0 Tf 56.00 86.50 Td (b) Tj ET\n");
  }
  {
    PdfContent c;  // a word wider than the width stands alone; runs of any white space are one break
    // "Chiave" alone counts 31.2 against a width of 10. The em space in front and the white space
    // at the end print nothing and add no line.
    wrap_text(c, false, 10.0f, 0.0f, 50.0f, 10.0f, "  \u2003Chiave\u00A0\u00A0segreta\t\n");
    EXPECT_EQ(c.view(), "BT /F1 10.0 Tf 0.00 50.00 Td (Chiave) Tj ET\nBT /F1 10.0 Tf 0.00 36.50 Td (segreta) Tj ET\n");
  }
  {
    PdfContent c;  // characters, not bytes: "è è" is three
    // Counted in bytes the text would be five long, 26 points, and would break.
    wrap_text(c, false, 10.0f, 0.0f, 50.0f, 15.6f, "\u00E8 \u00E8");
    EXPECT_EQ(c.view(), "BT /F1 10.0 Tf 0.00 50.00 Td (\\350 \\350) Tj ET\n");
  }
  // Blank text leaves y as it was and writes no operation.
  for (std::string_view blank : {"", " \t\u2003 "}) {
    PdfContent c;
    EXPECT_FLOAT_EQ(wrap_text(c, false, 10.0f, 0.0f, 50.0f, 100.0f, blank), 50.0f);
    EXPECT_TRUE(c.empty());
  }
}

TEST(PdfWriter, PrintsPositionsFromTheSinglePrecisionValue) {
  // 386 − 1.35 × 10.5 is 371.825 exactly in decimals, 371.82501… in single precision.
  PdfContent c;
  // Each word counts 3 × 0.52 × 10.5 = 16.38 against a width of 10, so the three stand on lines of
  // their own and y is lowered three times.
  const float y = wrap_text(c, false, 10.5f, 56.0f, 386.0f, 10.0f, "uno due tre");
  EXPECT_NE(c.view().find("56.00 371.83 Td (due)"), std::string_view::npos) << c.view();
  EXPECT_NE(c.view().find("56.00 357.65 Td (tre)"), std::string_view::npos) << c.view();
  // Subtracts step by step as wrap_text does, since exact equality is asked for: one subtraction
  // of three line heights could round differently.
  EXPECT_EQ(y, 386.0f - 1.35f * 10.5f - 1.35f * 10.5f - 1.35f * 10.5f);
}

}  // namespace
}  // namespace quorel::shell
