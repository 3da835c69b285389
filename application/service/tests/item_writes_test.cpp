/*
 * Runs saves, trashing, restoring and deletion through the service and checks their effect in
 * three places: the search results, the stored record, and the vault's change counter with its
 * remembered copy. Counters are read before and after a step, so a test can tell one write from
 * several and from none. Refused saves are checked for their exact error and for leaving the
 * counter alone. The last test plants a scanned QR code in the session and follows its token until
 * a save uses it up.
 */
#include <functional>

#include "items_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

using records::ItemKind;
using records::SearchFilters;
using records::SearchScope;
using V = std::vector<std::string>;

TEST_F(ItemsTest, SaveTrashRestoreDeleteRoundTrip) {
  auto& s = open();
  // Baseline for the counter: creating one item must raise it by exactly one, and the remembered
  // copy must follow.
  const auto c0 = vault_counter();
  clock->set_unix(5000);
  auto in = input(ItemKind::Login, " Posta ");
  in.password.emplace("pw-di-prova");
  auto created = item_save_run(s, std::move(in));
  ASSERT_TRUE(created);
  // The spaces around the typed title are gone in the answer.
  EXPECT_EQ(created->title, "Posta");
  EXPECT_EQ(created->created_at, 5000);
  EXPECT_EQ(created->modified_at, 5000);
  const auto id = created->id;
  EXPECT_EQ(vault_counter(), c0 + 1);
  EXPECT_EQ(remembered_counter(), c0 + 1);
  EXPECT_EQ(titles("posta"), V{"Posta"});

  // An update keeps the creation time and what the input leaves out of its secrets.
  clock->set_unix(6000);
  // The input carries no password, yet has_password below stays true: a missing secret means keep
  // it, not clear it.
  auto update = input(ItemKind::Login, "Posta nuova");
  update.id.emplace(id);
  auto updated = item_save_run(s, std::move(update));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->created_at, 5000);
  EXPECT_EQ(updated->modified_at, 6000);
  EXPECT_TRUE(updated->has_password);
  EXPECT_EQ(titles("posta"), V{"Posta nuova"});

  clock->set_unix(7000);
  auto trashed = item_trash_run(s, id, true);
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->trashed_at, 7000);
  EXPECT_EQ(trashed->modified_at, 7000);
  EXPECT_EQ(titles(""), V{});
  SearchFilters trash;
  trash.scope = SearchScope::Trash;
  EXPECT_EQ(titles("", trash), V{"Posta nuova"});
  // Taken after the first trashing, so the repeated call below can be shown to write nothing.
  const auto c_trashed = vault_counter();
  EXPECT_EQ(remembered_counter(), c_trashed);

  // Already in the trash: answered, nothing written, the first trash time kept.
  clock->set_unix(7500);
  EXPECT_EQ(item_trash_run(s, id, true)->trashed_at, 7000);
  EXPECT_EQ(vault_counter(), c_trashed);

  auto restored = item_trash_run(s, id, false);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->trashed_at, std::nullopt);
  EXPECT_EQ(titles(""), V{"Posta nuova"});
  // The item has just been restored, and a live item cannot be deleted for good; it has to go back
  // to the trash first.
  EXPECT_EQ(item_delete_run(s, id).error(),
            (AppError{"si eliminano definitivamente solo le voci nel cestino", ErrorKind::InvalidInput}));

  ASSERT_TRUE(item_trash_run(s, id, true));
  const auto before_delete = vault_counter();
  ASSERT_TRUE(item_delete_run(s, id));
  EXPECT_EQ(vault_counter(), before_delete + 1);
  EXPECT_EQ(remembered_counter(), before_delete + 1);
  EXPECT_EQ(titles("", trash), V{});
  EXPECT_EQ(item_get_run(s, id).error().kind, ErrorKind::NotFound);
  {
    // The session is read directly here, so the lock is held for these two checks: the item must
    // be gone from the index in memory and from the database.
    std::lock_guard lock(s.session_lock);
    EXPECT_TRUE(s.session->index.empty());
    EXPECT_EQ(storage::record_read(s.session->db, id_of(id)).error().kind, storage::StorageErrorKind::NotFound);
  }
}

TEST_F(ItemsTest, DeletingAFolderReleasesItsMembers) {
  auto& s = open();
  const auto folder = save(input(ItemKind::Folder, "Cartella"));
  std::vector<std::string> members;
  for (const auto* title : {"Uno", "Due"}) {
    auto in = input(ItemKind::Login, title);
    in.folder_id.emplace(folder);
    members.push_back(save(std::move(in)));
  }
  ASSERT_TRUE(item_trash_run(s, members[1], true));  // a trashed member is released too
  ASSERT_TRUE(item_trash_run(s, folder, true));
  // A trashed folder takes no new members.
  auto late = input(ItemKind::Login, "Tardi");
  late.folder_id.emplace(folder);
  // The answer is the same as for a folder that does not exist.
  EXPECT_EQ(item_save_run(s, std::move(late)).error().message, "cartella inesistente");

  clock->set_unix(9000);
  // Read after the refused save and just before the deletion, so the difference covers the
  // deletion alone.
  const auto c = vault_counter();
  ASSERT_TRUE(item_delete_run(s, folder));
  EXPECT_EQ(vault_counter(), c + 3);  // two members, then the folder
  for (const auto& m : members) {
    // Checked both in the stored record and through item_get_run, so the file and the service's
    // answer must agree. The new change time, 9000, shows that each member was rewritten.
    const auto item = stored(m);
    EXPECT_FALSE(item.folder);
    EXPECT_EQ(item.modified_at, 9000);
    EXPECT_EQ(item_get_run(s, m)->folder_id, std::nullopt);
  }
  // Release from the folder leaves the trash state as it was: "Uno" stays live and "Due" stays in
  // the trash.
  EXPECT_FALSE(stored(members[0]).trashed_at);
  EXPECT_TRUE(stored(members[1]).trashed_at);

  auto emptied = trash_empty_run(s);
  ASSERT_TRUE(emptied);
  // Only "Due" is left in the trash, since the folder was already deleted. A second emptying finds
  // nothing and writes nothing.
  EXPECT_EQ(emptied->deleted, 1u);
  EXPECT_EQ(titles(""), V{"Uno"});
  const auto c2 = vault_counter();
  EXPECT_EQ(trash_empty_run(s)->deleted, 0u);
  EXPECT_EQ(vault_counter(), c2);
}

TEST_F(ItemsTest, SaveRefusals) {
  auto& s = open();
  const auto folder = save(input(ItemKind::Folder, "Cartella"));
  const auto login = save_login("Accesso");
  const auto counter_before = vault_counter();
  // Each case starts from a valid new login titled "X" and edits it into one refusal, so the error
  // can be traced to that edit.
  struct Case {
    std::string_view name;
    std::function<void(records::ItemInput&)> edit;
    AppError error;
  };
  const Case cases[] = {
      {"kind changed",
       [&](records::ItemInput& in) {
         in.id.emplace(login);
         in.kind = ItemKind::Note;
         in.title.assign("");  // the kind is checked before any field
       },
       {"il tipo di una voce non si cambia", ErrorKind::InvalidInput}},
      {"folder in a folder",
       [&](records::ItemInput& in) {
         in.kind = ItemKind::Folder;
         in.folder_id.emplace(folder);
       },
       {"le cartelle non si annidano", ErrorKind::InvalidInput}},
      {"item in itself",
       [&](records::ItemInput& in) {
         in.id.emplace(login);
         // An item filed in itself gets the nesting error, although a login used as a folder for
         // another item gets "cartella inesistente" in the next case. The self check therefore has
         // to come first.
         in.folder_id.emplace(login);
       },
       {"le cartelle non si annidano", ErrorKind::InvalidInput}},
      {"folder that is a login",
       [&](records::ItemInput& in) { in.folder_id.emplace(login); },
       {"cartella inesistente", ErrorKind::InvalidInput}},
      {"folder id malformed",
       [&](records::ItemInput& in) { in.folder_id.emplace("xyz"); },
       {"id non valido", ErrorKind::InvalidInput}},
      {"unknown id",
       [&](records::ItemInput& in) { in.id.emplace(std::string(32, '0')); },
       {"voce inesistente", ErrorKind::NotFound}},
      {"token and typed code",
       [&](records::ItemInput& in) {
         // No scan is pending in this session, so this error instead of the stale scan one shows
         // that the clash is checked before the token is looked up.
         in.totp.emplace("JBFHX9CSUMMI2IFV");
         in.totp_token.emplace("t");
       },
       {"codice 2FA scritto e letto dal QR insieme: scegline uno", ErrorKind::InvalidInput}},
      {"token without a scan",
       [&](records::ItemInput& in) { in.totp_token.emplace("t"); },
       {"la lettura del QR non è più valida: leggi di nuovo il QR", ErrorKind::InvalidInput}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = input(ItemKind::Login, "X");
    c.edit(in);
    auto r = item_save_run(s, std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refusals may have written anything.
  EXPECT_EQ(vault_counter(), counter_before);

  // An update without a folder takes the item out of its folder.
  auto filed = input(ItemKind::Login, "Archiviata");
  filed.folder_id.emplace(folder);
  const auto id = save(std::move(filed));
  EXPECT_EQ(item_get_run(s, id)->folder_id, folder);
  auto out = input(ItemKind::Login, "Archiviata");
  out.id.emplace(id);
  EXPECT_EQ(item_save_run(s, std::move(out))->folder_id, std::nullopt);

  lock_vault(s);
  EXPECT_EQ(item_save_run(s, input(ItemKind::Login, "X")).error(), vault_locked_error());
}

TEST_F(ItemsTest, QrTokenIsUsedOnceAndOnlyForItsItem) {
  auto& s = open();
  const auto a = save_login("A");
  const auto b = save_login("B");
  {
    std::lock_guard lock(s.session_lock);
    // Puts a scan in the session as if a QR code had been read for item a, so the test needs no
    // image.
    s.session->pending_qr = PendingQrScan{"gettone", core::SecretString("otpauth://totp/Letto?secret=JBFHX9CSUMMI2IFV"),
                                          id_of(a)};
  }
  // Without an id the save is for a new item, which can never be the one the scan was made for.
  auto with_token = [&](std::optional<std::string> id, std::string_view token) {
    auto in = input(ItemKind::Login, "T");
    if (id) in.id.emplace(*id);
    in.totp_token.emplace(token);
    return item_save_run(s, std::move(in));
  };
  const std::string other = "il codice 2FA letto dal QR appartiene a un'altra voce";
  const std::string stale = "la lettura del QR non è più valida: leggi di nuovo il QR";
  // The right token for the wrong item is refused without using up the scan; the save for item a
  // further down still succeeds with it.
  EXPECT_EQ(with_token(b, "gettone").error().message, other);
  EXPECT_EQ(with_token(std::nullopt, "gettone").error().message, other);
  // Tokens are compared with case, so one changed letter counts as a stale scan and not as another
  // item's.
  EXPECT_EQ(with_token(a, "gettonE").error().message, stale);
  // A field rule failing after the token matched leaves the scan pending.
  {
    auto in = input(ItemKind::Login, "");
    in.id.emplace(a);
    in.totp_token.emplace("gettone");
    EXPECT_EQ(item_save_run(s, std::move(in)).error().message, "titolo vuoto o troppo lungo");
  }
  auto saved = with_token(a, "gettone");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->totp);
  // What gets stored is the text from the scan, not the token the input carried.
  EXPECT_EQ(std::string(stored(a).totp->view()), "otpauth://totp/Letto?secret=JBFHX9CSUMMI2IFV");
  EXPECT_EQ(with_token(a, "gettone").error().message, stale);
}

}  // namespace
}  // namespace quorel::service::test
