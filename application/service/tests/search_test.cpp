#include <map>

#include "items_fixture.hpp"
#include "error_internal.hpp"
#include "search_internal.hpp"

namespace quorel::service::test {
namespace {

using records::ItemKind;
using records::SearchFilters;
using records::SearchScope;
using records::SearchSort;
using V = std::vector<std::string>;

TEST_F(ItemsTest, SearchArgumentsAreCheckedEvenWhileLocked) {
  auto& s = start();
  const std::string q256(256, 'x');
  const std::string q257(257, 'x');
  EXPECT_EQ(items_search_run(s, q257, {}, SearchSort::Title).error(),
            (AppError{"ricerca troppo lunga", ErrorKind::InvalidInput}));
  // 256 characters in 512 bytes are fine; lengths are characters.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA8";
  EXPECT_EQ(items_search_run(s, wide, {}, SearchSort::Title).error(), vault_locked_error());
  EXPECT_EQ(items_search_run(s, q256, {}, SearchSort::Title).error(), vault_locked_error());
  SearchFilters tag;
  tag.tag = std::string(65, 't');
  EXPECT_EQ(items_search_run(s, "", tag, SearchSort::Title).error().message, "etichetta troppo lunga");
  SearchFilters folder;
  folder.folder_id = "zz";
  EXPECT_EQ(items_search_run(s, "", folder, SearchSort::Title).error().message, "id non valido");
}

TEST_F(ItemsTest, TermsMatchWithinOneTextOnly) {
  open();
  save_login("Banca Sella", "mario.rossi", "https://www.BancaSella.it/login");
  save_login("posta", "Lavoro");
  save_login("Lavoro", "");
  // Both words must occur; mixed case and a double space between them.
  EXPECT_EQ(titles("LAVORO  Posta"), V{"posta"});
  EXPECT_EQ(titles("bancasella.it"), V{"Banca Sella"});  // the site
  // "sellamario" would only match across the line between title and username.
  EXPECT_EQ(titles("sellamario"), V{});
  EXPECT_EQ(titles("sella\nmario"), V{"Banca Sella"});  // two terms
  EXPECT_EQ(titles("   "), (V{"Banca Sella", "Lavoro", "posta"}));
}

TEST_F(ItemsTest, NotesAndHiddenDataAreNeverSearched) {
  open();
  auto in = input(ItemKind::Login, "Conto");
  in.notes.emplace("parolanascosta");
  in.password.emplace("parolanascosta");
  save(std::move(in));
  EXPECT_EQ(titles("parolanascosta"), V{});
  EXPECT_EQ(titles("conto"), V{"Conto"});
}

TEST_F(ItemsTest, EachSortOrder) {
  auto& s = open();
  clock->set_unix(1000);
  save_login("b");
  clock->set_unix(2000);
  save_login("a");
  save_login("A");
  EXPECT_EQ(titles("", {}, SearchSort::Title), (V{"A", "a", "b"}));
  // Same time: title order decides.
  EXPECT_EQ(titles("", {}, SearchSort::Modified), (V{"A", "a", "b"}));
  EXPECT_EQ(titles("", {}, SearchSort::Created), (V{"A", "a", "b"}));
  // Changing b makes it the newest by modification, not by creation.
  auto ids = items_search_run(s, "b", {}, SearchSort::Title);
  ASSERT_EQ(ids->size(), 1u);
  clock->set_unix(3000);
  ASSERT_TRUE(item_trash_run(s, (*ids)[0].id, true));
  ASSERT_TRUE(item_trash_run(s, (*ids)[0].id, false));
  EXPECT_EQ(titles("", {}, SearchSort::Modified), (V{"b", "A", "a"}));
  EXPECT_EQ(titles("", {}, SearchSort::Created), (V{"A", "a", "b"}));

  // Equal titles and times come out by id, the same way every time.
  clock->set_unix(4000);
  save_login("Gemello");
  save_login("Gemello");
  auto first = items_search_run(s, "gemello", {}, SearchSort::Modified);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_LT(first->at(0).id, first->at(1).id);
}

TEST_F(ItemsTest, LongTitlesSortPastTheirFirstBytes) {
  open();
  for (const auto* t : {"servizio lavoro 20", "Servizio Lavoro 2", "servizio lavoro 100", "servizio lavoro 2",
                        "servizio lavoro", "\xC3\x88 servizio"})
    save_login(t);
  // The accented capital sorts as its letter, not after every unaccented one.
  EXPECT_EQ(titles(""), (V{"\xC3\x88 servizio", "servizio lavoro", "servizio lavoro 100", "Servizio Lavoro 2",
                           "servizio lavoro 2", "servizio lavoro 20"}));
}

// Titles that agree in their first 16 or 24 lower-cased bytes, end there or just before, differ
// only in case, or repeat exactly, with few distinct times: every tie-break of each order is hit.
TEST_F(ItemsTest, EachOrderAgreesWithTheTitleCompareReference) {
  auto& s = open();
  using namespace std::string_literals;
  const std::string stems[] = {"servizio negozio", "servizio negozi", "Servizio Negozio", "servizio negozio ",
                               "\xC3\x88 servizio negozio", "b", "B", "B\0"s, "",
                               "servizio negozio online, casa", "Servizio negozio online, casa"};
  const char* const tails[] = {"", " 1", " 10", "a", "A", "\xC3\xA8"};
  std::vector<std::pair<core::Id, core::Item>> made;
  std::uint8_t n = 0;
  for (const auto& stem : stems) {
    for (const char* tail : tails) {
      for (int copy = 0; copy < 2; ++copy) {
        core::Item item;
        item.type = core::ItemKind::Login;
        item.title.assign(stem + tail);
        item.created_at = 1000 + n % 3;
        item.modified_at = 2000 + n % 4;
        core::Id id{};
        id[0] = static_cast<std::uint8_t>(n * 37);  // ids out of step with the titles
        id[1] = n++;
        made.emplace_back(id, std::move(item));
      }
    }
  }
  {
    std::lock_guard lock(s.session_lock);
    for (const auto& [id, item] : made) item_summary_build(s.session->index, id, item);
  }
  for (const auto sort : {SearchSort::Title, SearchSort::Modified, SearchSort::Created}) {
    auto reference = made;
    std::sort(reference.begin(), reference.end(), [&](const auto& a, const auto& b) {
      const auto& x = a.second;
      const auto& y = b.second;
      if (sort == SearchSort::Modified && x.modified_at != y.modified_at) return x.modified_at > y.modified_at;
      if (sort == SearchSort::Created && x.created_at != y.created_at) return x.created_at > y.created_at;
      if (const int c = title_compare(x.title.view(), y.title.view()); c != 0) return c < 0;
      return a.first < b.first;
    });
    V expected;
    for (const auto& [id, item] : reference) expected.push_back(core::id_to_hex(id));
    auto rows = items_search_run(s, "", {}, sort);
    ASSERT_TRUE(rows);
    V got;
    for (const auto& row : *rows) got.push_back(row.id);
    EXPECT_EQ(got, expected) << records::enum_name(sort);
  }
}

// Titles in the Italian collation: letters first, accents next, case only to break ties (upper
// case first, as the bytes have it). Long titles differ past the first words of their keys. The
// full list, the windowed list and the place of an item in it agree.
TEST_F(ItemsTest, TitlesSortInTheItalianCollation) {
  auto& s = open();
  const V expected{"ALPHA", "Alpha", "alpha", "\xC3\x81lvaro", "Eagle", "Eclair", "eclair", "\xC3\xA9" "clair",
                   "Il conto corrente della banca \xC3\x96ko", "Il conto corrente della banca Zeta",
                   "\xC3\x96ko", "Zeta"};
  std::vector<std::size_t> order{10, 4, 7, 1, 11, 3, 8, 0, 6, 2, 9, 5};
  std::map<std::string, std::string> id_of_title;
  for (const std::size_t i : order) id_of_title[expected[i]] = save_login(expected[i]);
  EXPECT_EQ(titles(""), expected);

  records::ItemWindowOptions o;
  o.count = static_cast<std::uint32_t>(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    o.find = id_of_title[expected[i]];
    auto w = items_window_run(s, "", {}, SearchSort::Title, o);
    ASSERT_TRUE(w);
    V shown;
    for (const auto& row : w->rows) shown.push_back(row.title);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(w->found, std::optional<std::uint64_t>(i)) << expected[i];
  }
}

TEST(TitleCompare, FoldsFirstThenExactBytes) {
  EXPECT_LT(title_compare("A", "a"), 0);
  EXPECT_LT(title_compare("a", "b"), 0);
  EXPECT_GT(title_compare("B", "a"), 0);
  EXPECT_EQ(title_compare("x", "x"), 0);
  EXPECT_LT(title_compare("ab", "abc"), 0);
  // A capital sigma folds to the small one; the query splits at no-break spaces too.
  EXPECT_LT(title_compare("\xCE\xA3", "\xCF\x83"), 0);
  EXPECT_EQ(search_terms_make("  \xCE\xA3Ο\xC2\xA0X "), (V{"\xCF\x83ο", "x"}));
}

TEST_F(ItemsTest, ScopesKindsFoldersAndTags) {
  auto& s = open();
  const auto folder = save(input(ItemKind::Folder, "Cartella"));
  auto fav = input(ItemKind::Login, "Preferita");
  fav.favorite = true;
  fav.tags.emplace_back("Casa");
  fav.folder_id.emplace(folder);
  save(std::move(fav));
  save(input(ItemKind::Note, "Appunto"));
  const auto gone = save(input(ItemKind::Folder, "Vecchia"));
  ASSERT_TRUE(item_trash_run(s, gone, true));

  EXPECT_EQ(titles(""), (V{"Appunto", "Preferita"}));  // no folders without kind folder
  SearchFilters f;
  f.kind = ItemKind::Folder;
  EXPECT_EQ(titles("", f), V{"Cartella"});
  f.scope = SearchScope::Trash;
  EXPECT_EQ(titles("", f), V{"Vecchia"});
  f.kind.reset();
  EXPECT_EQ(titles("", f), V{});  // a trashed folder needs kind folder too
  f = {};
  f.scope = SearchScope::Favorites;
  EXPECT_EQ(titles("", f), V{"Preferita"});
  f = {};
  f.tag = "Casa";
  EXPECT_EQ(titles("", f), V{"Preferita"});
  f.tag = "casa";  // tags are case-sensitive
  EXPECT_EQ(titles("", f), V{});
  f = {};
  f.folder_id = folder;
  EXPECT_EQ(titles("", f), V{"Preferita"});
  f.kind = ItemKind::Note;
  EXPECT_EQ(titles("", f), V{});

  auto rows = items_search_run(s, "preferita", {}, SearchSort::Title);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).folder_id, folder);
  EXPECT_TRUE(rows->at(0).favorite);
  EXPECT_EQ(rows->at(0).tags, V{"Casa"});
}

}  // namespace
}  // namespace quorel::service::test
