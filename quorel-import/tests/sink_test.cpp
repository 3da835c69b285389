/*
 * Drives the import sink directly with items built in code and checks what it keeps, alters, drops
 * and warns about. A folder name is first resolved to an index, and that index is handed in with
 * the item and its record number. An empty, oversized or duplicate item leaves a warning and the
 * call still succeeds; going past the entry limit makes the call fail. The sink gathers entries or
 * marks, folders, duplicate keys and warnings as it goes, so results depend on what was added
 * before, and many tests use a fresh sink for each item. Finishing consumes the sink and yields
 * the outcome from which the counts are tallied.
 */
#include "quorel/import/sink.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "quorel/core/item_codec.hpp"
#include "support.hpp"

namespace quorel::import {
namespace {

using test::options_at;
using test::str;
using test::texts;
using W = ImportWarning;
using C = ImportWarningCode;
using Warnings = std::vector<ImportWarning>;

// A plain item the sink takes unchanged, so that a test sees the effect of its own edit alone. The
// kind is left at its default, Login. Both times are equal and set, so neither needs filling in or
// adjusting.
core::Item login(std::string_view title = "t") {
  core::Item it;
  it.title.assign(title);
  it.password.emplace("pw");
  it.created_at = 100;
  it.modified_at = 100;
  return it;
}

// What the sink made of one item: its warnings, and the entry when kept.
struct One {
  Warnings warnings;
  // Empty when the sink dropped the item; the warnings then give the reason.
  std::optional<core::Item> entry;
};

// Each call has its own sink, so neither duplicates nor limits carry over between items. The
// record number is fixed at 7, which is why the expected warnings in these tests all name 7.
One build_one(core::Item item, std::optional<std::string> folder = std::nullopt) {
  ImportSink sink(options_at(500));
  std::optional<std::size_t> index;
  // A blank name would leave the index empty here, the same as passing no folder.
  if (folder) index = sink.folder_resolve(*folder);
  // Success says the run may go on, not that the item was kept; a refused item shows as a missing
  // entry.
  EXPECT_TRUE(sink.entry_build(7, std::move(item), index));
  One out;
  // Copied out because the sink ends with this function.
  out.warnings.assign(sink.warnings().begin(), sink.warnings().end());
  if (!sink.entries().empty()) out.entry = sink.entries().front().item;
  return out;
}

TEST(ImportSink, SizeLimitsAreInclusive) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture; the size arrives as n. For
    // most cases n is a length in bytes, for "fields" it is a number of fields.
    void (*grow)(core::Item&, std::size_t);
    std::size_t limit;
  };
  const Case cases[] = {
      {"username", [](core::Item& it, std::size_t n) { it.username.emplace(std::string(n, 'u')); }, 1024},
      {"password", [](core::Item& it, std::size_t n) { it.password.emplace(std::string(n, 'p')); }, 4096},
      {"totp", [](core::Item& it, std::size_t n) { it.totp.emplace(std::string(n, 't')); }, 2048},
      {"notes", [](core::Item& it, std::size_t n) { it.notes.emplace(std::string(n, 'n')); }, 65536},
      {"field value",
       [](core::Item& it, std::size_t n) {
         // The field is added without a label, so the value is the one thing that grows.
         it.fields.emplace_back();
         it.fields.back().value.assign(std::string(n, 'v'));
       },
       65536},
      {"fields",
       [](core::Item& it, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) it.fields.emplace_back();
       },
       100},
      {"history value",
       [](core::Item& it, std::size_t n) {
         it.password_history.emplace_back();
         it.password_history.back().value.assign(std::string(n, 'h'));
       },
       4096},
      // Measured although a login's card and identity are then removed.
      {"card holder",
       [](core::Item& it, std::size_t n) {
         it.card.emplace();
         it.card->holder.emplace(std::string(n, 'c'));
       },
       1024},
      {"address city",
       [](core::Item& it, std::size_t n) {
         it.identity.emplace();
         it.identity->address.emplace();
         it.identity->address->city.emplace(std::string(n, 'a'));
       },
       1024},
      {"document issuer",
       [](core::Item& it, std::size_t n) {
         it.identity.emplace();
         it.identity->document.emplace();
         it.identity->document->issuer.emplace(std::string(n, 'd'));
       },
       1024},
  };
  for (const Case& c : cases) {
    core::Item at = login();
    c.grow(at, c.limit);
    const One ok = build_one(std::move(at));
    EXPECT_TRUE(ok.entry.has_value()) << c.name;
    // Other warnings are allowed at the limit: the card and identity cases are logins, whose extra
    // part is removed with a Truncated warning.
    for (const auto& w : ok.warnings) EXPECT_NE(w.code, C::TooLarge) << c.name;

    core::Item over = login();
    // One unit more refuses the whole item. The warning list must then be exactly one TooLarge, so
    // even the card and identity cases report no truncation beside it.
    c.grow(over, c.limit + 1);
    const One refused = build_one(std::move(over));
    EXPECT_FALSE(refused.entry.has_value()) << c.name;
    EXPECT_EQ(refused.warnings, (Warnings{W{7, C::TooLarge}})) << c.name;
  }
}

TEST(ImportSink, EncodedSizeCountsTheFolderTheCommitWillAdd) {
  // An entry of exactly 1 MiB without a folder id: 17 large fields and one sized to fill.
  core::Item probe = login();
  // 17 values of 60,000 bytes make 1,020,000 of the 1,048,576 allowed. The last field is left
  // empty for now, so its fixed cost is already part of the measured base.
  for (int i = 0; i < 18; ++i) {
    probe.fields.emplace_back();
    if (i < 17) probe.fields.back().value.assign(std::string(60000, 'v'));
  }
  const std::uint64_t base = entry_encoded_size(probe);
  const std::size_t fill = kMaxEncodedEntry - base - 2;  // the value's head grows by two bytes
  // The two-byte growth holds for lengths that need a 16-bit count, from 256 to 65535. These
  // checks make sure fill lies there, since otherwise the item would miss the exact limit.
  ASSERT_GE(fill, 256u);
  ASSERT_LE(fill, 65535u);
  probe.fields.back().value.assign(std::string(fill, 'v'));
  ASSERT_EQ(entry_encoded_size(probe), kMaxEncodedEntry);
  core::Item with_id = probe;
  with_id.folder = core::Id{};
  // The cost of a folder id is measured as a difference instead of being written as a number, so
  // the test follows the encoding if that changes.
  const std::uint64_t id_bytes = entry_encoded_size(with_id) - kMaxEncodedEntry;

  // Exactly at the limit is still accepted.
  EXPECT_TRUE(build_one(probe).entry.has_value());
  // The same item is refused once it has a folder, even though the entry holds no id yet. The id
  // is charged in advance; without that, an entry accepted here would outgrow the limit when the
  // id is written into it.
  const One in_folder = build_one(probe, "Work");
  EXPECT_FALSE(in_folder.entry.has_value());
  EXPECT_EQ(in_folder.warnings, (Warnings{W{7, C::TooLarge}}));

  // What the sink keeps in a folder encodes, with the folder's id, within the limit.
  probe.fields.back().value.assign(std::string(fill - id_bytes, 'v'));
  const One fits = build_one(probe, "Work");
  ASSERT_TRUE(fits.entry.has_value());
  EXPECT_FALSE(fits.entry->folder);  // the folder travels as an index
  core::Item stored = *fits.entry;
  stored.folder = core::Id{};
  // The real encoder confirms it: shortened by id_bytes, the item with its id is back at the limit
  // and encodes.
  EXPECT_TRUE(core::encode_item(stored).has_value());
}

TEST(ImportSink, EntryLimitFailsTheRunAtTheNextItem) {
  // A preview, which keeps only marks, fails where the commit would.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // Deduplication is off because the same login is added 100,000 times and each one has to
    // count.
    ImportEngineOptions options = options_at(1, false);
    options.keep_entries = keep;
    ImportSink sink(options);
    // Adds 99,999 entries, leaving room for one more.
    for (std::size_t i = 0; i < kMaxEntries - 1; ++i) ASSERT_TRUE(sink.entry_build(i, login(), std::nullopt));
    EXPECT_TRUE(sink.entry_build(99999, login(), std::nullopt));  // the 100,000th
    // Without keep_entries the entry list stays empty, yet the limit below must still apply, so it
    // can't be checked against this list alone.
    EXPECT_EQ(sink.entries().size(), keep ? kMaxEntries : 0);
    core::Item empty;  // would only have been warned about
    // The limit is checked before the item is looked at: an empty item, which would have taken no
    // place, still fails the run.
    const auto r = sink.entry_build(100001, std::move(empty), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImportErrorKind::TooManyEntries);
    EXPECT_EQ(import_error_format(r.error()), "il file contiene troppe voci (massimo 100 000)");
    // The error stands in for a warning, so none is left behind.
    EXPECT_TRUE(sink.warnings().empty());
  }
}

// A run that keeps marks counts exactly as one that keeps the entries, and each mark carries what
// the entry would: its record, its kind and its duplicate key.
TEST(ImportSink, MarksStandForTheEntriesTheyReplace) {
  // Each row leads to a different result: a login, a row with nothing but a note, a duplicate, an
  // empty row, a login without a username, and a quote that is never closed.
  const std::string text =
      "name,url,username,password,note\n"
      "Alpha,https://a.example/,ann,pw1,\n"
      "Nota,,,,solo testo\n"
      "Alpha again,https://A.example,ann,pw1,\n"  // a duplicate of line 2
      ",,,,\n"                                     // empty
      "Beta,https://b.example,,pw2,\n"
      "\"broken,x\n";
  // With deduplication off, Alpha again is kept too, so the two passes compare lists of different
  // length.
  for (const bool dedup : {true, false}) {
    SCOPED_TRACE(dedup);
    ImportEngineOptions options = options_at(1000, dedup);
    const ImportOutcome kept = test::run(text, ImportFormat::Chrome, options);
    // The same options and text are run again with one switch changed, so any difference comes
    // from keeping marks.
    options.keep_entries = false;
    const ImportOutcome marked = test::run(text, ImportFormat::Chrome, options);
    EXPECT_TRUE(kept.marks.empty());
    EXPECT_TRUE(marked.entries.empty());
    // The tally covers skipped and duplicate records as well as kept ones, so both runs must have
    // rejected the same rows.
    EXPECT_EQ(import_counts_tally(marked), import_counts_tally(kept));
    ASSERT_EQ(marked.marks.size(), kept.entries.size());
    for (std::size_t i = 0; i < kept.entries.size(); ++i) {
      EXPECT_EQ(marked.marks[i].record, kept.entries[i].record);
      EXPECT_EQ(marked.marks[i].kind, kept.entries[i].item.type);
      // The key in the mark must equal the one computed from the finished entry, which means it is
      // taken after cleaning or comes out the same.
      EXPECT_EQ(marked.marks[i].key, import_duplicate_key(kept.entries[i].item));
    }
  }
}

TEST(ImportSink, The1001stWarningIsOnlyCounted) {
  ImportSink sink(options_at(1));
  // Records 1 to 1000 fill the list; 1001 and the Truncated warning for 1002 are just counted.
  for (std::uint64_t i = 1; i <= 1001; ++i) sink.warn(i, C::Malformed);
  sink.warn(1002, C::Truncated);
  EXPECT_EQ(sink.warnings().size(), 1000u);
  EXPECT_EQ(sink.warnings().back(), (W{1000, C::Malformed}));
  EXPECT_EQ(sink.warnings_omitted(), 2u);
  // Finishing takes the sink as an rvalue and uses it up, so its warnings are read above, before
  // this line.
  const ImportCounts counts = import_counts_tally(std::move(sink).finish(ImportFormat::Chrome));
  EXPECT_EQ(counts.skipped, 1002u);  // every omitted warning counts, whatever its code
  EXPECT_EQ(counts.warnings_omitted, 2u);
}

TEST(ImportSink, HistoryKeepsTheHundredNewestWithoutWarning) {
  core::Item it = login();
  for (int i = 0; i < 150; ++i) {
    it.password_history.emplace_back();
    it.password_history.back().value.assign("old" + std::to_string(i));
    // 37 and 150 share no factor, so i * 37 modulo 150 takes each value from 0 to 149 once. The
    // times are therefore distinct and out of order.
    it.password_history.back().changed_at = (i * 37) % 150;  // distinct times, shuffled
  }
  const One one = build_one(std::move(it));
  ASSERT_TRUE(one.entry);
  // Dropping old passwords is not reported, unlike the other cuts the sink makes.
  EXPECT_TRUE(one.warnings.empty());
  ASSERT_EQ(one.entry->password_history.size(), 100u);
  // Newest first: 149 down to 50.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(one.entry->password_history[i].changed_at, 149 - static_cast<int>(i));

  core::Item short_history = login();
  for (int t : {5, 9, 1}) {
    short_history.password_history.emplace_back();
    short_history.password_history.back().changed_at = t;
  }
  const One kept = build_one(std::move(short_history));
  ASSERT_TRUE(kept.entry);
  // Under the limit nothing is sorted: 5, 9, 1 is not in order of time and still starts with 5.
  EXPECT_EQ(kept.entry->password_history[0].changed_at, 5);  // left in the order given
}

TEST(ImportSink, TitlesFromTheFirstHostThenTheUsernameThenUntitled) {
  core::Item only_tags;
  only_tags.tags.emplace_back("a");
  only_tags.favorite = true;
  One r = build_one(std::move(only_tags));
  // Tags and a favourite mark don't count as content, so the item is dropped as Empty.
  EXPECT_FALSE(r.entry);
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Empty}}));

  core::Item titled;
  titled.title.assign(" x ");
  titled.tags.emplace_back("a");
  r = build_one(std::move(titled));
  // A title alone is enough to keep an item, and it is stored trimmed.
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(str(r.entry->title), "x");

  core::Item password_only;
  password_only.password.emplace("pw");
  r = build_one(std::move(password_only));
  ASSERT_TRUE(r.entry);
  // With no address and no username to borrow from, the fixed placeholder is used. The password
  // does not appear in the title.
  EXPECT_EQ(str(r.entry->title), "Senza titolo");

  // The first address is blank and the second has no host, so the search goes on to the third. Its
  // host is preferred to the username and keeps its capitals.
  core::Item hosts;
  hosts.urls.emplace_back("   ");
  hosts.urls.emplace_back("nohost@");
  hosts.urls.emplace_back(" https://Login.Example.com/x ");
  hosts.username.emplace("  anna ");
  r = build_one(std::move(hosts));
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(str(r.entry->title), "Login.Example.com");
  // The blank address is removed, but the one without a host stays: it failed to give a title, not
  // to be an address worth keeping.
  EXPECT_EQ(texts(r.entry->urls), (std::vector<std::string>{"nohost@", "https://Login.Example.com/x"}));
  EXPECT_EQ(str(r.entry->username), "  anna ");  // stored untrimmed
  EXPECT_TRUE(r.warnings.empty());

  core::Item by_user;
  by_user.username.emplace("  anna ");
  r = build_one(std::move(by_user));
  ASSERT_TRUE(r.entry);
  // The title made from the username is trimmed, although the username itself is stored as given.
  EXPECT_EQ(str(r.entry->title), "anna");

  // 300 bytes with three-byte characters across byte 256: cut at a boundary, noted.
  core::Item cut = login(std::string(254, 't') + "\xE2\x82\xAC\xE2\x82\xAC" + std::string(40, 'z'));
  r = build_one(std::move(cut));
  ASSERT_TRUE(r.entry);
  // The first three-byte character occupies bytes 255 to 257. Cutting at 256 would leave two of
  // its three bytes, so the cut moves back to 254.
  EXPECT_EQ(str(r.entry->title), std::string(254, 't'));
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));
}

TEST(ImportSink, CleansUrlsTagsLabelsAndParts) {
  core::Item it = login();
  // The first of the 40 addresses is blank and goes before the limit is applied, so u1 to u32 are
  // kept and u33 to u39 are dropped.
  for (int i = 0; i < 40; ++i) it.urls.emplace_back(i == 0 ? " " : "u" + std::to_string(i));
  for (const char* t : {" a ", "a", "", "  ", "b"}) it.tags.emplace_back(t);
  it.fields.emplace_back();
  // The label is 257 bytes long, its last character taking bytes 256 and 257. The cut falls inside
  // it, so 255 bytes remain.
  it.fields.back().label.assign(std::string(255, 'l') + "\xC3\xA9");
  One r = build_one(std::move(it));
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->urls.size(), 32u);
  EXPECT_EQ(str(r.entry->urls[0]), "u1");
  EXPECT_EQ(texts(r.entry->tags), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(str(r.entry->fields[0].label), std::string(255, 'l'));
  // Both the addresses and the label were cut, yet the record gets one Truncated warning.
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  core::Item tags = login();
  for (int i = 0; i < 70; ++i) tags.tags.emplace_back("tag" + std::to_string(i));
  r = build_one(std::move(tags));
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->tags.size(), 64u);
  // The first 64 tags are kept, tag0 to tag63.
  EXPECT_EQ(str(r.entry->tags[63]), "tag63");
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  // A long list repeats tags far apart: each is kept once, in first-seen order.
  core::Item repeated = login();
  for (int i = 0; i < 40; ++i) repeated.tags.emplace_back("t" + std::to_string(i % 20));
  r = build_one(std::move(repeated));
  ASSERT_TRUE(r.entry);
  ASSERT_EQ(r.entry->tags.size(), 20u);
  EXPECT_EQ(str(r.entry->tags[19]), "t19");
  // Removing repeated tags loses nothing, so it is not reported.
  EXPECT_TRUE(r.warnings.empty());

  core::Item long_tag = login();
  long_tag.tags.emplace_back(std::string(70, 'x'));
  long_tag.tags.emplace_back(std::string(64, 'x'));  // equal once the first is cut
  r = build_one(std::move(long_tag));
  ASSERT_TRUE(r.entry);
  // Tags are compared after being cut to 64 bytes; comparing them first would have kept two equal
  // tags.
  EXPECT_EQ(texts(r.entry->tags), (std::vector<std::string>{std::string(64, 'x')}));

  core::Item long_url = login();
  // The limit applies after trimming: this address is 2050 bytes as given and 2048 once trimmed,
  // so it stays. The next, at 2049, is dropped whole, not shortened.
  long_url.urls.emplace_back(" " + std::string(2048, 'u') + " ");
  long_url.urls.emplace_back(std::string(2049, 'v'));
  r = build_one(std::move(long_url));
  ASSERT_TRUE(r.entry);
  EXPECT_EQ(r.entry->urls.size(), 1u);
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  core::Item card = login();
  card.type = core::ItemKind::Card;
  card.card.emplace();
  card.card->exp_month = 13;
  card.card->exp_year = 2030;
  r = build_one(std::move(card));
  ASSERT_TRUE(r.entry);
  // Just the impossible month is cleared; the rest of the card stays and the change is reported as
  // Truncated.
  EXPECT_FALSE(r.entry->card->exp_month);
  EXPECT_EQ(r.entry->card->exp_year, 2030);
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  core::Item card_with_identity = login();
  card_with_identity.type = core::ItemKind::Card;
  card_with_identity.identity.emplace();
  r = build_one(std::move(card_with_identity));
  ASSERT_TRUE(r.entry);
  // A part that doesn't belong to the item's kind is removed, even if it is empty, and that counts
  // as truncation.
  EXPECT_FALSE(r.entry->identity);
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  core::Item person = login();
  person.type = core::ItemKind::Identity;
  person.identity.emplace();
  person.identity->birth_date = core::CalendarDate{2023, 2, 30};
  person.identity->document.emplace();
  person.identity->document->expires_on = core::CalendarDate{2024, 2, 29};
  r = build_one(std::move(person));
  ASSERT_TRUE(r.entry);
  // Each date is judged on its own: 30 February is cleared, while 29 February 2024 is a real day
  // and survives in the document.
  EXPECT_FALSE(r.entry->identity->birth_date);
  EXPECT_EQ(r.entry->identity->document->expires_on, (core::CalendarDate{2024, 2, 29}));
  EXPECT_EQ(r.warnings, (Warnings{W{7, C::Truncated}}));

  core::Item times = login();
  times.created_at = 50;
  times.modified_at = 10;
  times.username.emplace("");
  times.notes.emplace("");
  r = build_one(std::move(times));
  ASSERT_TRUE(r.entry);
  // An item can't be modified before it was created, so modified_at is raised from 10 to 50. Empty
  // strings become absent. Neither change is reported.
  EXPECT_EQ(r.entry->modified_at, 50);
  EXPECT_FALSE(r.entry->username);
  EXPECT_FALSE(r.entry->notes);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(ImportSink, DuplicatesByFirstUrlUsernameAndPassword) {
  // Null or nullopt leaves a part unset, which lets a test tell an absent value from an empty one.
  // Titles and times are left for the sink to fill in.
  auto make = [](const char* url, std::optional<const char*> user, std::optional<const char*> pass) {
    core::Item it;
    if (url) it.urls.emplace_back(url);
    if (user) it.username.emplace(*user);
    if (pass) it.password.emplace(*pass);
    return it;
  };
  ImportSink sink(options_at(1));
  // Records 1 and 2 agree once blanks and trailing slashes are removed and the address is in lower
  // case. The username is compared exactly, so record 3 stays.
  ASSERT_TRUE(sink.entry_build(1, make("https://Example.com//", "anna", "pw"), std::nullopt));
  ASSERT_TRUE(sink.entry_build(2, make(" https://example.COM", "anna", "pw"), std::nullopt));     // duplicate
  ASSERT_TRUE(sink.entry_build(3, make("https://example.com", "Anna", "pw"), std::nullopt));      // username differs
  ASSERT_TRUE(sink.entry_build(4, make("https://x.org", std::nullopt, "p"), std::nullopt));
  ASSERT_TRUE(sink.entry_build(5, make("https://x.org", "", "p"), std::nullopt));                 // "" is absent
  ASSERT_TRUE(sink.entry_build(6, make("https://\xC3\x89T\xC3\x89.org", "u", "p"), std::nullopt));
  ASSERT_TRUE(sink.entry_build(7, make("https://\xC3\xA9t\xC3\xA9.org", "u", "p"), std::nullopt));  // full lower case
  ASSERT_TRUE(sink.entry_build(8, make("https://n.org", std::nullopt, std::nullopt), std::nullopt));
  ASSERT_TRUE(sink.entry_build(9, make("https://n.org", std::nullopt, std::nullopt), std::nullopt));  // no key
  core::Item note;
  // Two identical notes: only logins are compared, so both are kept.
  note.type = core::ItemKind::Note;
  note.notes.emplace("same");
  core::Item note2 = note;
  ASSERT_TRUE(sink.entry_build(10, std::move(note), std::nullopt));
  ASSERT_TRUE(sink.entry_build(11, std::move(note2), std::nullopt));
  EXPECT_EQ(std::vector<ImportWarning>(sink.warnings().begin(), sink.warnings().end()),
            (Warnings{W{2, C::Duplicate}, W{5, C::Duplicate}, W{7, C::Duplicate}}));
  // Eleven items less the duplicates 2, 5 and 7. Records 8 and 9 are equal, but with neither
  // username nor password they have no key and both stay.
  EXPECT_EQ(sink.entries().size(), 8u);

  ImportSink no_dedup(options_at(1, false));
  ASSERT_TRUE(no_dedup.entry_build(1, make("a", "u", "p"), std::nullopt));
  ASSERT_TRUE(no_dedup.entry_build(2, make("a", "u", "p"), std::nullopt));
  // The same pair that would collide above is kept twice when deduplication is off.
  EXPECT_EQ(no_dedup.entries().size(), 2u);
}

TEST(ImportSink, DuplicateKeyIsTheDigestOfTheLengthPrefixedParts) {
  core::Item it;
  it.urls.emplace_back("HTTPS://A.B/");
  it.username.emplace("u");
  it.password.emplace("pw");
  // SHA-256 of 00..0b "https://a.b" 00..01 "u" 00..02 "pw".
  std::string msg;
  // Writes the length as eight bytes, highest first, and then the text. The length keeps parts
  // from running into each other: without it "ab" with "c" would hash the same as "a" with "bc".
  auto part = [&msg](std::string_view s) {
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
    msg.append(s);
  };
  // The address goes in normalised, in lower case and without its final slash, so 12 bytes become
  // 11, which is 0b in the prefix.
  part("https://a.b");
  part("u");
  part("pw");
  DuplicateKey expected;
  crypto_hash_sha256(expected.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // Each key starts afresh, whatever was hashed before it.
  core::Item other = it;
  // Hashing a different item first would show up in the next two results if state were left over
  // from one key to the next.
  other.password.emplace("another password");
  ASSERT_TRUE(import_duplicate_key(other).has_value());
  EXPECT_EQ(import_duplicate_key(it), expected);
  EXPECT_EQ(import_duplicate_key(it), expected);
  it.type = core::ItemKind::Note;
  // The contents are unchanged; the kind alone decides that there is no key.
  EXPECT_EQ(import_duplicate_key(it), std::nullopt);
}

TEST(ImportSink, FoldersByTrimmedExactNameCutTo256Bytes) {
  ImportSink sink(options_at(1));
  // Indexes are given out in order of first appearance. Blanks around a name don't matter but case
  // does, and a blank name gets no folder.
  EXPECT_EQ(sink.folder_resolve(" Work "), 0u);
  EXPECT_EQ(sink.folder_resolve("Work"), 0u);
  EXPECT_EQ(sink.folder_resolve("work"), 1u);
  EXPECT_EQ(sink.folder_resolve(" \t "), std::nullopt);
  // Both names are 257 bytes and differ in the last one alone, so after the cut they are the same
  // folder.
  EXPECT_EQ(sink.folder_resolve(std::string(256, 'f') + "1"), 2u);
  EXPECT_EQ(sink.folder_resolve(std::string(256, 'f') + "2"), 2u);
  for (int i = 0; i < 1000; ++i) sink.folder_resolve("folder " + std::to_string(i));
  // Three folders came before the loop, so "folder 0" has index 3, and asking for it again after a
  // thousand names must return that and not add another.
  EXPECT_EQ(sink.folder_resolve("folder 0"), 3u);
  const ImportOutcome out = std::move(sink).finish(ImportFormat::BitwardenCsv);
  // 3 + 1000: the repeated and blank names added nothing.
  ASSERT_EQ(out.folders.size(), 1003u);
  EXPECT_EQ(str(out.folders[0]), "Work");
  EXPECT_EQ(str(out.folders[2]), std::string(256, 'f'));
  EXPECT_EQ(out.format, ImportFormat::BitwardenCsv);
}

TEST(ImportSink, CountsByKindAndWarningCode) {
  ImportSink sink(options_at(1));
  ASSERT_TRUE(sink.entry_build(1, login(), std::nullopt));
  core::Item note;
  note.type = core::ItemKind::Note;
  note.notes.emplace("n");
  ASSERT_TRUE(sink.entry_build(2, std::move(note), std::nullopt));
  // No entry uses this folder, and it is counted all the same.
  sink.folder_resolve("f");
  sink.warn(3, C::Protected);
  sink.warn(4, C::Truncated);
  sink.warn(5, C::Duplicate);
  sink.warn(6, C::Malformed);
  const ImportCounts c = import_counts_tally(std::move(sink).finish(ImportFormat::Safari));
  EXPECT_EQ(c.logins, 1u);
  EXPECT_EQ(c.notes, 1u);
  EXPECT_EQ(c.cards, 0u);
  EXPECT_EQ(c.folders, 1u);
  // Duplicates are counted apart, and just two of the other three warnings raise skipped, so a
  // warning does not by itself mean a lost record. The warnings list still holds all four.
  EXPECT_EQ(c.skipped, 2u);
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.warnings.size(), 4u);
}

}  // namespace
}  // namespace quorel::import
