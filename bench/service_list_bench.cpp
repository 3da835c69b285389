// The item list's reply on the service side, built and written as the envelope the page receives:
// the whole matching list (`items_search`) against the block of rows the page asks for first
// (`items_window`, 100 rows), on the unlock's list (empty query) and on a search keystroke.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/records/json.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/search.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/unlock.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_vault_support.hpp"

namespace {

using namespace quorel;
using namespace quorel::service;
using ListClock = std::chrono::steady_clock;

const char* const kListWords[] = {"alba", "brina", "cedro", "duna", "eco", "faro", "gelso", "isola", "lago", "monte"};

// Logins shaped like an import of a real export: a site, a user, a tag, some favourites and codes.
core::Item list_item(int i) {
  core::Item it;
  const std::string n = std::to_string(i);
  const char* word = kListWords[i % 10];
  it.type = core::ItemKind::Login;
  it.title.assign(std::string(word) + " " + n);
  it.urls.emplace_back("https://" + std::string(word) + n + ".example.org/");
  it.username.emplace("utente" + n + "@example.org");
  it.password.emplace("pw-" + n);
  if (i % 5 == 0) it.totp.emplace("otpauth://totp/Prova?secret=JBSWY3DPEHPK3PXP");
  if (i % 4 == 0) it.tags.emplace_back(kListWords[(i / 4) % 10]);
  it.favorite = i % 40 == 0;
  it.created_at = 1'700'000'000 + i;
  it.modified_at = 1'700'000'000 + (i * 7919) % 100'000;
  return it;
}

bench::ServiceVault* list_fixture(int items) { return bench::service_vault(items, "Lista.quorel", list_item); }

// The envelope around a reply's data, as the command writes it.
template <class T>
std::size_t list_envelope_write(const T& data) {
  core::SecretString out;
  records::JsonWriter w(out);
  w.begin_object();
  records::entry_write(w, "ok", true);
  records::entry_write(w, "data", data);
  records::entry_write(w, "error", std::nullopt);
  w.end_object();
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

// Args: items; form (0 the whole list, 1 the first block of 100 rows, 2 the last block of 100 rows,
// as End in the list asks); query (0 none, as at unlock; 1 one keystroke's text, "e", which most
// items match).
void BM_ListReply(benchmark::State& state) {
  auto* f = list_fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  const bool window = state.range(1) != 0;
  const std::string query = state.range(2) == 0 ? "" : "e";
  records::ItemWindowOptions options;
  options.count = 100;
  options.favorites_first = true;
  if (state.range(1) == 2) {
    auto first = items_window_run(*f->service, query, {}, records::SearchSort::Title, options);
    if (!first) {
      state.SkipWithError("window");
      return;
    }
    options.from = static_cast<std::uint32_t>(first->total - std::min<std::uint64_t>(first->total, options.count));
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = ListClock::now();
    if (window) {
      auto r = items_window_run(*f->service, query, {}, records::SearchSort::Title, options);
      if (!r) {
        state.SkipWithError("window");
        return;
      }
      bytes = list_envelope_write(*r);
    } else {
      auto r = items_search_run(*f->service, query, {}, records::SearchSort::Title);
      if (!r) {
        state.SkipWithError("search");
        return;
      }
      bytes = list_envelope_write(*r);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(ListClock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListReply)
    ->ArgNames({"items", "window", "query"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// End in the list right after a change to the index (one entry put again, as a save does): the
// kept title order is made again, one sort of every entry. Args: items.
void BM_ListEndAfterChange(benchmark::State& state) {
  auto* f = list_fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  records::ItemWindowOptions options;
  options.count = 100;
  options.favorites_first = true;
  auto first = items_window_run(*f->service, "", {}, records::SearchSort::Title, options);
  if (!first) {
    state.SkipWithError("window");
    return;
  }
  options.from = static_cast<std::uint32_t>(first->total - std::min<std::uint64_t>(first->total, options.count));
  std::vector<double> ms;
  for (auto _ : state) {
    {
      std::lock_guard lock(f->service->session_lock);
      auto& index = f->service->session->index;
      const auto one = index.begin();
      index.put(one->first, ItemIndexEntry(one->second));
    }
    const auto start = ListClock::now();
    auto r = items_window_run(*f->service, "", {}, records::SearchSort::Title, options);
    if (!r) {
      state.SkipWithError("window");
      return;
    }
    benchmark::DoNotOptimize(r->rows.data());
    ms.push_back(std::chrono::duration<double, std::milli>(ListClock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_ListEndAfterChange)->ArgName("items")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The item index as an unlock builds it (every item read and decrypted, one entry each with its
// title's sort key): the share the title order adds to an unlock. Args: items.
void BM_ListIndexBuild(benchmark::State& state) {
  auto* f = list_fixture(static_cast<int>(state.range(0)));
  if (f == nullptr) {
    state.SkipWithError("fixture");
    return;
  }
  std::lock_guard lock(f->service->session_lock);
  for (auto _ : state) {
    auto index = item_index_build(f->service->session->db);
    if (!index) {
      state.SkipWithError("index");
      return;
    }
    benchmark::DoNotOptimize(index->size());
  }
}
BENCHMARK(BM_ListIndexBuild)->ArgName("items")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
