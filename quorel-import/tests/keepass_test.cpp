/*
 * Feeds KeePass XML text to the importer and checks the folders, entries and warnings that come
 * back, or the error that refuses the document. The text is a fixture exported by KeePassXC or is
 * assembled from string builders: pair goes inside entry, entry inside doc, and kp imports the
 * result. Record numbers follow document order and also count entries that are then dropped, so an
 * entry's record and its index in the result can differ. The clock is fixed at 5000, which makes a
 * time of 5000 in a result mean that no time was read from the document.
 */
#include "quorel/import/keepass.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quorel/import/dispatch.hpp"
#include "support.hpp"

namespace quorel::import {
namespace {

using test::bytes_of;
using test::str;
using F = ImportFormat;
using W = ImportWarningCode;

// The format is named outright, so detection plays no part here. With deduplication off, the many
// test entries that share the password "p" and have no address are all kept.
ImportResult<ImportOutcome> kp(std::string_view text) {
  return import_file(bytes_of(text), F::KeepassXml, test::options_at(5000, /*deduplicate=*/false));
}

// Reads in binary so that line endings reach the importer unchanged. Without QUOREL_SOURCE_DIR the
// path starts at the parent of the working directory. A file that can't be opened gives an empty
// string rather than an error, so the caller has to check for that.
std::string fixture(std::string_view name) {
  const char* root = std::getenv("QUOREL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : "..") + "/quorel-import/tests/data/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A document with the given Meta content and the given content of the top group.
std::string doc(std::string_view top, std::string_view meta = "") {
  // Both arguments are pasted in as raw markup. The name Top does not become part of a folder
  // name: an entry placed directly in this group has no folder.
  return "<KeePassFile><Meta>" + std::string(meta) + "</Meta><Root><Group><Name>Top</Name>" + std::string(top) +
         "</Group></Root></KeePassFile>";
}

// The extra text lands beside the String elements, where Times, Tags, Binary and History belong.
std::string entry(std::string_view strings, std::string_view extra = "") {
  return "<Entry>" + std::string(strings) + std::string(extra) + "</Entry>";
}

// The attributes are appended straight after the element name, so they must begin with a space.
// Nothing is escaped, which lets a test pass entities such as &amp; through to the parser.
std::string pair(std::string_view key, std::string_view value, std::string_view attrs = "") {
  return "<String><Key>" + std::string(key) + "</Key><Value" + std::string(attrs) + ">" + std::string(value) +
         "</Value></String>";
}

// Returns the first field with this label, or null, which tests use to show that a value was left
// out. The pointer refers into the item's own list and is good only while that list lives
// unchanged.
const core::CustomField* keepass_field(const core::Item& item, std::string_view label) {
  for (const auto& f : item.fields)
    if (f.label.view() == label) return &f;
  return nullptr;
}

// Made by KeePassXC 2.7 (keepassxc-cli export -f xml): nested groups, a recycled entry, values it
// protects in memory, an otp key, custom strings, an edited entry with history, an attachment.
TEST(KeepassXmlImport, KeepassxcExport) {
  const std::string text = fixture("keepassxc_export.xml");
  // Stops here when the fixture was not found, instead of reporting an empty document as a parse
  // failure further down.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(detect_import_format(bytes_of(text)), F::KeepassXml);
  const auto r = kp(text);
  ASSERT_TRUE(r) << import_error_format(r.error());
  // Names of nested groups are joined with a slash into one flat folder name.
  EXPECT_EQ(test::texts(r->folders), (std::vector<std::string>{"Internet/Mail", "Note"}));
  // Records: 1 Banca, 2 Posta (its history entry is not counted), 3 Codici, 4 the recycled one.
  EXPECT_EQ(r->warnings, (std::vector<ImportWarning>{{3, W::Truncated}, {4, W::Trashed}}));
  // Four records give three entries: the recycled one leaves just its warning, while record 3 is
  // warned about and still kept.
  ASSERT_EQ(r->entries.size(), 3u);

  const ImportDraft& banca = r->entries[0];
  EXPECT_EQ(banca.record, 1u);
  EXPECT_FALSE(banca.folder);
  EXPECT_EQ(banca.item.type, core::ItemKind::Login);
  EXPECT_EQ(str(banca.item.title), "Banca & Co");
  EXPECT_EQ(str(banca.item.username), "mario");
  EXPECT_EQ(str(banca.item.password), "segreta1");
  EXPECT_EQ(test::texts(banca.item.urls), (std::vector<std::string>{"https://banca.example.org"}));
  EXPECT_EQ(str(banca.item.notes), "riga 1\nriga 2");
  EXPECT_EQ(str(banca.item.totp),
            "otpauth://totp/Banca:mario?secret=JBFHX9CSUMMI2IFV&period=30&digits=6&issuer=Banca");
  EXPECT_EQ(test::texts(banca.item.tags), (std::vector<std::string>{"banca", "lavoro"}));
  // Protection in memory does not make a value unreadable; it decides whether the field is Hidden
  // or Text. ValuesAttributesAndKinds builds both cases by hand.
  ASSERT_NE(keepass_field(banca.item, "PIN carta"), nullptr);
  EXPECT_EQ(keepass_field(banca.item, "PIN carta")->kind, core::FieldKind::Hidden);
  ASSERT_NE(keepass_field(banca.item, "Filiale"), nullptr);
  EXPECT_EQ(keepass_field(banca.item, "Filiale")->kind, core::FieldKind::Text);
  EXPECT_EQ(banca.item.created_at, 5000);  // times in KeePass's base64 tick form are not read
  EXPECT_EQ(banca.item.modified_at, 5000);

  const ImportDraft& posta = r->entries[1];
  EXPECT_EQ(posta.record, 2u);
  // The draft's folder is an index into the outcome's folder list, not an id.
  EXPECT_EQ(str(r->folders[*posta.folder]), "Internet/Mail");
  EXPECT_EQ(str(posta.item.password), "seconda");  // the current value, not the history's
  EXPECT_TRUE(posta.item.password_history.empty());

  const ImportDraft& codici = r->entries[2];
  EXPECT_EQ(codici.item.type, core::ItemKind::Note);
  EXPECT_EQ(str(r->folders[*codici.folder]), "Note");
  EXPECT_EQ(str(codici.item.notes), "1111 2222 3333");
}

// Well-formed XML with another root element is UnknownFormat; a KeePassFile that is broken or has
// no Root is Invalid. A DOCTYPE is refused even when it declares nothing, so entity declarations
// and external files don't come into play. An undefined entity or a zero character inside one note
// refuses the whole document, not just that entry.
TEST(KeepassXmlImport, DocumentErrors) {
  const struct {
    std::string text;
    ImportError error;
  } cases[] = {
      {"<KeePassFile><Meta/></KeePassFile>", ImportError::invalid("XML di KeePass")},
      {"<Other><Root/></Other>", ImportError::of(ImportErrorKind::UnknownFormat)},
      {"<KeePassFile><Root></KeePassFile>", ImportError::invalid("XML di KeePass")},
      {"<KeePassFile><Root/>", ImportError::invalid("XML di KeePass")},
      {"<!DOCTYPE KeePassFile><KeePassFile><Root/></KeePassFile>", ImportError::invalid("XML di KeePass")},
      {"<!DOCTYPE KeePassFile [<!ENTITY x \"boom\">]><KeePassFile><Root/></KeePassFile>",
       ImportError::invalid("XML di KeePass")},
      {"<!DOCTYPE KeePassFile SYSTEM \"file:///etc/passwd\"><KeePassFile><Root>&x;</Root></KeePassFile>",
       ImportError::invalid("XML di KeePass")},
      {doc(entry(pair("Notes", "a &undefined; b"))), ImportError::invalid("XML di KeePass")},
      {doc(entry(pair("Notes", "a &#0; b"))), ImportError::invalid("XML di KeePass")},
      {"", ImportError::invalid("XML di KeePass")},
  };
  for (const auto& c : cases) {
    const auto r = kp(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The smallest accepted document: an XML declaration, a comment and a trailing newline are fine,
  // and an empty Root is a valid import of nothing.
  const auto minimal = kp("<?xml version=\"1.0\"?><!-- c --><KeePassFile><Root/></KeePassFile>\n");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->entries.empty());
}

TEST(KeepassXmlImport, NestingLimitIs256Elements) {
  // The loop starts at 2 because KeePassFile and Root already count, so nested(256) adds 254
  // elements. Their name means nothing to the importer, yet they count towards the depth.
  auto nested = [](std::size_t levels) {  // KeePassFile and Root, then plain elements
    std::string open = "<KeePassFile><Root>", close = "</Root></KeePassFile>";
    for (std::size_t i = 2; i < levels; ++i) {
      open += "<x>";
      close = "</x>" + close;
    }
    return open + close;
  };
  EXPECT_TRUE(kp(nested(256)));
  const auto deep = kp(nested(257));
  ASSERT_FALSE(deep);
  // Excess depth has its own message, distinct from the one for malformed XML.
  EXPECT_EQ(deep.error(), ImportError::invalid("XML troppo annidato"));
}

TEST(KeepassXmlImport, GroupsRecycleBinAndNumbering) {
  // The entries are records 1 to 7 in the order in cima, a, b, c, d, e, f. The recycle bin's group
  // holds d directly and e one level down, and its UUID has blanks around it that must not prevent
  // the match with Meta.
  const std::string groups =
      entry(pair("Title", "in cima") + pair("Password", "p")) +
      "<Group><Name>Internet</Name><Group><Name>Mail</Name>" + entry(pair("Title", "a") + pair("Password", "p")) +
      "</Group></Group>"
      "<Group><Name>  </Name><Group><Name>Sotto</Name>" + entry(pair("Title", "b") + pair("Password", "p")) +
      "</Group></Group>"
      "<Group><Name>Internet/Mail</Name>" + entry(pair("Title", "c") + pair("Password", "q")) + "</Group>"
      "<Group><UUID> BIN== </UUID><Name>Cestino</Name>" + entry(pair("Title", "d") + pair("Password", "p")) +
      "<Group><Name>Dentro</Name>" + entry(pair("Title", "e") + pair("Password", "p")) + "</Group></Group>"
      "<Group><UUID>AAAA</UUID><Name>Zero</Name>" + entry(pair("Title", "f") + pair("Password", "p")) + "</Group>";
  const auto r = kp(doc(groups, "<RecycleBinUUID>BIN==</RecycleBinUUID>"));
  ASSERT_TRUE(r);
  // Internet alone is missing because no entry sits directly in it, and the group with the blank
  // name adds nothing to the path of Sotto.
  EXPECT_EQ(test::texts(r->folders), (std::vector<std::string>{"Internet/Mail", "Sotto", "Zero"}));
  // Record 6 lies in a subgroup of the bin and counts as trashed as well.
  EXPECT_EQ(r->warnings, (std::vector<ImportWarning>{{5, W::Trashed}, {6, W::Trashed}}));
  ASSERT_EQ(r->entries.size(), 5u);
  EXPECT_FALSE(r->entries[0].folder);
  EXPECT_EQ(r->entries[1].folder, r->entries[3].folder);  // nested a/b and a group named a/b agree
  // Records 5 and 6 were dropped but keep their numbers, so the fifth entry is record 7.
  EXPECT_EQ(r->entries[4].record, 7u);

  // An all-zero recycle-bin identifier marks no group.
  const auto zero = kp(doc("<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>G</Name>" +
                               entry(pair("Title", "x") + pair("Password", "p")) + "</Group>",
                           "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->entries.size(), 1u);
}

TEST(KeepassXmlImport, ValuesAttributesAndKinds) {
  // Eight records, all kept, so entries[i] is record i + 1. The first has two protected values and
  // the second two attachments, yet each record gets a single warning.
  const std::string entries =
      entry(pair("Title", "protetto") + pair("Password", "enc1", " Protected=\"True\"") +
            pair("Secret", "enc2", " Protected=\" TRUE \"") + pair("UserName", "u")) +
      entry(pair("Title", "allegati") + pair("Password", "p"),
            "<Binary><Key>a</Key><Value Ref=\"0\"/></Binary><Binary><Key>b</Key><Value Ref=\"1\"/></Binary>") +
      entry(pair("Title", "campi") + pair("Password", "p", " ProtectInMemory=\" tRuE \"") +
            pair("Codice", "c", " ProtectInMemory=\"true\"") + pair("Visibile", "v", " ProtectInMemory=\"no\"") +
            pair("otp", "  otpauth://totp/a?secret=A ") + pair("otp", "otpauth://totp/b?secret=B") +
            pair("Vuoto", "")) +
      entry(pair("Title", "nota") + pair("Notes", "riga\r\nriga\rfine") + pair("otp", "123456")) +
      entry(pair("Title", "spazi") + pair("Password", "   ")) +
      entry(pair("Title", "A &amp; B &#x41; &lt;&gt;") + pair("UserName", "x"),
            "<Times><CreationTime>2024-01-02T03:04:05Z</CreationTime></Times><Tags>a; b,,c ;</Tags>") +
      entry(pair("Title", "storia") + pair("Password", "ora"),
            "<History><Entry>" + pair("Password", "prima") + "</Entry></History>");
  // The last entry has a namespace prefix, which must not hide it from the importer.
  const auto r = kp(doc(entries + "<ns:Entry xmlns:ns=\"urn:x\">" + pair("Title", "prefisso") + pair("UserName", "n") +
                        "</ns:Entry>"));
  ASSERT_TRUE(r) << import_error_format(r.error());
  EXPECT_EQ(r->warnings, (std::vector<ImportWarning>{{1, W::Protected}, {2, W::Truncated}}));
  ASSERT_EQ(r->entries.size(), 8u);
  const core::Item& prot = r->entries[0].item;
  // Protected="True" means the file holds ciphertext, so the value is left out instead of being
  // stored as if it were the password. The attribute is matched without regard to case or
  // surrounding blanks.
  EXPECT_FALSE(prot.password);
  EXPECT_EQ(keepass_field(prot, "Secret"), nullptr);
  const core::Item& campi = r->entries[2].item;
  EXPECT_EQ(str(campi.password), "p");
  // ProtectInMemory marks a value that is in the clear, so it is imported and the mark just
  // selects the kind.
  EXPECT_EQ(keepass_field(campi, "Codice")->kind, core::FieldKind::Hidden);
  EXPECT_EQ(keepass_field(campi, "Visibile")->kind, core::FieldKind::Text);
  // The first otpauth address is trimmed and fills the totp slot; the second finds it taken and
  // stays an ordinary field, so neither is lost.
  EXPECT_EQ(str(campi.totp), "otpauth://totp/a?secret=A");
  ASSERT_NE(keepass_field(campi, "otp"), nullptr);
  EXPECT_EQ(str(keepass_field(campi, "otp")->value), "otpauth://totp/b?secret=B");
  EXPECT_EQ(keepass_field(campi, "Vuoto"), nullptr);
  const core::Item& nota = r->entries[3].item;
  // A bare code under the key otp is not an otpauth address: it stays a field and does not turn
  // the note into a login.
  EXPECT_EQ(nota.type, core::ItemKind::Note);
  // Both \r\n and a lone \r become \n, as XML asks of a parser.
  EXPECT_EQ(str(nota.notes), "riga\nriga\nfine");
  EXPECT_EQ(str(keepass_field(nota, "otp")->value), "123456");
  EXPECT_EQ(r->entries[4].item.type, core::ItemKind::Login);
  const core::Item& esc = r->entries[5].item;
  EXPECT_EQ(str(esc.title), "A & B A <>");
  // 2024-01-02T03:04:05Z in seconds. The entry gives no modification time, and modified_at follows
  // the creation time instead of the clock's 5000.
  EXPECT_EQ(esc.created_at, 1704164645);
  EXPECT_EQ(esc.modified_at, 1704164645);
  // Semicolons and commas both separate tags; blanks are trimmed and empty pieces dropped.
  EXPECT_EQ(test::texts(esc.tags), (std::vector<std::string>{"a", "b", "c"}));
  // The entry nested in History has a Password too, and it must not overwrite the current one.
  EXPECT_EQ(str(r->entries[6].item.password), "ora");
  EXPECT_EQ(str(r->entries[7].item.title), "prefisso");
}

// A document of several megabytes takes the parser's large-buffer path: its entries on both sides
// of the bulk are read in full, and a malformed document of that size is still refused.
TEST(KeepassXmlImport, ADocumentOfManyMegabytesReadsWhole) {
  // 12,582,912 bytes in an unknown element, placed between the two entries so that reading has to
  // continue correctly after it.
  const std::string bulk(12u << 20, 'x');
  const std::string text = doc(entry(pair("Title", "prima")) + "<Filler>" + bulk + "</Filler>" +
                               entry(pair("Title", "seconda") + pair("Password", "pw")));
  const auto r = kp(text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(str(r->entries[0].item.title), "prima");
  EXPECT_EQ(str(r->entries[1].item.title), "seconda");
  ASSERT_TRUE(r->entries[1].item.password.has_value());
  EXPECT_EQ(str(*r->entries[1].item.password), "pw");
  // Cutting the last character removes the final ">", so the fault shows at the very end, after
  // both entries. The result is still an error and not a partial import.
  const auto bad = kp(text.substr(0, text.size() - 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ImportErrorKind::Invalid);
}

}  // namespace
}  // namespace quorel::import
