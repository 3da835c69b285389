#include <map>

#include "items_fixture.hpp"
#include "quorel/service/import.hpp"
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
  // Titles that differ by accent and case alone part the strengths: accents count before the
  // bytes decide (an acute before a grave), case does not.
  const V expected{"ALPHA", "Alpha", "alpha", "\xC3\x81lvaro", "Eagle", "Eclair", "eclair", "\xC3\xA9" "clair",
                   "Il conto corrente della banca \xC3\x96ko", "Il conto corrente della banca Zeta",
                   "\xC3\x96ko", "perche", "Perch\xC3\xA9", "perch\xC3\xA9", "Perch\xC3\xA8", "perch\xC3\xA8", "Zeta"};
  std::vector<std::size_t> order{10, 14, 4, 7, 1, 16, 12, 3, 8, 0, 15, 6, 2, 11, 9, 13, 5};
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


// The title sort without code or id filters is cut from the index's kept title order (searches
// with terms by a pass over its kept texts); every block, place and favourites-first grouping of
// it matches the pass over the whole index, for each scope, kind, folder, tag and query, before
// and after each kind of change the vault takes.
class KeptOrderTest : public ItemsTest {
 protected:
  struct Planned {
    ItemKind kind = ItemKind::Login;
    std::string title;
    bool favorite = false;
    std::string folder;
    V tags;
    std::string username;
    std::string url;
  };
  std::map<std::string, Planned> planned;  // by id

  std::string put(const Planned& plan, const std::string& id = {}) {
    auto in = input(plan.kind, plan.title);
    if (!id.empty()) in.id.emplace(id);
    in.favorite = plan.favorite;
    if (!plan.folder.empty()) in.folder_id.emplace(plan.folder);
    for (const auto& tag : plan.tags) in.tags.emplace_back(tag);
    if (!plan.username.empty()) in.username.emplace(plan.username);
    if (!plan.url.empty()) in.urls.emplace_back(plan.url);
    const auto saved = save(std::move(in));
    if (saved.empty()) throw std::runtime_error("save");
    planned[saved] = plan;
    return saved;
  }

  static std::string window_text(const records::ItemWindow& w) {
    std::string out = "matched " + std::to_string(w.matched) + " total " + std::to_string(w.total) + " favorites " +
                      std::to_string(w.favorites) + " from " + std::to_string(w.from) + " found " +
                      (w.found ? std::to_string(*w.found) : "-") + "\n";
    for (const auto& r : w.rows) {
      out += r.id + " " + std::string(records::enum_name(r.kind)) + " [" + r.title + "] " + (r.favorite ? "F" : "-") +
             (r.trashed ? "T" : "-") + " " + r.folder_id.value_or("") + " " + std::to_string(r.tags.size()) + "\n";
    }
    return out;
  }

  // Every filter combination, query, block and place: the reply from the kept order against the
  // pass. White space alone is no term; then one and two terms found in titles, usernames, sites
  // and tags, accented and upper-case input, a term found nowhere and one longer than any text.
  void expect_kept_equals_pass(const std::string& step) {
    static const V queries{"", " \t", "e", "BANCA  alfa", "CONTO\t\xC3\x80", "\xC3\x88LITE", "mario", "example",
                           "casa", "nessuntitolo", std::string(200, 'a')};
    auto& s = *service;
    std::vector<std::string> ids;
    std::vector<std::string> folders;
    for (const auto& [id, plan] : planned) {
      ids.push_back(id);
      if (plan.kind == ItemKind::Folder) folders.push_back(id);
    }
    ids.push_back(std::string(32, 'f'));  // no such item
    for (const auto scope : {SearchScope::All, SearchScope::Favorites, SearchScope::Trash})
      for (const std::optional<ItemKind> kind : {std::optional<ItemKind>{}, std::optional{ItemKind::Login},
                                                 std::optional{ItemKind::Note}, std::optional{ItemKind::Folder}})
        for (std::size_t fo = 0; fo <= folders.size(); ++fo)
          for (const char* tag : {"", "casa", "lavoro"})
            for (const bool first : {false, true}) {
              SearchFilters filters;
              filters.scope = scope;
              filters.kind = kind;
              if (fo < folders.size()) filters.folder_id = folders[fo];
              if (*tag != 0) filters.tag = tag;
              // Searches with terms: every scope and grouping, a few kinds, folders, tags, blocks and
              // places, as the pass over each is the same whatever cut it walks.
              const bool searched = (!kind || kind == ItemKind::Note) && (fo == 0 || fo == folders.size()) &&
                                    std::string_view(tag) != "lavoro";
              for (std::size_t q = 0; q < queries.size(); ++q) {
                const auto& query = queries[q];
                const bool plain = q < 2;
                if (!plain && !searched) continue;
                records::ItemWindowOptions o;
                o.favorites_first = first;
                const auto all = items_window_scan_locked(query, filters, o);
                const std::uint32_t n = static_cast<std::uint32_t>(all.total);
                std::vector<records::ItemWindowOptions> asks;
                for (const std::uint32_t from : {0u, 1u, 2u, 5u, n > 0 ? n - 1 : 0u, n, n + 3})
                  for (const std::uint32_t count : {0u, 1u, 4u, 100u}) {
                    if (!plain && (from == 1 || from == 5 || count == 0)) continue;
                    o.from = from;
                    o.count = count;
                    asks.push_back(o);
                  }
                for (std::size_t k = 0; k < ids.size(); k += plain ? 1 : 3) {
                  o.from = static_cast<std::uint32_t>(k * 3 % (n + 2));
                  o.count = static_cast<std::uint32_t>(k % 5 == 0 ? 100 : k % 4);
                  o.find = ids[k];
                  asks.push_back(o);
                }
                for (std::size_t a = 0; a < asks.size(); ++a) {
                  const auto pass = [&] {
                    std::lock_guard lock(s.session_lock);
                    return items_window_scan(s.session->index, query, filters, SearchSort::Title, asks[a]);
                  }();
                  if (a < 2) {
                    std::lock_guard lock(s.session_lock);
                    auto kept = items_window_kept(s.session->index, query, filters, SearchSort::Title, asks[a]);
                    ASSERT_TRUE(kept && kept->has_value()) << step;
                  }
                  const auto run = items_window_run(s, query, filters, SearchSort::Title, asks[a]);
                  ASSERT_TRUE(pass && run) << step;
                  ASSERT_EQ(window_text(*run), window_text(*pass))
                      << step << ": scope " << records::enum_name(scope) << " kind "
                      << (kind ? records::enum_name(*kind) : "-") << " folder " << fo << " tag " << tag
                      << " favourites first " << first << " from " << asks[a].from << " count " << asks[a].count
                      << " find " << asks[a].find.value_or("-") << " query [" << query << "]";
                }
              }
            }
  }

  records::ItemWindow items_window_scan_locked(const std::string& query, const SearchFilters& filters,
                                               const records::ItemWindowOptions& o) {
    std::lock_guard lock(service->session_lock);
    auto r = items_window_scan(service->session->index, query, filters, SearchSort::Title, o);
    if (!r) throw std::runtime_error("scan");
    return *r;
  }
};

TEST_F(KeptOrderTest, PlainListMatchesThePassAfterEveryChange) {
  auto& s = open();
  const V pool{"Banca", "banca", "B\xC3\xA1nca", "Banca", "\xC3\x88lite", "elite", "Elite", "Zeta", "\xC3\xA0" "b",
               "Il conto corrente della banca Alfa", "Il conto corrente della banca alfa",
               "Il conto corrente della banca \xC3\x80lfa", "Il conto corrente della banca", "\xC3\x96konomie",
               "ab", "Ab", "a b"};
  const auto folder_a = put({ItemKind::Folder, "Cartella", false, "", {}});
  const auto folder_b = put({ItemKind::Folder, "cartella", true, "", {}});
  const auto folder_gone = put({ItemKind::Folder, "Vecchia", false, "", {}});
  ASSERT_TRUE(item_trash_run(s, folder_gone, true));
  std::vector<std::string> made;
  for (std::size_t i = 0; i < 40; ++i) {
    Planned plan{i % 5 == 3 ? ItemKind::Note : ItemKind::Login, pool[i % pool.size()], i % 3 == 0, "", {}};
    if (i % 3 == 1) plan.folder = folder_a;
    if (i % 5 == 2) plan.folder = folder_b;
    if (i % 4 == 0) plan.tags.push_back("casa");
    if (i % 7 == 0) plan.tags.push_back("lavoro");
    if (i % 4 == 1) plan.username = i % 8 == 1 ? "Mario.Rossi" : "elena";
    if (i % 6 == 2) plan.url = "https://banca-" + std::to_string(i) + ".example";
    made.push_back(put(plan));
    if (i % 6 == 5) {
      ASSERT_TRUE(item_trash_run(s, made.back(), true));
    }
  }
  expect_kept_equals_pass("unlock");

  // A save that renames: to the end of the list, then onto an existing title.
  auto plan = planned[made[0]];
  plan.title = "Zzz in fondo";
  put(plan, made[0]);
  expect_kept_equals_pass("rename to the end");
  plan = planned[made[7]];
  plan.title = "banca";
  put(plan, made[7]);
  expect_kept_equals_pass("rename onto an equal title");

  plan = planned[made[1]];
  plan.favorite = !plan.favorite;
  put(plan, made[1]);
  expect_kept_equals_pass("favourite toggled");

  ASSERT_TRUE(item_trash_run(s, made[2], true));
  expect_kept_equals_pass("to the trash");
  ASSERT_TRUE(item_trash_run(s, made[5], false));
  expect_kept_equals_pass("back from the trash");
  ASSERT_TRUE(item_delete_run(s, made[11]));
  planned.erase(made[11]);
  expect_kept_equals_pass("deleted");

  plan = planned[made[4]];
  plan.folder = folder_a;
  put(plan, made[4]);
  expect_kept_equals_pass("moved into a folder");
  // A folder deleted for good takes its members out of it.
  ASSERT_TRUE(item_trash_run(s, folder_b, true));
  ASSERT_TRUE(item_delete_run(s, folder_b));
  planned.erase(folder_b);
  for (auto& [id, kept] : planned)
    if (kept.folder == folder_b) kept.folder.clear();
  expect_kept_equals_pass("folder deleted");

  const auto csv = tmp / "import.csv";
  spit(csv,
       "name,url,username,password,note\n"
       "Banca,https://banca.example,ann,pw-1,\n"
       "\xC3\xA8lite,https://elite.example,bob,pw-2,\n"
       "Aaa primo,https://primo.example,cy,pw-3,\n");
  records::ImportOptionsDto options;
  options.skip_existing = false;
  auto imported = import_commit_apply(s, csv.string(), options);
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->imported, 3u);
  {
    std::lock_guard lock(s.session_lock);
    for (const auto& [id, e] : s.session->index)
      if (!planned.contains(core::id_to_hex(id))) planned[core::id_to_hex(id)] = {e.kind, e.title, false, "", {}};
  }
  expect_kept_equals_pass("import");

  ASSERT_TRUE(trash_empty_run(s));
  {
    std::lock_guard lock(s.session_lock);
    std::erase_if(planned, [&](const auto& kv) { return !s.session->index.contains(id_of(kv.first)); });
  }
  expect_kept_equals_pass("trash emptied");
}

// Only the title sort is cut from the kept order, with or without terms; other sorts and the code
// and id filters take the pass.
TEST_F(KeptOrderTest, OnlyTheTitleSortIsCut) {
  auto& s = open();
  const auto one = put({ItemKind::Login, "Uno", true, "", {"casa"}});
  put({ItemKind::Login, "Due", false, "", {}});
  struct Case {
    std::string query;
    SearchSort sort;
    bool totp_only;
    bool only;
    bool cut;
  };
  const Case cases[] = {{"", SearchSort::Title, false, false, true},   {"  ", SearchSort::Title, false, false, true},
                        {"u", SearchSort::Title, false, false, true},  {"", SearchSort::Modified, false, false, false},
                        {"u", SearchSort::Modified, false, false, false}, {"u", SearchSort::Title, true, false, false},
                        {"", SearchSort::Created, false, false, false}, {"", SearchSort::Title, true, false, false},
                        {"", SearchSort::Title, false, true, false}};
  for (const auto& c : cases) {
    records::ItemWindowOptions o;
    o.count = 10;
    o.totp_only = c.totp_only;
    if (c.only) o.only.emplace(V{one});
    std::lock_guard lock(s.session_lock);
    auto kept = items_window_kept(s.session->index, c.query, {}, c.sort, o);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), c.cut) << "[" << c.query << "] " << records::enum_name(c.sort);
  }
}

}  // namespace
}  // namespace quorel::service::test
