// The kit's page: a valid PDF whose QR code reads back as the printed Secret Key (checked with
// qpdf, rendered by pdftoppm and read by zbarimg), the layout's moving parts, and the save path.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/emergency_kit.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "A1-7K2QM-9XCVB-4HJNP-RT3WY-8DF6G-ZQ";

std::string text_of(const core::SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string kit(std::string_view name, bool hardware_key) {
  auto pdf = build_emergency_kit(name, kKey, "05/03/2026", hardware_key);
  EXPECT_TRUE(pdf.has_value());
  return pdf ? text_of(*pdf) : std::string();
}

// The standard output of a command, and its exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

// The y of the text operation that shows `text`.
std::string text_y(const std::string& file, std::string_view text) {
  std::smatch m;
  const std::regex op("([0-9.]+) Td \\(" + std::string(text) + "\\) Tj");
  if (!std::regex_search(file, m, op)) return "";
  return m[1];
}

TEST(EmergencyKit, IsAValidPdfWhoseQrCodeReadsBackAsTheSecretKey) {
  service::testing::TempFolder tmp;
  const fs::path pdf = tmp / "kit.pdf";
  {
    std::ofstream out(pdf, std::ios::binary);
    out << kit("Banca", true);
  }
  int status = 0;
  const std::string checked = run("qpdf --check '" + pdf.string() + "' 2>&1", status);
  EXPECT_EQ(status, 0) << "qpdf is missing or refused the file (scripts/deps.sh installs qpdf)\n" << checked;
  EXPECT_NE(checked.find("No syntax or stream encoding errors found"), std::string::npos) << checked;

  run("pdftoppm -r 150 -png -singlefile '" + pdf.string() + "' '" + (tmp / "page").string() + "' 2>&1", status);
  ASSERT_EQ(status, 0) << "pdftoppm is missing (scripts/deps.sh installs poppler-utils)";
  std::string read = run("zbarimg --raw -q '" + (tmp / "page.png").string() + "' 2>/dev/null", status);
  ASSERT_EQ(status, 0) << "zbarimg found no code (scripts/deps.sh installs zbar-tools)";
  while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
  EXPECT_TRUE(read == kKey) << "the QR code holds another text";
}

TEST(EmergencyKit, TheHardwareKeyWarningPushesTheInstructionsDown) {
  // A 35-character key at level M is a version 2 code: 25 modules, a side S of 100 points.
  const std::string plain = kit("Banca", false);
  const std::string warned = kit("Banca", true);
  EXPECT_EQ(text_y(plain, "Cosa fare con questo foglio"), "406.00");
  EXPECT_EQ(plain.find("chiave hardware"), std::string::npos);
  // Two bold lines of 11 points (2 × 14.85) and 16 points more.
  EXPECT_EQ(text_y(warned, "Cosa fare con questo foglio"), "360.30");
  EXPECT_NE(warned.find("BT /F2 11.0 Tf 56.00 406.00 Td (Questa cassaforte richiede anche una chiave hardware"),
            std::string::npos);
  // The footer stays where it is.
  EXPECT_NE(warned.find("0.40 w 56.00 74.00 m 539.00 74.00 l S\n"), std::string::npos);
  EXPECT_NE(warned.find("BT /F1 8.5 Tf 56.00 60.00 Td ("), std::string::npos);
}

TEST(EmergencyKit, PrintsTheNameEscapedAndTheKeyInCourier) {
  const std::string file = kit("Conto (casa) \\ \u0416", false);
  EXPECT_NE(file.find("BT /F1 12.0 Tf 136.00 724.00 Td (Conto \\(casa\\) \\\\ ?) Tj ET\n"), std::string::npos);
  EXPECT_NE(file.find("BT /F3 13.0 Tf 70.00 632.00 Td (" + std::string(kKey) + ") Tj ET\n"), std::string::npos);
  EXPECT_NE(file.find("BT /F1 12.0 Tf 136.00 706.00 Td (05/03/2026) Tj ET\n"), std::string::npos);
  EXPECT_NE(file.find("1.20 w 56.00 546.00 483.00 140.00 re S\n"), std::string::npos);
  EXPECT_NE(file.find("/Title (Quorel Vedu - Kit di emergenza)"), std::string::npos);
  // The QR code's top-left finder module sits at the box's inner corner.
  EXPECT_NE(file.find("0.00 g 419.00 662.00 4.00 4.00 re f 0 g\n"), std::string::npos);
}

TEST(EmergencyKit, SuggestsANameAndForcesThePdfExtension) {
  EXPECT_EQ(emergency_kit_file_name("Banca"), "Quorel-Kit-di-emergenza-Banca.pdf");
  EXPECT_EQ(emergency_kit_file_name(" ..:: "), "Quorel-Kit-di-emergenza-__.pdf");
  EXPECT_EQ(emergency_kit_file_name(" . "), "Quorel-Kit-di-emergenza-cassaforte.pdf");
  struct Case {
    std::string_view chosen;
    std::string_view written;
  };
  const Case cases[] = {
      {"/d/kit", "/d/kit.pdf"},          {"/d/kit.txt", "/d/kit.pdf"}, {"/d/Kit.PDF", "/d/Kit.PDF"},
      {"/d/kit.pdf", "/d/kit.pdf"},      {"/d/kit.", "/d/kit.pdf"},    {"/d/a.b.txt", "/d/a.b.pdf"},
      {"/d/kit.pdfx", "/d/kit.pdf"},     {"/d/.kit", "/d/.kit.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(emergency_kit_path(fs::path(c.chosen)), fs::path(c.written)) << c.chosen;
}

}  // namespace
}  // namespace quorel::shell
