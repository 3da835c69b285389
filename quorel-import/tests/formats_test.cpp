// Real exports of five password managers, a CSV of another manager through the generic mapping,
// and malformed files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorel/import/csv_formats.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/generic_csv.hpp"
#include "support.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using test::run;
using test::str;
using test::texts;
using Warn = ImportWarning;
using C = ImportWarningCode;
using Warnings = std::vector<ImportWarning>;
using Strings = std::vector<std::string>;

constexpr std::string_view kChrome =
    "\xEF\xBB\xBF"
    "name,url,username,password,note\r\n"
    "accounts.example.com,https://accounts.example.com/signin,anna@example.com,s3cret-1,\r\n"
    "Bank,https://bank.example/login,anna,\" pass with spaces \",\"two\r\nlines\"\r\n"
    ",https://nameless.example/,bob,pw2,\r\n";

TEST(NamedCsv, ChromeWithByteOrderMarkAndCrlf) {
  EXPECT_EQ(detect_import_format(bytes_of(kChrome)), ImportFormat::Chrome);
  const ImportOutcome out = run(kChrome, ImportFormat::Chrome);
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_TRUE(out.warnings.empty());
  const auto& first = out.entries[0];
  EXPECT_EQ(first.record, 2u);
  EXPECT_EQ(first.item.type, core::ItemKind::Login);
  EXPECT_EQ(str(first.item.title), "accounts.example.com");
  EXPECT_EQ(texts(first.item.urls), Strings{"https://accounts.example.com/signin"});
  EXPECT_EQ(str(first.item.username), "anna@example.com");
  EXPECT_EQ(str(first.item.password), "s3cret-1");
  // These columns carry no times, so creation and modification both take the fallback value of
  // 1000.
  EXPECT_EQ(first.item.created_at, 1000);
  EXPECT_EQ(first.item.modified_at, 1000);
  EXPECT_EQ(str(out.entries[1].item.password), " pass with spaces ");
  // Chrome's column is "note" (the notes alias), and a quoted CRLF stays in it.
  EXPECT_EQ(str(out.entries[1].item.notes), "two\r\nlines");
  EXPECT_EQ(out.entries[2].record, 5u);
  // An empty name is replaced by the host of the URL.
  EXPECT_EQ(str(out.entries[2].item.title), "nameless.example");
  EXPECT_TRUE(out.folders.empty());
}

TEST(NamedCsv, ChromeOlderHeaderWithCapitals) {
  // Header names match despite the capitals and the space in "User Name", and the note column may
  // be absent.
  const std::string text = "Name,URL,User Name,Password\nsite,https://s.example,u,p\n";
  EXPECT_EQ(detect_import_format(bytes_of(text)), ImportFormat::Chrome);
  EXPECT_EQ(run(text, ImportFormat::Chrome).entries.size(), 1u);
}

TEST(NamedCsv, FirefoxWithTimes) {
  const std::string text =
      "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\",\"timeCreated\","
      "\"timeLastUsed\",\"timePasswordChanged\"\n"
      "\"https://www.mozilla.org\",\"anna\",\"pw1\",,\"https://www.mozilla.org\",\"{0b0c}\",\"1600000000123\","
      "\"1700000000999\",\"\"\n"
      "\"https://b.example\",\"bob\",\"pw2\",,\"\",\"{1}\",\"0\",\"x\",\"1650000000000\"\n"
      "\"https://c.example\",\"carl\",\"pw3\",,\"\",\"{2}\",\"999\",\"\",\"-5\"\n";
  EXPECT_EQ(detect_import_format(bytes_of(text)), ImportFormat::Firefox);
  const ImportOutcome out = run(text, ImportFormat::Firefox);
  ASSERT_EQ(out.entries.size(), 3u);
  const auto& a = out.entries[0].item;
  EXPECT_EQ(str(a.title), "www.mozilla.org");
  // Firefox times are milliseconds and are cut to whole seconds: 1600000000123 becomes 1600000000.
  // The password change time is empty in this row, so modified_at follows created_at.
  EXPECT_EQ(a.created_at, 1600000000);
  EXPECT_EQ(a.modified_at, 1600000000);
  EXPECT_EQ(a.last_used_at, 1700000000);
  const auto& b = out.entries[1].item;
  // A creation time of "0" counts as missing and gives the fallback of 1000, while the unreadable
  // "x" leaves last_used_at unset instead of failing the row.
  EXPECT_EQ(b.created_at, 1000);
  EXPECT_EQ(b.modified_at, 1650000000);
  EXPECT_FALSE(b.last_used_at);
  const auto& c = out.entries[2].item;
  // 999 ms is a real time that cuts down to second 0, so it must not be confused with the missing
  // "0" above. The negative change time is ignored, and modified_at is again the creation time.
  EXPECT_EQ(c.created_at, 0);
  EXPECT_EQ(c.modified_at, 0);
}

TEST(NamedCsv, Safari) {
  const std::string text =
      "Title,URL,Username,Password,Notes,OTPAuth\n"
      "example.com (anna),https://example.com/,anna,pw,a note,otpauth://totp/x?secret=JBFHX9CSUMMI2IFV\n";
  EXPECT_EQ(detect_import_format(bytes_of(text)), ImportFormat::Safari);
  const ImportOutcome out = run(text, ImportFormat::Safari);
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(str(out.entries[0].item.title), "example.com (anna)");
  EXPECT_EQ(str(out.entries[0].item.notes), "a note");
  // The OTPAuth value is kept as the whole URI, not reduced to its key.
  EXPECT_EQ(str(out.entries[0].item.totp), "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
}

TEST(NamedCsv, OnePasswordArchivedTagAndFavourite) {
  const std::string text =
      "Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes\n"
      "Mail,https://mail.example,anna,pw,,true,Yes,\"a; b,,c\",n\n"
      "Shop,https://shop.example,bob,pw2,,,,,\n";
  EXPECT_EQ(detect_import_format(bytes_of(text)), ImportFormat::OnePassword);
  const ImportOutcome out = run(text, ImportFormat::OnePassword);
  ASSERT_EQ(out.entries.size(), 2u);
  EXPECT_TRUE(out.entries[0].item.favorite);
  // Tags split at both semicolons and commas, are trimmed, and lose blanks, so "a; b,,c" gives a,
  // b and c. The Archived value "Yes" then adds one more tag at the end; the second row, with that
  // cell empty, gets none.
  EXPECT_EQ(texts(out.entries[0].item.tags), (Strings{"a", "b", "c", "Archiviato"}));
  EXPECT_FALSE(out.entries[1].item.favorite);
  EXPECT_TRUE(out.entries[1].item.tags.empty());
  // Its header holds Safari's signature too, but 1Password's comes first.
  const auto as_safari = import_file(bytes_of(text), ImportFormat::Safari, test::options_at(1));
  ASSERT_FALSE(as_safari);
  EXPECT_EQ(as_safari.error().kind, ImportErrorKind::UnknownFormat);
}

TEST(NamedCsv, BitwardenTypesUrlsFieldsAndFolders) {
  const std::string text =
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
      "Social,1,login,Forum,,\"Colour: blue \nRemark\n Label :x\n\n\",0,\"a, ,b\",anna,pw,JBSWY3DP\n"
      ",,note,Secret note,the text,,0,,,,\n"
      " Social ,,note,Note with user,,,0,,bob,,\n"
      "Cards,,card,Visa,,,0,,,,\n"
      ",,Login,Capital,,,0,,u,p,\n"
      ",,,Untyped,,,0,https://u.example,u2,p2,\n";
  EXPECT_EQ(detect_import_format(bytes_of(text)), ImportFormat::BitwardenCsv);
  const ImportOutcome out = run(text, ImportFormat::BitwardenCsv);
  ASSERT_EQ(out.entries.size(), 4u);
  const auto& forum = out.entries[0];
  EXPECT_TRUE(forum.item.favorite);
  // The login_uri cell is itself a comma-separated list, and its blank middle element is dropped.
  EXPECT_EQ(texts(forum.item.urls), (Strings{"a", "b"}));
  EXPECT_EQ(str(forum.item.totp), "JBSWY3DP");
  ASSERT_EQ(forum.item.fields.size(), 3u);
  EXPECT_EQ(str(forum.item.fields[0].label), "Colour");
  // A line of the fields cell divides at a colon followed by a space, and the value keeps its
  // trailing space. A line without that pair becomes a label with an empty value, which is why "
  // Label :x" is trimmed but stays in one piece. Blank lines give no field.
  EXPECT_EQ(str(forum.item.fields[0].value), "blue ");
  EXPECT_EQ(str(forum.item.fields[1].label), "Remark");
  EXPECT_EQ(str(forum.item.fields[1].value), "");
  EXPECT_EQ(str(forum.item.fields[2].label), "Label :x");
  for (const auto& f : forum.item.fields) EXPECT_EQ(f.kind, core::FieldKind::Hidden);
  EXPECT_EQ(forum.folder, 0u);
  EXPECT_EQ(out.entries[1].item.type, core::ItemKind::Note);
  EXPECT_EQ(out.entries[1].record, 7u);
  EXPECT_EQ(out.entries[2].item.type, core::ItemKind::Login);  // a note with a username
  // " Social " is trimmed before lookup, so it shares index 0 with the first row instead of making
  // a second folder.
  EXPECT_EQ(out.entries[2].folder, 0u);
  EXPECT_EQ(str(out.entries[3].item.title), "Untyped");
  // The "Cards" folder is absent because the only row naming it was not imported.
  EXPECT_EQ(texts(out.folders), Strings{"Social"});
  // The type is matched with its case, so "Login" is as unsupported as "card". An empty type, as
  // in the last row, is still accepted.
  EXPECT_EQ(out.warnings, (Warnings{Warn{9, C::Unsupported}, Warn{10, C::Unsupported}}));
}

TEST(NamedCsv, MalformedRowsBecomeWarningsWithTheirLines) {
  const std::string text =
      "name,url,username,password\n"
      "ok1,https://a.example,u1,p1\n"
      "bad,\"https://b.example\"x,u2,p2\n"
      "multi,https://c.example,u3,\"line one\nline two\"\n"
      "\"broken\nacross\"lines,x,y,z\n"
      ",,,\n"
      "   \n"
      "ok2,https://d.example,u4,p4\n"
      "unterminated,\"https://e.example,u5,p5\n"
      "never,seen,u6,p6\n";
  const ImportOutcome out = run(text, ImportFormat::Chrome);
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[0].record, 2u);
  EXPECT_EQ(out.entries[1].record, 4u);
  EXPECT_EQ(out.entries[2].record, 10u);
  EXPECT_EQ(out.warnings, (Warnings{Warn{3, C::Malformed}, Warn{6, C::Malformed}, Warn{11, C::Malformed}}));
  const ImportCounts counts = import_counts_tally(out);
  EXPECT_EQ(counts.logins, 3u);
  // Skipped matches the three warnings; blank rows are not counted.
  EXPECT_EQ(counts.skipped, 3u);
}

TEST(NamedCsv, HeaderMustBeTheRequestedFormat) {
  // This header has url, username and password but no name column, so it must not pass as Chrome.
  // An unreadable first record, an empty file and a semicolon file are refused with the same error
  // kind.
  const std::string firefox = "url,username,password,httpRealm,formActionOrigin\nhttps://a,u,p,,\n";
  for (const std::string& text : {firefox, std::string("\"unterminated\nx"), std::string(""),
                                  std::string("name;url;username;password\na;b;c;d\n")}) {
    const auto r = import_file(bytes_of(text), ImportFormat::Chrome, test::options_at(1));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ImportErrorKind::UnknownFormat) << text;
  }
  // A valid header with no rows is a successful, empty import, unlike the empty file above.
  const ImportOutcome header_only = run("name,url,username,password\n", ImportFormat::Chrome);
  EXPECT_TRUE(header_only.entries.empty());
  EXPECT_TRUE(header_only.warnings.empty());
}

TEST(NamedCsv, HeaderClassification) {
  // The names are passed already in lower case and without separators, for example "loginuri" for
  // login_uri; this test covers only the choice of format, not that clean-up.
  auto classify = [](std::initializer_list<const char*> names) {
    core::TextList h;
    for (const char* n : names) h.emplace_back(n);
    return classify_csv_header(h);
  };
  EXPECT_EQ(classify({"title", "url", "username", "password", "notes", "favorite"}), ImportFormat::OnePassword);
  EXPECT_EQ(classify({"title", "url", "username", "password", "notes"}), ImportFormat::Safari);
  // Title, url, username and password alone are too common to name a manager: it takes notes for
  // Safari or favorite for 1Password.
  EXPECT_EQ(classify({"title", "url", "username", "password"}), std::nullopt);
  EXPECT_EQ(classify({"name", "url", "username", "password", "httprealm", "formactionorigin"}), ImportFormat::Firefox);
  // The columns that would also make a Chrome header are all present, so this checks that the
  // Bitwarden signature is tried first.
  EXPECT_EQ(classify({"type", "name", "loginuri", "loginusername", "loginpassword", "url", "username", "password"}),
            ImportFormat::BitwardenCsv);
  EXPECT_EQ(classify({}), std::nullopt);
}

TEST(NamedCsv, TitleColumnWinsOverName) {
  // The name column stands first, so the result shows a preference for title and not for the
  // leftmost column. The favorite column is there to make the header pass as 1Password.
  const std::string text = "name,title,url,username,password,favorite\nN,T,https://x,u,p,\n";
  const ImportOutcome out = run(text, ImportFormat::OnePassword);
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(str(out.entries[0].item.title), "T");
}

// Another manager's export, with Italian column names and semicolons.
constexpr std::string_view kOther =
    "Titolo;Sito;Nome utente;Password;Note;Cartella;Preferito\n"
    "Posta;https://posta.example;anna;pw1;;Lavoro;s\xC3\xAC\n"
    "Appunto;;;;solo testo;Lavoro;\n"
    "\"rotto\"x;;;;;;\n"
    ";;;;;;\n"
    "Banca;https://banca.example;bob;pw2;;;no\n";

TEST(GenericCsv, PreviewSuggestsTheMappingAndTheImportFollowsIt) {
  EXPECT_EQ(detect_import_format(bytes_of(kOther)), std::nullopt);
  const auto preview = preview_csv(bytes_of(kOther));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->delimiter, ';');
  // The count is of columns, and the cells come from the first record, here the header.
  EXPECT_EQ(preview->count, 7u);
  EXPECT_EQ(str(preview->cells[2]), "Nome utente");
  ColumnMapping expected;
  expected.delimiter = U';';
  expected.has_header = true;
  expected.title = 0;
  expected.url = 1;
  expected.username = 2;
  expected.password = 3;
  expected.notes = 4;
  expected.folder = 5;
  expected.favorite = 6;
  EXPECT_EQ(preview->suggested, expected);

  ImportEngineOptions options = test::options_at(1000);
  // The suggestion is passed on unchanged, so the rows below also prove that preview and import
  // agree on delimiter, header and column numbers.
  options.mapping = preview->suggested;
  const ImportOutcome out = run(kOther, ImportFormat::Generic, options);
  ASSERT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.entries[0].item.type, core::ItemKind::Login);
  EXPECT_TRUE(out.entries[0].item.favorite);
  EXPECT_EQ(out.entries[0].folder, 0u);
  // This row has no site, username or password, only a title and notes, and so becomes a note.
  // There is no type column to say so.
  EXPECT_EQ(out.entries[1].item.type, core::ItemKind::Note);
  EXPECT_EQ(str(out.entries[1].item.notes), "solo testo");
  EXPECT_EQ(out.entries[2].record, 6u);
  EXPECT_FALSE(out.entries[2].item.favorite);
  EXPECT_EQ(texts(out.folders), Strings{"Lavoro"});
  EXPECT_EQ(out.warnings, (Warnings{Warn{4, C::Malformed}}));
  EXPECT_EQ(out.format, ImportFormat::Generic);
}

TEST(GenericCsv, PreviewOfDataOrOneKnownColumnSuggestsNothing) {
  // One recognised name is not enough to call a line a header, since "Password" could be data. The
  // delimiter is still suggested.
  for (const char* text : {"alfa,beta\n", "Password,Foo\n"}) {
    const auto p = preview_csv(bytes_of(text));
    ASSERT_TRUE(p) << text;
    EXPECT_FALSE(p->suggested.has_header) << text;
    EXPECT_EQ(p->suggested.password, std::nullopt) << text;
    EXPECT_EQ(p->suggested.delimiter, U',');
  }
  // None of these has a readable first record, so there is nothing to preview and the error says
  // so.
  for (const char* text : {"", "\n\n", "\"open\nnever closed"}) {
    const auto p = preview_csv(bytes_of(text));
    ASSERT_FALSE(p);
    EXPECT_EQ(import_error_format(p.error()), "file non valido: prima riga del CSV");
  }
  // Bad encoding has its own error kind and is not reported as a bad first line.
  EXPECT_EQ(preview_csv(bytes_of("\xFF")).error().kind, ImportErrorKind::NotUtf8);
}

TEST(GenericCsv, MappingChecksInOrder) {
  // Runs one mapping against a two-column file and returns the error text, or "ok", so that each
  // case below shows which check answered first.
  auto check = [](auto setup) {
    ColumnMapping m;
    setup(m);
    ImportEngineOptions options = test::options_at(1);
    options.mapping = m;
    const auto r = import_file(bytes_of("a,b\n"), ImportFormat::Generic, options);
    return r ? std::string("ok") : import_error_format(r.error());
  };
  const std::string prefix = "mappatura delle colonne non valida: ";
  EXPECT_EQ(check([](ColumnMapping& m) {
              m.delimiter = U'|';
              m.password = 0;
            }),
            "ok");
  // A favourite column alone does not count as a choice, whereas the password column alone was
  // enough above.
  EXPECT_EQ(check([](ColumnMapping& m) { m.favorite = 0; }), prefix + "nessuna colonna scelta");
  // No column is chosen here either, so the separator is checked before the columns are.
  EXPECT_EQ(check([](ColumnMapping& m) { m.delimiter = U'.'; }), prefix + "separatore non ammesso");
  EXPECT_EQ(check([](ColumnMapping& m) {
              m.title = 0;
              m.notes = 0;
            }),
            prefix + "colonna usata due volte");
  // Columns 0 and 0 collide and 600 is out of range; the range is reported, so it is checked
  // before duplicates.
  EXPECT_EQ(check([](ColumnMapping& m) {
              m.title = 0;
              m.notes = 0;
              m.url = 600;
            }),
            prefix + "colonna inesistente");
  // Column 511 passes although the file has two columns: the bound is fixed and does not depend on
  // the file's width.
  EXPECT_EQ(check([](ColumnMapping& m) { m.url = 511; }), "ok");

  const auto none = import_file(bytes_of(""), ImportFormat::Generic, test::options_at(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(import_error_format(none.error()), prefix + "manca la mappatura");
}

TEST(GenericCsv, HeaderSkipAndMalformedFirstLine) {
  ColumnMapping m;
  m.title = 0;
  m.username = 1;
  m.has_header = true;
  ImportEngineOptions options = test::options_at(1);
  options.mapping = m;
  // The malformed line is a warning; the next good record is taken as the header.
  const ImportOutcome out = run("\"bad\"x,y\nheader,row\ntitle,user\n", ImportFormat::Generic, options);
  ASSERT_EQ(out.entries.size(), 1u);
  EXPECT_EQ(out.entries[0].record, 3u);
  EXPECT_EQ(out.warnings, (Warnings{Warn{1, C::Malformed}}));

  EXPECT_TRUE(run("Title,User\n", ImportFormat::Generic, options).entries.empty());
  // The same single line now counts as data, so only the flag, and not the wording of the line,
  // decides whether it is skipped.
  options.mapping->has_header = false;
  EXPECT_EQ(run("Title,User\n", ImportFormat::Generic, options).entries.size(), 1u);
}

}  // namespace
}  // namespace quorel::import
