/*
 * Checks the steps that filter, split, pair and convert lists, running them on hand-made items,
 * keys and server replies without starting a service. Inputs are arranged so that a wrong filter,
 * a re-sorted list or a swapped pair changes the result. Ids built from small numbers let the
 * expectations name entries by number. The last test also pins an all-or-nothing rule: one
 * unacceptable record fails the whole conversion instead of being dropped from it.
 */
#include "collect.hpp"
#include "vault_fixture.hpp"

namespace quorel::service::test {
namespace {

storage::StoredItem stored(std::uint8_t n, core::Item item) { return {ordered_id(n), 1, std::move(item)}; }

// Both collectors get the same seven entries but filter differently: the domain flags skip only
// the note, while the breach candidates also skip the trashed login and the one with an empty
// password.
TEST(CollectSteps, ImportantLoginsAndBreachCandidates) {
  core::WipedList<storage::StoredItem> entries;
  entries.push_back(stored(1, login_item({"Sub", "https://login.github.com/x", "a", "pw", ""})));
  entries.push_back(stored(2, login_item({"Suffix", "https://notgithub.com", "a", "pw", ""})));
  entries.push_back(stored(3, login_item({"NoUrl", "", "a", "pw", ""})));
  entries.push_back(stored(4, login_item({"Trash", "https://github.com", "a", "pw", "", 1, true})));
  entries.push_back(stored(5, login_item({"Empty", "https://github.com", "a", "", ""})));
  entries.push_back(stored(6, kind_item(core::ItemKind::Note, "Note")));
  entries.push_back(stored(7, login_item({"Host only", "://", "a", "pw", ""})));

  const auto flags = item_domain_flags(entries);
  ASSERT_EQ(flags.size(), 6u);  // every login, trashed included; the note left out
  // Id 6 is the note, so the list jumps from 5 to 7. Entry 1 counts as important because
  // login.github.com is a subdomain of github.com; entry 2 merely ends in the same letters, with
  // no dot before them, and does not. A missing or hostless address gives false, not an error.
  const std::vector<std::pair<std::uint8_t, bool>> expected = {{1, true}, {2, false}, {3, false},
                                                               {4, true}, {5, true},  {7, false}};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    EXPECT_EQ(flags[i].id, ordered_id(expected[i].first)) << i;
    EXPECT_EQ(flags[i].important, expected[i].second) << i;
  }

  const auto candidates = breach_candidates_collect(entries);
  std::vector<core::Id> ids;
  for (const auto& c : candidates) ids.push_back(c.id);
  // A login needs a password to be a candidate, not an address: 3 and 7 stay in, while 4 (trashed)
  // and 5 (no password) drop out.
  EXPECT_EQ(ids, (std::vector<core::Id>{ordered_id(1), ordered_id(2), ordered_id(3), ordered_id(7)}));
  EXPECT_EQ(candidates.front().digest.size(), 40u);
}

TEST(CollectSteps, QueryTermsAndIndexIds) {
  EXPECT_EQ(query_terms_collect("alfa   \tbeta"), (std::vector<std::string>{"alfa", "beta"}));
  // The ideographic space U+3000 and the no-break space U+00A0 separate terms just as ASCII blanks
  // do, and separators at either end add no empty term.
  EXPECT_EQ(query_terms_collect("\u3000uno\u00a0due\n"), (std::vector<std::string>{"uno", "due"}));
  EXPECT_TRUE(query_terms_collect(" \t ").empty());

  ItemIndex index;
  core::Item in_folder = login_item({"A", "", "a", "p", ""});
  in_folder.folder = ordered_id(9);
  item_summary_build(index, ordered_id(1), in_folder);
  item_summary_build(index, ordered_id(2), login_item({"B", "", "a", "p", "", 1, true}));
  core::Item other = login_item({"C", "", "a", "p", ""});
  other.folder = ordered_id(8);
  item_summary_build(index, ordered_id(3), other);
  EXPECT_EQ(trashed_ids_collect(index), std::vector<core::Id>{ordered_id(2)});
  EXPECT_EQ(folder_ids_collect(index, ordered_id(9)), std::vector<core::Id>{ordered_id(1)});
}

TEST(CollectSteps, RenewedKeysCarryNewSalts) {
  // Ids of different lengths and salts of different fill make it visible if the entries of the two
  // keys are mixed up.
  std::vector<storage::HardwareKeyCredential> keys(2);
  keys[0].credential_id = {1, 2, 3};
  keys[0].salt.fill(7);
  keys[1].credential_id = {4};
  keys[1].salt.fill(9);
  const auto stored_ones = credential_ids_collect(keys);
  ASSERT_EQ(stored_ones.size(), 2u);
  EXPECT_EQ(stored_ones[1].credential_id, keys[1].credential_id);
  EXPECT_EQ(stored_ones[1].salt, keys[1].salt);
  EXPECT_EQ(key_names_collect(keys), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4}}));

  auto renewed = hardware_key_entries_renew(keys);
  ASSERT_TRUE(renewed.has_value());
  const auto offered = key_entries_collect(*renewed);
  ASSERT_EQ(offered.size(), 2u);
  // A renewed entry holds two salts: the one in use, kept as current_salt, and a new one under
  // fresh. The offered list must carry the new one, still paired with the same credential id.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*renewed)[i].current_salt, keys[i].salt);
    EXPECT_EQ(offered[i].credential_id, keys[i].credential_id);
    EXPECT_EQ(offered[i].salt, (*renewed)[i].fresh.salt);
    EXPECT_NE(offered[i].salt, keys[i].salt);
  }
}

TEST(CollectSteps, ImportPairsKeepOrderAndEqualities) {
  ItemPairs folders;
  folders.emplace_back(ordered_id(1), kind_item(core::ItemKind::Folder, "F"));
  ItemPairs entries;
  entries.emplace_back(ordered_id(2), kind_item(core::ItemKind::Note, "N1"));
  entries.emplace_back(ordered_id(3), kind_item(core::ItemKind::Note, "N2"));
  const auto all = import_items_collect(std::move(folders), std::move(entries));
  // Folders come first, then the entries in their given order; with F at 0 and N2 at 2, N1 can
  // only be at 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].second.title.view(), "F");
  EXPECT_EQ(all[2].second.title.view(), "N2");

  core::Address a, b;
  a.city.emplace("Roma");
  EXPECT_FALSE(address_equals(a, b));
  b.city.emplace("Roma");
  EXPECT_TRUE(address_equals(a, b));
  b.street.emplace("");
  EXPECT_FALSE(address_equals(a, b));  // an empty member is not an absent one
  core::IdentityDocument x, y;
  x.expires_on = core::CalendarDate{2030, 1, 2};
  EXPECT_FALSE(identity_document_equals(x, y));
  y.expires_on = x.expires_on;
  EXPECT_TRUE(identity_document_equals(x, y));
}

TEST(CollectSteps, ServerListsKeepServerOrderAndARefusedRecordRefusesAll) {
  auto device = [](char last, const char* state) {
    records::DeviceReply d;
    d.id = std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f") + last;
    d.sistema = "windows";
    d.stato = state;
    d.collegato_il = records::DateValue::of_text("2024-05-01");
    return d;
  };
  // The ids run 2 then 1, so a converter that sorted by id would fail the checks below.
  std::vector<records::DeviceReply> devices{device('2', "attivo"), device('1', "in_pausa")};
  const auto converted = sync_devices_convert(devices);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ(converted->at(0).id.back(), '2');
  EXPECT_EQ(converted->at(1).state, records::DeviceState::Paused);
  // This state is not accepted, and the two good devices before it do not save the call. An empty
  // list, by contrast, converts to an empty list.
  devices.push_back(device('3', "scollegato"));
  EXPECT_FALSE(sync_devices_convert(devices));
  EXPECT_TRUE(sync_devices_convert({}).value().empty());

  auto backup = [](char last, const char* vault) {
    records::BackupReply b;
    b.id = std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f") + last;
    b.cassaforte = vault;
    b.creato_il = records::DateValue::of_text("2024-05-01");
    b.caricato_il = records::DateValue::of_text("2024-05-02");
    return b;
  };
  const std::map<std::string, std::string> names = {{"00112233445566778899aabbccddeeff", "Casa"}};
  // The second vault id is the upper-case form of the key in names, so finding "Casa" needs a
  // match that ignores case. The first id has no local vault, which leaves the name absent but
  // keeps the entry.
  std::vector<records::BackupReply> backups{backup('9', "ffeeddccbbaa99887766554433221100"),
                                            backup('8', "00112233445566778899AABBCCDDEEFF")};
  const auto entries = cloud_backups_convert(backups, names);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).id.back(), '9');
  EXPECT_FALSE(entries->at(0).local_vault_name);
  EXPECT_EQ(entries->at(1).local_vault_name, "Casa");
  // A vault id of four digits is refused, and being first in the list it takes the two valid
  // records after it down as well.
  backups.insert(backups.begin(), backup('7', "0011"));
  EXPECT_FALSE(cloud_backups_convert(backups, names));
}

}  // namespace
}  // namespace quorel::service::test
