// The item commands of the program's table, on a real service with the in-memory adapters:
// argument rejections word for word, and the service's own order of checks with no vault open.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "envelopes.hpp"
#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::commands {
namespace {

using testing::Harness;
using testing::failure;

// Each test gets its own folder, service and harness, with the service registered before the first
// call goes out. Calls then take the full path through the harness: sent to the host's sink,
// answered on the test thread's loop, and compared as text.
class ItemCommandsTest : public ::testing::Test {
 protected:
  // Only the harness needs an argument, so the other members are default-built. They are declared
  // ahead of it and are ready when the body uses them.
  ItemCommandsTest() : harness_(command_table()) {
    auto folders = testing::service_folders_in(tmp_.path());
    service_ = service::service_new(std::move(folders), doubles_.adapters());
    harness_.host().state().register_service(service_);
  }

  // Demands a resolved call, even where the test expects a failure: a refusal by the service is an
  // ordinary reply with a failure envelope. Only arguments that cannot be read reject the call,
  // and those go through `harness_.rejection`.
  std::string reply(std::string_view command, std::string_view payload) {
    return harness_.reply(harness_.send(std::string(command), payload));
  }

  // Declaration order matters, because members are destroyed in reverse: the harness with its host
  // goes first, then this handle on the service, then the doubles, and the folder last.
  service::testing::TempFolder tmp_;
  service::testing::Doubles doubles_;
  std::shared_ptr<service::AppService> service_;
  Harness harness_;
};


// No vault is open here, yet none of the answers says "locked": reading the arguments comes before
// anything the service checks.
TEST_F(ItemCommandsTest, ArgumentsThatCannotBeReadRejectTheCallWithTheReadersText) {
  // The views point at string literals, which live for the whole program, so the table owns no
  // text.
  struct Case {
    std::string_view command;
    std::string_view payload;
    std::string_view text;
  };
  // An absent top-level argument is a "missing required key", while an absent member inside one,
  // such as `scope` or `kind`, is a "missing field". A null counts as present but of the wrong
  // type. For `from`, -1 is an integer outside u32, hence "invalid value" and not "invalid type".
  // The payload `[]` is read like an object without keys.
  const Case cases[] = {
      {"items_search", R"({"filters":{"scope":"all"},"sort":"title"})",
       "invalid args `query` for command `items_search`: command items_search missing required key query"},
      {"items_search", R"({"query":null,"filters":{"scope":"all"},"sort":"title"})",
       "invalid args `query` for command `items_search`: invalid type: null, expected a string"},
      // The query is read first: its fault wins over the sort's.
      {"items_search", R"({"query":1,"filters":{"scope":"all"}})",
       "invalid args `query` for command `items_search`: invalid type: integer `1`, expected a string"},
      {"items_search", R"({"query":"","filters":{"scope":"all"}})",
       "invalid args `sort` for command `items_search`: command items_search missing required key sort"},
      {"items_search", R"({"query":"","filters":{"scope":"all"},"sort":"name"})",
       "invalid args `sort` for command `items_search`: unknown variant `name`, expected one of `title`, "
       "`modified`, `created`"},
      {"items_search", R"({"query":"","filters":{},"sort":"title"})",
       "invalid args `filters` for command `items_search`: missing field `scope`"},
      {"items_search", R"({"query":"","filters":{"scope":"all","kind":"password"},"sort":"title"})",
       "invalid args `filters` for command `items_search`: unknown variant `password`, expected one of `login`, "
       "`note`, `card`, `identity`, `folder`"},
      {"items_window", R"({"query":"","filters":{"scope":"all"},"sort":"title","count":40,"favoritesFirst":true,"totpOnly":false})",
       "invalid args `from` for command `items_window`: command items_window missing required key from"},
      {"items_window", R"({"query":"","filters":{"scope":"all"},"sort":"title","from":-1,"count":40,"favoritesFirst":true,"totpOnly":false})",
       "invalid args `from` for command `items_window`: invalid value: integer `-1`, expected u32"},
      {"items_window", R"({"query":"","filters":{"scope":"all"},"sort":"title","from":0,"count":40,"favoritesFirst":1,"totpOnly":false})",
       "invalid args `favoritesFirst` for command `items_window`: invalid type: integer `1`, expected a boolean"},
      {"items_window", R"({"query":"","filters":{"scope":"all"},"sort":"title","from":0,"count":40,"favoritesFirst":true,"totpOnly":false,"only":"ab"})",
       "invalid args `only` for command `items_window`: invalid type: string \"ab\", expected a sequence"},
      {"item_get", "{}", "invalid args `id` for command `item_get`: command item_get missing required key id"},
      {"item_reveal", R"({"id":"x"})",
       "invalid args `field` for command `item_reveal`: command item_reveal missing required key field"},
      {"item_copy", R"({"id":"x","field":3})",
       "invalid args `field` for command `item_copy`: invalid type: integer `3`, expected a string"},
      {"totp_code", R"({"id":null})", "invalid args `id` for command `totp_code`: invalid type: null, expected a string"},
      {"item_save", "{}", "invalid args `item` for command `item_save`: command item_save missing required key item"},
      {"item_save", R"({"item":null})",
       "invalid args `item` for command `item_save`: invalid type: null, expected struct ItemInput"},
      {"item_save", R"({"item":{"title":"Banca"}})", "invalid args `item` for command `item_save`: missing field `kind`"},
      {"item_save", R"({"item":{"title":"Banca","kind":"secret"}})",
       "invalid args `item` for command `item_save`: unknown variant `secret`, expected one of `login`, `note`, "
       "`card`, `identity`, `folder`"},
      {"item_trash", R"({"id":["a"]})",
       "invalid args `id` for command `item_trash`: invalid type: sequence, expected a string"},
      {"item_restore", "[]",
       "invalid args `id` for command `item_restore`: command item_restore missing required key id"},
      {"item_delete", R"({"id":false})",
       "invalid args `id` for command `item_delete`: invalid type: boolean `false`, expected a string"},
  };
  // Each call is awaited before the next is sent. All cases share one assertion, so the command
  // and payload are printed to tell which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(harness_.rejection(harness_.send(std::string(c.command), c.payload)), c.text) << c.command << " " << c.payload;
  }
}

// Most calls here have something wrong besides the closed vault, so the error that comes back
// shows which check ran first.
TEST_F(ItemCommandsTest, WithNoVaultOpenTheServiceChecksInItsOwnOrder) {
  const std::string locked = failure("locked", "la cassaforte è bloccata");
  // Texts that can be judged without the vault are judged first.
  EXPECT_EQ(reply("items_search", R"({"query":")" + std::string(257, 'a') + R"(","filters":{"scope":"all"},"sort":"title"})"),
            failure("invalid_input", "ricerca troppo lunga"));
  // At 256 characters the query passes the length check and the call gets as far as the closed
  // vault; the 257 above is the first length refused.
  EXPECT_EQ(reply("items_search", R"({"query":")" + std::string(256, 'a') + R"(","filters":{"scope":"all"},"sort":"title"})"),
            locked);
  // This folder id has 31 hex digits, one short of a full id, and is refused although no vault is
  // open.
  EXPECT_EQ(reply("items_search", R"({"query":"","filters":{"scope":"all","folderId":"0123456789abcdef0123456789abcde"},"sort":"title"})"),
            failure("invalid_input", "id non valido"));
  // Field names are matched exactly: a capital letter here, or a leading space in the next call,
  // makes them invalid. The id `zz` is malformed too, but the field's error is the one reported.
  EXPECT_EQ(reply("item_reveal", R"({"id":"zz","field":"Password"})"), failure("invalid_input", "campo non valido"));
  EXPECT_EQ(reply("item_copy", R"({"id":"zz","field":" password"})"), failure("invalid_input", "campo non valido"));
  // `field:007` is a well-formed name, so it passes. Whether an item has such a field can only be
  // known with the vault open.
  EXPECT_EQ(reply("item_reveal", R"({"id":"zz","field":"field:007"})"), locked);
  // An item id is looked at only once a vault is open.
  for (std::string_view command : {"item_get", "item_trash", "item_restore"}) {
    EXPECT_EQ(reply(command, R"({"id":"zz"})"), locked) << command;
  }
  // Deleting judges the id before it looks for a vault.
  EXPECT_EQ(reply("item_delete", R"({"id":"zz"})"), failure("invalid_input", "id non valido"));
  // Saving with a malformed id still answers "locked", so `item_save` sides with `item_get` here
  // and not with `item_delete`.
  EXPECT_EQ(reply("item_save", R"({"item":{"id":"zz","title":"Banca","kind":"login"}})"), locked);
  EXPECT_EQ(reply("trash_empty", "{}"), locked);
}

}  // namespace
}  // namespace quorel::commands
