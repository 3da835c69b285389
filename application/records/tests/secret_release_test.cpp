// Secret members leave no readable copy behind: the instrumented release hook of the wiping
// allocator sees each secret buffer released, already zeroed, when a reply record is dropped after
// writing, when an argument record is wiped, and when an argument fails to read after its secrets
// were read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/item_input.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {
namespace {

using core::SecretString;

// One observed release. The address is kept for comparison only: by the time a test looks at it
// the buffer has been given back, so nothing may read through it.
struct Release {
  const void* p;
  std::size_t bytes;
  bool zeroed;
};

// Where `observe` stores what it sees; null while no watch is alive. There is one such pointer, so
// watches must follow one another and not nest: the end of an inner one would also silence the
// outer one.
std::vector<Release>* g_releases = nullptr;

// Reads the bytes through `p`, so it has to run after the zeroing but before the memory is given
// back. Once the list is full, further releases are dropped rather than growing the vector from
// inside a release.
void observe(const void* p, std::size_t bytes) {
  if (g_releases == nullptr || g_releases->size() == g_releases->capacity()) return;
  const auto* b = static_cast<const unsigned char*>(p);
  // A release of zero bytes counts as zeroed, since `all_of` holds on an empty range.
  g_releases->push_back({p, bytes, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; })});
}

// Records every wiping release while it lives.
class ReleaseWatch {
 public:
  // The room for 65536 entries is reserved and the pointer set before the hook goes in, so the
  // first observed release already finds a list that need not grow.
  ReleaseWatch() {
    releases_.reserve(1 << 16);
    g_releases = &releases_;
    core::detail::set_release_observer(&observe);
  }
  // The reverse order of the constructor: the hook goes first, so no release reaches `observe`
  // with a pointer to a list that is being destroyed.
  ~ReleaseWatch() {
    core::detail::set_release_observer(nullptr);
    g_releases = nullptr;
  }
  // Compares addresses alone, for releases since the watch began. A pointer must therefore be
  // taken while its buffer is still in use, before the move or wipe under test.
  bool released(const void* p) const {
    return std::any_of(releases_.begin(), releases_.end(), [p](const Release& r) { return r.p == p; });
  }
  // Matches the exact byte count handed to the hook, which is why the failed-read test gives its
  // secrets distinct lengths.
  std::size_t of_size(std::size_t bytes) const {
    return static_cast<std::size_t>(
        std::count_if(releases_.begin(), releases_.end(), [bytes](const Release& r) { return r.bytes == bytes; }));
  }
  // True when nothing was released at all, so it proves something only beside a check that the
  // expected releases took place.
  bool all_zeroed() const {
    return std::all_of(releases_.begin(), releases_.end(), [](const Release& r) { return r.zeroed; });
  }

 private:
  std::vector<Release> releases_;
};

// A recognisable secret of its own length, so that its buffers can be told apart by size.
std::string secret(std::size_t length, char fill) { return std::string(length, fill); }

// The callers take the buffer addresses before moving the record in, so this relies on a move
// handing the buffers over: a copying move would leave `buffers` pointing at the caller's object,
// not at the record dropped here.
template <class R>
void expect_wiped_after_writing(const char* name, R record, const std::vector<const void*>& buffers) {
  ReleaseWatch watch;
  const void* text_buffer = nullptr;
  {
    // The text lives in a scope of its own so that its buffer is released while the watch still
    // records; the address is saved before the scope ends.
    SecretString text = compact_write(record);
    text_buffer = text.data();
  }
  { R dropped(std::move(record)); }
  // By now the record has been moved into `dropped` and destroyed with it. Without that step the
  // buffers would stay in the parameter `record`, which outlives these checks.
  for (const void* p : buffers) EXPECT_TRUE(watch.released(p)) << name;
  EXPECT_TRUE(watch.released(text_buffer)) << name << ": the reply text";
  EXPECT_TRUE(watch.all_zeroed()) << name;
}

// Each block follows the same order: build the record, note where its secret lies, then move it
// away. After the move the member can no longer be asked for that address.
TEST(SecretRelease, ReplySecretsAfterWriting) {
  RevealedValue revealed{SecretString(secret(40, 'r')), 12};
  const void* value = revealed.value.data();
  expect_wiped_after_writing("RevealedValue", std::move(revealed), {value});

  VaultCreated created{VaultInfo{}, SecretString(secret(40, 'k'))};
  const void* key = created.secret_key.data();
  expect_wiped_after_writing("VaultCreated", std::move(created), {key});

  PasswordChangeResult changed{1, 0, SecretString(secret(40, 'c'))};
  const void* code = changed.recovery_code->data();
  expect_wiped_after_writing("PasswordChangeResult", std::move(changed), {code});

  GeneratedPassword generated{SecretString(secret(40, 'g')), 120.0, {}};
  const void* password = generated.password.data();
  expect_wiped_after_writing("GeneratedPassword", std::move(generated), {password});

  // Only six characters, yet a release of its buffer is expected as well. Text kept inside the
  // object itself would change address on a move and would not pass through the allocator.
  TotpCodeReply totp{SecretString("004213"), 10, 30};
  const void* totp_code = totp.code.data();
  expect_wiped_after_writing("TotpCodeReply", std::move(totp), {totp_code});

  RestoreResult restored{3, std::nullopt, SecretString(secret(40, 'n'))};
  const void* new_key = restored.new_secret_key->data();
  expect_wiped_after_writing("RestoreResult", std::move(restored), {new_key});

  HardwareKeyEnableResult enabled{HardwareKeyStatus{}, SecretString(secret(40, 'h'))};
  const void* enable_code = enabled.recovery_code.data();
  expect_wiped_after_writing("HardwareKeyEnableResult", std::move(enabled), {enable_code});

  RecoveryCodeResult recovery{SecretString(secret(40, 'q'))};
  const void* recovery_code = recovery.recovery_code.data();
  expect_wiped_after_writing("RecoveryCodeResult", std::move(recovery), {recovery_code});

  // Two secrets in one record, so both addresses are handed over and both must turn up.
  RecoveryFinishResult finished{5, SecretString(secret(40, 'f')), SecretString(secret(40, 's'))};
  const void* finish_code = finished.recovery_code.data();
  const void* finish_key = finished.secret_key->data();
  expect_wiped_after_writing("RecoveryFinishResult", std::move(finished), {finish_code, finish_key});
}

// Here the records stay alive while the checks run, so the releases must come from the wipe
// functions and not from a destructor.
TEST(SecretRelease, ExplicitWipesOfArgumentRecords) {
  auto item = item_input_read(*json_parse(
      R"({"kind":"card","title":"Banca","password":"pw-1","notes":"note-1","totp":"JBSWY3DP",)"
      R"("card":{"number":"4242424242424242","cvv":"123","pin":"9876"},)"
      R"("identity":{"taxCode":"RSSMRA80A01H501U","document":{"number":"AB123456"}},)"
      R"("fields":[{"label":"L","kind":"hidden","value":"field-secret"}]})"));
  ASSERT_TRUE(item.has_value());
  // Covers the nested members and the title too. These addresses are gathered before the wipe, as
  // the optionals may be empty after it.
  const std::vector<const void*> buffers = {
      item->password->data(),           item->notes->data(),
      item->totp->data(),               item->card->number->data(),
      item->card->cvv->data(),          item->card->pin->data(),
      item->identity->tax_code->data(), item->identity->document->number->data(),
      (*item->fields)[0].value->data(), item->title.data(),
  };
  {
    // This watch ends with the block, before the second one below is made, because the hook and
    // the list pointer serve one watch at a time.
    ReleaseWatch watch;
    item_input_wipe(*item);
    for (const void* p : buffers) EXPECT_TRUE(watch.released(p));
    EXPECT_TRUE(watch.all_zeroed());
  }

  // The third credential is left empty, so the wipe also has to cope with an absent member; it has
  // no buffer to look for.
  RestoreCredentials credentials{SecretString("p1"), SecretString("s1"), std::nullopt, SecretString("c1")};
  const std::vector<const void*> credential_buffers = {credentials.password->data(), credentials.secret_key->data(),
                                                       credentials.current_password->data()};
  ReleaseWatch watch;
  restore_credentials_wipe(credentials);
  for (const void* p : credential_buffers) EXPECT_TRUE(watch.released(p));
  // A wiped credential must be absent afterwards, not merely an empty string, so the optionals
  // themselves are tested.
  EXPECT_FALSE(credentials.password || credentials.secret_key || credentials.new_master_password ||
               credentials.current_password);
  EXPECT_TRUE(watch.all_zeroed());
}

// Each secret of the call has a length of its own; a failed read must add, for every one of them,
// a wiping release of exactly that size (the record's own copy) to those of parsing the call alone.
struct FailedRead {
  const char* name;
  std::string json;
  std::vector<std::size_t> secret_lengths;
  // Returns whether the read succeeded. A plain function pointer is enough because the lambdas in
  // the table capture nothing.
  bool (*read)(const JsonValue&);
};

// Lengths 301 to 313 are used once each, so a count of releases by size points to a single secret.
TEST(SecretRelease, ArgumentSecretsOnAFailedRead) {
  const std::string pin = secret(301, 'p');
  const std::string s1 = secret(302, 'a'), s2 = secret(303, 'b'), s3 = secret(304, 'c'), s4 = secret(305, 'd');
  const std::string pw = secret(306, 'w'), notes = secret(307, 'n'), number = secret(308, 'u'),
                    cvv = secret(309, 'v'), card_pin = secret(310, 'i'), tax = secret(311, 't'),
                    doc = secret(312, 'o'), value = secret(313, 'f');
  // Adds quotes without escaping, which holds only because the secrets are runs of plain letters.
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string card = R"({"number":)" + q(number) + R"(,"cvv":)" + q(cvv) + R"(,"pin":)" + q(card_pin) + "}";
  const std::string identity = R"({"taxCode":)" + q(tax) + R"(,"document":{"number":)" + q(doc) + "}}";
  const std::string fields = R"([{"label":"L","kind":"hidden","value":)" + q(value) + "}]";
  const std::vector<std::size_t> item_secrets = {306, 307, 308, 309, 310, 311, 312, 313};

  // The fault comes after the secrets in reading order: a string for `quickUnlock`, a fifth
  // element where four are taken, a surplus last element, a number for `urls`. A fault placed
  // earlier would stop the read before the secrets were copied, and the added release would be
  // missing.
  const FailedRead cases[] = {
      {"UnlockOptions", R"({"hardwareKeyPin":)" + q(pin) + R"(,"quickUnlock":"yes"})", {301},
       [](const JsonValue& v) { return unlock_options_read(v).has_value(); }},
      {"RestoreCredentials", "[" + q(s1) + "," + q(s2) + "," + q(s3) + "," + q(s4) + ",0]", {302, 303, 304, 305},
       [](const JsonValue& v) { return restore_credentials_read(v).has_value(); }},
      {"ItemInput array", R"([null,"card","t",[],null,)" + q(pw) + ",null,null," + q(notes) + ",null,[],false," +
                              card + "," + identity + "," + fields + ",1]",
       item_secrets, [](const JsonValue& v) { return item_input_read(v).has_value(); }},
      // Keys sort card, fields, identity, kind, notes, password, tags, title, urls: all secrets come
      // before the faulty "urls".
      {"ItemInput object", R"({"kind":"card","title":"t","password":)" + q(pw) + R"(,"notes":)" + q(notes) +
                               R"(,"card":)" + card + R"(,"identity":)" + identity + R"(,"fields":)" + fields +
                               R"(,"urls":5})",
       item_secrets, [](const JsonValue& v) { return item_input_read(v).has_value(); }},
  };

  for (const auto& c : cases) {
    // First pass: how many buffers of each length parsing releases by itself. The inner braces
    // destroy the parsed value before the counts are taken.
    std::vector<std::size_t> parse_only;
    {
      ReleaseWatch watch;
      { auto v = json_parse(c.json); ASSERT_TRUE(v.has_value()) << c.name; }
      for (std::size_t n : c.secret_lengths) parse_only.push_back(watch.of_size(n));
    }
    // Second pass over the same text, now with the failing read. The parsed value again dies
    // inside the braces, so both passes count its releases alike.
    ReleaseWatch watch;
    {
      auto v = json_parse(c.json);
      ASSERT_TRUE(v.has_value()) << c.name;
      EXPECT_FALSE(c.read(*v)) << c.name;
    }
    for (std::size_t i = 0; i < c.secret_lengths.size(); ++i) {
      // If parsing alone releases two buffers of 306 bytes, at least three are needed here. More
      // are allowed, as the reader may make further copies on its way.
      EXPECT_GE(watch.of_size(c.secret_lengths[i]), parse_only[i] + 1)
          << c.name << ": secret of " << c.secret_lengths[i] << " bytes";
    }
    EXPECT_TRUE(watch.all_zeroed()) << c.name;
  }
}

}  // namespace
}  // namespace quorel::records
