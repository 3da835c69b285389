/*
 * Tests how the bytes of a file are matched to a format and how import_file hands them on. The
 * detection tests compare the guessed format, or nullopt, for small texts and for the exact size
 * limits. The import tests check the refusals that come before a reader runs, then put fake_reader
 * into the options to see what text a reader is given and how its result or error comes back. The
 * messages shown to the user are compared word for word.
 */
#include "quorel/import/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using F = ImportFormat;

constexpr std::string_view kChromeHeader = "name,url,username,password\n";

TEST(DetectImportFormat, Table) {
  // Each row pairs a file's text with the format expected for it. A byte order mark does not count
  // as white space, so a second one in front of JSON prevents detection, though a header cell
  // tolerates it. JSON must be complete and free of repeated members: a doubled "format" or text
  // after the closing brace gives nullopt.
  const struct {
    std::string text;
    std::optional<ImportFormat> format;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t\r\n", std::nullopt},
      {std::string(kChromeHeader), F::Chrome},
      {"\xEF\xBB\xBF" + std::string(kChromeHeader), F::Chrome},
      // One mark is removed from the text; a second is a header cell's, which normalisation drops.
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kChromeHeader), F::Chrome},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"format\":\"quorel-export\"}", std::nullopt},
      {"name;url;username;password\n", std::nullopt},
      {"\"name,url,username,password\n", std::nullopt},
      {"[{\"name\":1}]", std::nullopt},
      {"[\"name\",\"url\",\"username\",\"password\"]", std::nullopt},
      {"\xEF\xBB\xBF \n\t{\"format\":\"quorel-export\"}", F::QuorelJson},
      {"\xE3\x80\x80{\"format\":\"quorel-export\"}", F::QuorelJson},  // Unicode white space before it
      {"{\"format\":\"quorel-export\",\"items\":[]} \r\n", F::QuorelJson},
      {"{\"format\":\"Quorel-export\"}", std::nullopt},
      {"{\"format\":\"other\",\"items\":[1,{\"a\":[]}]}", F::BitwardenJson},
      {"{\"format\":7}", std::nullopt},
      {"{\"format\":\"quorel-export\",\"format\":\"quorel-export\"}", std::nullopt},
      {"{\"encrypted\":false}", F::BitwardenJson},
      {"{\"passwordProtected\":true,\"junk\":{\"deep\":[[[]]]}}", F::BitwardenJson},
      {"{\"encrypted\":null}", std::nullopt},
      {"{\"items\":null}", std::nullopt},
      {"{\"encrypted\":\"yes\",\"items\":[]}", std::nullopt},
      {"{\"items\":[],\"items\":[]}", std::nullopt},
      {"{}", std::nullopt},
      {"{\"items\":[]}x", std::nullopt},
      {"{\"items\":[]}\f", std::nullopt},
      {"{\"items\":[}", std::nullopt},
      {"<?xml version=\"1.0\"?>\n<KeePassFile><Meta/></KeePassFile>", F::KeepassXml},
      {"<?xml version=\"1.0\"?><root/>", std::nullopt},
      {"<" + std::string(kChromeHeader), std::nullopt},  // never tried as CSV
      {"\xFF" + std::string(kChromeHeader), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_import_format(bytes_of(c.text)), c.format) << c.text;
}

TEST(DetectImportFormat, KeepassMarkerMustLieWithinTheFirst64KiB) {
  // Builds a '<', then at - 1 fillers, so the marker begins at offset at. The leading '<' makes
  // the text a candidate for XML.
  auto with_marker_at = [](std::size_t at) {
    std::string text = "<" + std::string(at - 1, 'x');
    text += "<KeePassFile>";
    return text;
  };
  EXPECT_EQ(detect_import_format(bytes_of(with_marker_at(100))), F::KeepassXml);
  // The twelve bytes "<KeePassFile" end at 65524 + 12 = 65536, and the closing '>' already lies
  // beyond. One byte later the marker no longer fits.
  EXPECT_EQ(detect_import_format(bytes_of(with_marker_at(65524))), F::KeepassXml);  // ends at byte 65,536
  EXPECT_EQ(detect_import_format(bytes_of(with_marker_at(65525))), std::nullopt);
  EXPECT_EQ(detect_import_format(bytes_of(with_marker_at(65530))), std::nullopt);
  // Counted from the trimmed text.
  EXPECT_EQ(detect_import_format(bytes_of("   \n" + with_marker_at(65524))), F::KeepassXml);
}

TEST(DetectImportFormat, SizeLimitIsFiftyMebibytes) {
  // The replacement covers as many bytes as it inserts, so the text stays at exactly
  // kMaxImportBytes, which is still accepted. One more space tips it over, and detection then
  // gives nullopt where import_file gives an error.
  std::string text(kMaxImportBytes, ' ');
  text.replace(0, kChromeHeader.size(), kChromeHeader);
  EXPECT_EQ(detect_import_format(bytes_of(text)), F::Chrome);
  text.push_back(' ');
  EXPECT_EQ(detect_import_format(bytes_of(text)), std::nullopt);
  const auto r = import_file(bytes_of(text), F::Chrome, test::options_at(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(import_error_format(r.error()), "il file \xC3\xA8 troppo grande (massimo 50 MiB)");
}

TEST(ImportFile, RefusesTextThatIsNotUtf8) {
  // In turn: a lead byte without its continuation, an encoded surrogate (U+D800), a value above
  // U+10FFFF, and an overlong form of '/'.
  for (const char* text : {"name,url\n\xC3\x28", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
    const auto r = import_file(bytes_of(text), F::Chrome, test::options_at(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImportErrorKind::NotUtf8);
  }
}

// Stands in for a real reader. It puts the whole text it was given into the title, so a test can
// see what import_file changed beforehand, and fails on text starting with "fail" to show that a
// reader's error is passed on.
ImportResult<void> fake_reader(std::string_view text, ImportSink& sink) {
  if (text.starts_with("fail")) return std::unexpected(ImportError::of(ImportErrorKind::Encrypted));
  core::Item item;
  item.title.assign(text);
  item.password.emplace("pw");
  return sink.entry_build(1, std::move(item), sink.folder_resolve("F"));
}

TEST(ImportFile, StructuredFormatsRunThroughTheReadersHandedIn) {
  ImportEngineOptions options = test::options_at(1);
  options.readers = ImportReaders{nullptr, nullptr, nullptr};
  // A structured format whose reader is null is reported as an unknown format instead of being
  // called.
  for (F f : {F::BitwardenJson, F::KeepassXml, F::QuorelJson}) {
    const auto missing = import_file(bytes_of("{}"), f, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ImportErrorKind::UnknownFormat);
  }
  options.readers.keepass_xml = &fake_reader;
  const auto ok = import_file(bytes_of("\xEF\xBB\xBF<x>"), F::KeepassXml, options);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->entries.size(), 1u);
  EXPECT_EQ(test::str(ok->entries[0].item.title), "<x>");  // the mark removed, nothing trimmed
  EXPECT_EQ(ok->format, F::KeepassXml);
  EXPECT_EQ(ok->folders.size(), 1u);
  const auto failed = import_file(bytes_of("fail"), F::KeepassXml, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(import_error_format(failed.error()), "il file \xC3\xA8 cifrato: esportalo di nuovo senza cifratura");
}

TEST(ImportError, Messages) {
  EXPECT_EQ(import_error_format(ImportError::invalid("x")), "file non valido: x");
  EXPECT_EQ(import_error_format(ImportError::of(ImportErrorKind::UnknownFormat)), "formato del file non riconosciuto");
  EXPECT_EQ(import_error_format(ImportError::of(ImportErrorKind::NotUtf8)),
            "il file non \xC3\xA8 in UTF-8: esportalo di nuovo scegliendo la codifica UTF-8");
  EXPECT_EQ(import_error_format(ImportError::of(ImportErrorKind::Export)), "esportazione non riuscita");
  EXPECT_EQ(import_warning_code_name(ImportWarningCode::TooLarge), "too_large");
  // 8 is the last number with a format, so 9 gives nullopt.
  EXPECT_EQ(import_format_from_number(8), F::Generic);
  EXPECT_EQ(import_format_from_number(9), std::nullopt);
}

}  // namespace
}  // namespace quorel::import
