/*
 * Measures encoding and sealing an item into a record, and opening and decoding it again, for a
 * typical login and for the largest item the encoding allows. Two shared loops do the timing, and
 * the benchmark functions just choose the item. Throughput counts the bytes of the encoded item,
 * not those of the sealed record.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "quorel/core/item_codec.hpp"
#include "quorel/core/record.hpp"

namespace {

using namespace quorel::core;

Item typical_login() {
  Item it;
  it.title.assign("Posta elettronica");
  it.urls.emplace_back("https://mail.example.com/login");
  it.username.emplace("anna.rossi@example.com");
  it.password.emplace("correct-horse-battery-staple-42");
  it.totp.emplace("JBSWY3DPEHPK3PXP");
  it.notes.emplace("Account di lavoro");
  it.tags.emplace_back("lavoro");
  PasswordHistoryEntry h;
  h.value.assign("vecchia-password-1");
  h.changed_at = 1690000000;
  it.password_history.push_back(h);
  it.created_at = 1700000000;
  it.modified_at = 1700000500;
  return it;
}

// Notes filled so that the encoding is exactly the largest allowed.
Item largest_item() {
  Item it = typical_login();
  it.notes.reset();
  const std::size_t base = encode_item(it)->size();
  // Without notes, `base` is the size of everything else. Another 11 bytes are held back for what
  // the notes field adds around its text, so a base of 300 would leave kMaxItemBody - 311
  // characters.
  it.notes.emplace(std::string(kMaxItemBody - base - 1 - 5 - 5, 'n'));
  return it;
}

// The key and ids are made before the loop, so a pass pays for encoding and sealing but not for
// drawing random values.
void seal_bench(benchmark::State& state, const Item& item) {
  const Key vmk = *key_new();
  const Id vault = *id_new(), id = *id_new();
  for (auto _ : state) {
    auto record = encrypt_item_record(vmk, vault, id, 1, item);
    benchmark::DoNotOptimize(record);
  }
  // Encodes once more, after the timing, just to learn the size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encode_item(item)->size()));
}

// Seals one record up front and opens that same record on each pass. The key and vault id must be
// the ones it was sealed with.
void open_bench(benchmark::State& state, const Item& item) {
  const Key vmk = *key_new();
  const Id vault = *id_new(), id = *id_new();
  const SealedRecord record = *encrypt_item_record(vmk, vault, id, 1, item);
  for (auto _ : state) {
    auto back = decrypt_item_record(vmk, vault, record);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encode_item(item)->size()));
}

void BM_ItemEncodeSeal_Login(benchmark::State& s) { seal_bench(s, typical_login()); }
void BM_ItemOpenDecode_Login(benchmark::State& s) { open_bench(s, typical_login()); }
void BM_ItemEncodeSeal_1MiB(benchmark::State& s) { seal_bench(s, largest_item()); }
void BM_ItemOpenDecode_1MiB(benchmark::State& s) { open_bench(s, largest_item()); }

}  // namespace

BENCHMARK(BM_ItemEncodeSeal_Login);
BENCHMARK(BM_ItemOpenDecode_Login);
BENCHMARK(BM_ItemEncodeSeal_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemOpenDecode_1MiB)->Unit(benchmark::kMicrosecond);
