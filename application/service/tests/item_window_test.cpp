/*
 * Checks windowed item listing against a reference built in the test: a full search is filtered,
 * reordered and cut by hand, and items_window_run must answer the same rows and totals. fill()
 * opens the vault and stores a fixed set of items, leaving their ids in save order in a list the
 * tests pick from by position, so it must run before folder or ids is used. Other tests ask where
 * one id stands, compare the counts with a tally over the full lists, and pin which errors a
 * locked vault still lets through.
 */
#include <algorithm>

#include "items_fixture.hpp"

namespace quorel::service::test {
namespace {

using records::ItemKind;
using records::ItemSummary;
using records::ItemWindowOptions;
using records::SearchFilters;
using records::SearchScope;
using records::SearchSort;
using V = std::vector<std::string>;

// No test here computes a code; rows only need to have one or not, so one text serves them all.
constexpr std::string_view kTotp = "otpauth://totp/Prova?secret=JBFHX9CSUMMI2IFV";

class ItemWindowTest : public ItemsTest {
 protected:
  std::string folder;
  // After fill(), ids[1] to ids[11] follow the order of the rows table and ids.back() is the
  // trashed "Cestino". Inserting or moving a row shifts the positions the tests pick, such as
  // ids[4] for "Posta".
  V ids;  // every item saved, folder first

  // A dozen items with favourites, codes, tags, a folder, equal titles, mixed case, different
  // times and one in the trash, so that each option moves some row.
  void fill() {
    open();
    // Saved before the rows because the filed ones need its id.
    folder = save(input(ItemKind::Folder, "Lavoro"));
    ids.push_back(folder);
    struct Row {
      std::string_view title;
      bool favorite;
      bool totp;
      std::string_view tag;
      bool filed;
      ItemKind kind;
    };
    const Row rows[] = {
        {"banca", true, true, "soldi", false, ItemKind::Login},   {"Alpha", false, false, "", true, ItemKind::Login},
        {"zeta", true, false, "soldi", true, ItemKind::Login},    {"Posta", false, true, "", false, ItemKind::Login},
        {"posta", true, false, "casa", false, ItemKind::Login},   {"Gemello", false, true, "casa", true, ItemKind::Login},
        {"Gemello", true, true, "", false, ItemKind::Login},      {"nota banca", false, false, "soldi", false, ItemKind::Note},
        {"Mario Rossi", true, false, "", true, ItemKind::Identity}, {"ufficio", false, false, "casa", false, ItemKind::Login},
        {"Cestino", true, true, "", false, ItemKind::Login},
    };
    std::int64_t when = 1000;
    for (const auto& r : rows) {
      // A save takes its creation and change times from this clock, so it is set before each one.
      clock->set_unix(when);
      when += (when / 1000) % 3 == 0 ? 0 : 500;  // some equal times
      auto in = input(r.kind, r.title);
      in.favorite = r.favorite;
      if (r.totp) in.totp.emplace(kTotp);
      if (!r.tag.empty()) in.tags.emplace_back(r.tag);
      if (r.filed) in.folder_id.emplace(folder);
      ids.push_back(save(std::move(in)));
      when += 1000;
    }
    clock->set_unix(when);
    // Works on the row saved last, so "Cestino" has to stay at the end of the table. A failing
    // ASSERT leaves fill() alone; the calling test goes on.
    ASSERT_TRUE(item_trash_run(*service, ids.back(), true));
  }

  std::vector<ItemSummary> full(std::string_view query, const SearchFilters& filters, SearchSort sort) {
    // A failed search is recorded as a test failure and answered as an empty list, so callers need
    // no check of their own.
    auto r = items_search_run(*service, query, filters, sort);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : std::vector<ItemSummary>{};
  }
};

// The list as the page builds it from the whole reply: filters, then favourites ahead.
std::vector<ItemSummary> shown(std::vector<ItemSummary> rows, const ItemWindowOptions& o) {
  // An unset `only` drops nothing, while one that is set but empty would drop each row. Ids in it
  // that the search did not return have no effect: the trashed ids[11] changes nothing in a search
  // of live items.
  std::erase_if(rows, [&](const ItemSummary& s) {
    if (o.totp_only && !s.has_totp) return true;
    return o.only && std::find(o.only->begin(), o.only->end(), s.id) == o.only->end();
  });
  // The partition must be stable, or the requested sort would be lost inside the favourites and
  // inside the rest.
  if (o.favorites_first) std::stable_partition(rows.begin(), rows.end(), [](const ItemSummary& s) { return s.favorite; });
  return rows;
}

// The window's own numbers are fixed at zero and its last member is left empty, so two texts can
// differ only through their rows.
std::string rows_json(const std::vector<ItemSummary>& rows) {
  core::SecretString out;
  records::JsonWriter w(out);
  records::value_write(w, records::ItemWindow{0, 0, 0, 0, rows, std::nullopt});
  return std::string(out.view());
}

V ids_of(const std::vector<ItemSummary>& rows) {
  V out;
  for (const auto& s : rows) out.push_back(s.id);
  return out;
}

// Asks for 11 searches x 3 sorts x 8 shapes x 8 stretches = 2112 windows. The full search runs
// once per search and sort, because shapes and stretches are applied to its result here in the
// test.
TEST_F(ItemWindowTest, EveryStretchIsTheSliceOfTheWholeList) {
  fill();
  SearchFilters trash;
  trash.scope = SearchScope::Trash;
  SearchFilters favorites;
  favorites.scope = SearchScope::Favorites;
  SearchFilters logins;
  logins.kind = ItemKind::Login;
  SearchFilters filed;
  filed.folder_id = folder;
  SearchFilters tagged;
  tagged.tag = "soldi";
  SearchFilters folders;
  folders.kind = ItemKind::Folder;
  struct Search {
    std::string_view query;
    SearchFilters filters;
  };
  const Search searches[] = {{"", {}},       {"banca", {}},   {"  POSTA ", {}}, {"", trash},   {"", favorites},
                             {"", logins},   {"", filed},     {"", tagged},     {"", folders}, {"nessuno", {}},
                             {"e", tagged}};
  // A mix that each option cuts differently: "banca" is a favourite with a code, "Posta" and the
  // first "Gemello" have a code only, "nota banca" has neither, and "Cestino" shows up only in the
  // trash.
  const V some = {ids[1], ids[4], ids[6], ids[8], ids[11]};
  std::vector<ItemWindowOptions> shapes;
  for (const bool favorites_first : {false, true})
    for (const bool totp_only : {false, true})
      for (const bool limited : {false, true}) {
        ItemWindowOptions o;
        o.favorites_first = favorites_first;
        o.totp_only = totp_only;
        if (limited) o.only = some;
        shapes.push_back(o);
      }
  // Against the ten live items, {7, 100} reaches past the end and gives three rows, {11, 2} and
  // {40, 5} start beyond it and give none, and {0, 0} asks for the totals alone.
  const std::pair<std::uint32_t, std::uint32_t> stretches[] = {{0, 100}, {0, 3}, {2, 4}, {5, 1}, {7, 100}, {11, 2}, {40, 5}, {0, 0}};
  for (const auto& search : searches)
    for (const auto sort : {SearchSort::Title, SearchSort::Modified, SearchSort::Created}) {
      const auto whole = full(search.query, search.filters, sort);
      // Taken by copy, since from and count are overwritten for each stretch.
      for (auto o : shapes) {
        const auto expected = shown(whole, o);
        // Favourites are counted only when they are put ahead; otherwise the window must answer 0
        // even if some rows are favourites.
        const auto favorites_ahead = o.favorites_first ? std::count_if(expected.begin(), expected.end(),
                                                                       [](const ItemSummary& s) { return s.favorite; })
                                                       : 0;
        for (const auto& [from, count] : stretches) {
          o.from = from;
          o.count = count;
          const auto what = ::testing::Message() << "query '" << search.query << "' sort " << static_cast<int>(sort)
                                                 << " favourites " << o.favorites_first << " codes " << o.totp_only
                                                 << " only " << o.only.has_value() << " from " << from << " count "
                                                 << count;
          auto w = items_window_run(*service, search.query, search.filters, sort, o);
          ASSERT_TRUE(w) << what << ": " << w.error().message;
          // matched counts the search before totp_only and only, total counts what they leave. For
          // an empty query with both set and favourites ahead, matched is 10, total is 3 ("banca",
          // "Posta", the first "Gemello") and favorites is 1.
          EXPECT_EQ(w->matched, whole.size()) << what;
          EXPECT_EQ(w->total, expected.size()) << what;
          EXPECT_EQ(w->favorites, static_cast<std::uint64_t>(favorites_ahead)) << what;
          // The requested start comes back unclamped: 40 stays 40 even with ten rows.
          EXPECT_EQ(w->from, from) << what;
          // Both ends are clamped so the iterators stay inside the list. With ten rows, from 7 and
          // count 100 give 7 to 10, and from 11 gives 10 to 10, an empty slice.
          const auto begin = std::min<std::size_t>(from, expected.size());
          const auto end = std::min<std::size_t>(begin + count, expected.size());
          const std::vector<ItemSummary> slice(expected.begin() + static_cast<std::ptrdiff_t>(begin),
                                               expected.begin() + static_cast<std::ptrdiff_t>(end));
          EXPECT_EQ(ids_of(w->rows), ids_of(slice)) << what;
          // The rows are the same summaries, field for field.
          EXPECT_EQ(rows_json(w->rows), rows_json(slice)) << what;
        }
      }
    }
}

TEST_F(ItemWindowTest, FindsWhereAnIdStandsInTheListAsShown) {
  fill();
  ItemWindowOptions o;
  o.favorites_first = true;
  // A window of one row shows that found counts along the whole list as shown, not within the rows
  // returned.
  o.count = 1;
  const auto expected = ids_of(shown(full("", {}, SearchSort::Modified), o));
  ASSERT_FALSE(expected.empty());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    o.find = expected[i];
    auto w = items_window_run(*service, "", {}, SearchSort::Modified, o);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->found, std::optional<std::uint64_t>(i)) << expected[i];
  }
  // The folder and the trashed item are not in the list; neither is an unknown id.
  for (const auto& absent : {folder, ids.back(), std::string(32, '0')}) {
    o.find = absent;
    auto w = items_window_run(*service, "", {}, SearchSort::Modified, o);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->found, std::nullopt) << absent;
  }
}

TEST_F(ItemWindowTest, CountsAgreeWithTheWholeLists) {
  fill();
  // A second tag on one item, a favourite in the trash and a trashed item filed and tagged, so each
  // count has something to skip.
  auto extra = input(ItemKind::Card, "carta");
  extra.tags.emplace_back("soldi");
  extra.tags.emplace_back("viaggi");
  extra.folder_id.emplace(folder);
  save(std::move(extra));
  // A trashed item with a tag of its own, a tag live items have and the folder: none counts.
  auto binned = input(ItemKind::Login, "cestinata");
  binned.tags.emplace_back("soldi");
  binned.tags.emplace_back("solo-cestino");
  binned.folder_id.emplace(folder);
  ASSERT_TRUE(item_trash_run(*service, save(std::move(binned)), true));
  SearchFilters trash;
  trash.scope = SearchScope::Trash;
  const auto live = full("", {}, SearchSort::Title);
  records::ItemCounts expected;
  expected.all = live.size();
  expected.trash = full("", trash, SearchSort::Title).size();
  for (const auto& s : live) {
    if (s.favorite) ++expected.favorites;
    // Keys appear in these maps only when a live item has them, so the comparisons below would
    // also catch an extra key with a count of zero.
    ++expected.kinds[std::string(records::enum_name(s.kind))];
    if (s.folder_id) ++expected.folders[*s.folder_id];
    // An item counts once under each of its tags: "soldi" reaches 4 with "banca", "zeta", "nota
    // banca" and "carta", while the trashed "cestinata" adds nothing.
    for (const auto& tag : s.tags) ++expected.tags[tag];
  }
  // "Cestino" and "cestinata". Fixing the number here keeps the trash comparison from passing on
  // two empty lists.
  ASSERT_EQ(expected.trash, 2u);
  auto counts = items_counts_run(*service);
  ASSERT_TRUE(counts);
  EXPECT_FALSE(counts->tags.contains("solo-cestino"));
  EXPECT_EQ(counts->all, expected.all);
  EXPECT_EQ(counts->favorites, expected.favorites);
  EXPECT_EQ(counts->trash, expected.trash);
  EXPECT_EQ(counts->kinds, expected.kinds);
  EXPECT_EQ(counts->folders, expected.folders);
  EXPECT_EQ(counts->tags, expected.tags);
}

TEST_F(ItemWindowTest, ArgumentsAreCheckedAsTheSearchChecksThem) {
  // Started but with no vault open, so an argument error below proves that the argument is checked
  // before the lock.
  auto& s = start();
  ItemWindowOptions o;
  o.count = 10;
  EXPECT_EQ(items_window_run(s, std::string(257, 'x'), {}, SearchSort::Title, o).error().message, "ricerca troppo lunga");
  SearchFilters bad_folder;
  bad_folder.folder_id = "zz";
  EXPECT_EQ(items_window_run(s, "", bad_folder, SearchSort::Title, o).error().message, "id non valido");
  EXPECT_EQ(items_window_run(s, "", {}, SearchSort::Title, o).error(), vault_locked_error());
  EXPECT_EQ(items_counts_run(s).error(), vault_locked_error());
  auto bad_only = o;
  // The first id has a valid form, so the refusal comes from the second: the list is checked past
  // its first entry.
  bad_only.only = V{std::string(32, 'a'), "nope"};
  EXPECT_EQ(items_window_run(s, "", {}, SearchSort::Title, bad_only).error(),
            (AppError{"id non valido", ErrorKind::InvalidInput}));
  auto bad_find = o;
  bad_find.find = std::string(31, 'a');
  EXPECT_EQ(items_window_run(s, "", {}, SearchSort::Title, bad_find).error(),
            (AppError{"id non valido", ErrorKind::InvalidInput}));
}

}  // namespace
}  // namespace quorel::service::test
