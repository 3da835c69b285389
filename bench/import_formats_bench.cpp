// Export writers over vaults of 1,000, 10,000 and 100,000 items (own JSON, Chrome CSV, Bitwarden
// CSV), and the structured readers over exports of as many entries (KeePass XML, own JSON,
// Bitwarden JSON). Each run also reports the peak resident memory it added, measured once outside
// the timed loop.

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "bench_support.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/export.hpp"

namespace qi = quorel::import;
namespace qc = quorel::core;

namespace {

using bench::bytes_of;
using bench::peak_mib;

qc::SecretString t(const std::string& s) { return qc::SecretString(s); }

// `n` items in 20 folders: mostly logins with history and fields, every tenth a note, a card or
// an identity.
const qc::WipedList<qi::ExportEntry>& vault(std::size_t n) {
  // Google Benchmark may call a benchmark function several times to settle its iteration count, so
  // each size is built once and kept. Map nodes do not move, so references handed out earlier stay
  // valid when another size is added.
  static std::map<std::size_t, qc::WipedList<qi::ExportEntry>> cache;
  auto& v = cache[n];
  // A built list is never empty, since the 20 folders go in even when `n` is 0, so emptiness can
  // stand for "not built yet".
  if (!v.empty()) return v;
  // Writes `k` big-endian into the last four bytes and leaves the rest zero: 1258 gives 4 in
  // `i[14]` and 234 in `i[15]`. Folders take 0 to 19 and items start at 1000, so their ids do not
  // collide.
  auto id = [](std::uint32_t k) {
    qc::Id i{};
    i[12] = static_cast<std::uint8_t>(k >> 24);
    i[13] = static_cast<std::uint8_t>(k >> 16);
    i[14] = static_cast<std::uint8_t>(k >> 8);
    i[15] = static_cast<std::uint8_t>(k);
    return i;
  };
  for (std::uint32_t f = 0; f < 20; ++f) {
    qi::ExportEntry e;
    e.id = id(f);
    e.item.type = qc::ItemKind::Folder;
    e.item.title = t("Cartella " + std::to_string(f));
    v.push_back(std::move(e));
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    qi::ExportEntry e;
    e.id = id(1000 + k);
    qc::Item& it = e.item;
    it.title = t("Account " + s);
    it.folder = id(k % 20);
    it.created_at = 1600000000 + k;
    it.modified_at = 1700000000 + k;
    switch (k % 10) {
      case 7:
        it.type = qc::ItemKind::Note;
        // A comma and a line break cannot stand bare in a CSV field, so a CSV writer that includes
        // these notes has to quote them.
        it.notes = t("Una nota, con virgola\ne una seconda riga " + s);
        break;
      case 8: {
        it.type = qc::ItemKind::Card;
        qc::CardData c;
        c.holder = t("Titolare " + s);
        // `1000 + k % 9000` stays within 1000 to 9999, so the last group has four digits at any
        // size: item 8 gets 1008, and so does item 9008.
        c.number = t("4111 1111 1111 " + std::to_string(1000 + k % 9000));
        c.exp_month = 3;
        c.exp_year = 2027;
        c.cvv = t("123");
        it.card = std::move(c);
        break;
      }
      case 9: {
        it.type = qc::ItemKind::Identity;
        qc::IdentityData i;
        i.first_name = t("Nome" + s);
        i.last_name = t("Cognome");
        i.birth_date = qc::CalendarDate{1980, 3, 5};
        qc::Address a;
        a.street = t("Via Roma " + s);
        a.city = t("Torino");
        i.address = std::move(a);
        it.identity = std::move(i);
        break;
      }
      // Remainders 0 to 6 land here, seven items in ten. Address, user name and password carry the
      // index and differ between logins; the code, the field and the tag are the same in all of
      // them.
      default: {
        it.type = qc::ItemKind::Login;
        it.urls.push_back(t("https://login.site" + s + ".example.com/signin"));
        it.username = t("user" + s + "@example.com");
        it.password = t("Pw-" + s + "-x8#kQ2!zR");
        it.totp = t("otpauth://totp/Site:user?secret=JBFHX9CSUMMI2IFV");
        it.fields.push_back(qc::CustomField{t("PIN"), qc::FieldKind::Hidden, t("1234")});
        qc::PasswordHistoryEntry h;
        h.value = t("Old-" + s);
        // Falls between creation and modification for the sizes used: creation ends at 1600099999
        // with 100,000 items, and modification starts at 1700000000.
        h.changed_at = 1650000000;
        it.password_history.push_back(std::move(h));
        it.tags.push_back(t("lavoro"));
      }
    }
    v.push_back(std::move(e));
  }
  return v;
}

template <class Write>
void export_bench(benchmark::State& state, Write write) {
  // Fetched before anything is measured, so building the items counts neither in the peak nor in
  // the time.
  const auto& v = vault(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  auto run = [&] {
    auto out = write(v);
    if (!out) state.SkipWithError("export failed");
    bytes = out->bytes.size();
    return out->exported;
  };
  state.counters["peak_MiB"] = peak_mib(run);
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  // `kIsRate` divides the total by the measured time: 5 iterations over 1,000 items in 0.5 s show
  // 10,000 items/s. The 20 folders are not counted.
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                 benchmark::Counter::kIsRate);
}

void BM_ExportQuorelJson(benchmark::State& state) {
  export_bench(state, [](const auto& v) { return qi::export_quorel_json(v, 1733000000); });
}
void BM_ExportChromeCsv(benchmark::State& state) {
  export_bench(state, [](const auto& v) { return qi::export_simple_csv(v); });
}
void BM_ExportBitwardenCsv(benchmark::State& state) {
  export_bench(state, [](const auto& v) { return qi::export_bitwarden_csv(v); });
}

// A KeePass XML export of `n` entries in nested groups, each with five strings, times and a
// history entry, shaped like KeePassXC's.
const std::string& keepass_text(std::size_t n) {
  static std::map<std::size_t, std::string> cache;
  auto& x = cache[n];
  if (!x.empty()) return x;
  x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n\t<Meta>\n\t\t<Generator>KeePassXC"
      "</Generator>\n\t\t<RecycleBinUUID>NFyBZMh9ToaZboJo49OQ7Q==</RecycleBinUUID>\n\t</Meta>\n\t<Root>\n\t\t<Group>\n"
      "\t\t\t<UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>\n\t\t\t<Name>Root</Name>\n";
  const std::size_t per_group = 500;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    // Every 500 entries the open group is closed and a new one begins; entry 0 has none to close.
    // With 1,000 entries, groups start at entries 0 and 500, both inside the single Root group.
    if (k % per_group == 0) {
      if (k != 0) x += "\t\t\t</Group>\n";
      x += "\t\t\t<Group>\n\t\t\t\t<UUID>G" + s + "==</UUID>\n\t\t\t\t<Name>Gruppo " + s + "</Name>\n";
    }
    x += "\t\t\t\t<Entry>\n\t\t\t\t\t<UUID>E" + s +
         "==</UUID>\n\t\t\t\t\t<Tags>lavoro,posta</Tags>\n\t\t\t\t\t<Times>\n"
         "\t\t\t\t\t\t<CreationTime>2023-05-01T10:00:00Z</CreationTime>\n"
         "\t\t\t\t\t\t<LastModificationTime>2023-06-01T10:00:00Z</LastModificationTime>\n\t\t\t\t\t</Times>\n";
    // Inserts `value` without escaping, so callers must pass text that is already valid XML, as
    // the `&amp;` in the notes is. `protect` only adds the attribute; the value is written the
    // same way.
    auto str = [&](const std::string& key, const std::string& value, bool protect) {
      x += "\t\t\t\t\t<String>\n\t\t\t\t\t\t<Key>" + key + "</Key>\n\t\t\t\t\t\t<Value" +
           (protect ? " ProtectInMemory=\"True\"" : "") + ">" + value + "</Value>\n\t\t\t\t\t</String>\n";
    };
    // Nine entries in ten get an empty Value here rather than no Notes string, so the set of keys
    // is the same throughout.
    str("Notes", k % 10 == 0 ? "riga uno\nriga due &amp; tre" : "", false);
    str("Password", "Pw-" + s + "-x8#kQ2!zR", true);
    str("Title", "Account " + s, false);
    str("URL", "https://login.site" + s + ".example.com/signin", false);
    str("UserName", "user" + s + "@example.com", false);
    x += "\t\t\t\t\t<History>\n\t\t\t\t\t\t<Entry>\n";
    // `str` appends at the end of the text, so this second Password belongs to the History entry
    // opened just before it, not to the current entry.
    str("Password", "Old-" + s, true);
    x += "\t\t\t\t\t\t</Entry>\n\t\t\t\t\t</History>\n\t\t\t\t</Entry>\n";
  }
  // The loop leaves its last group open. With no entries none was opened, and a closing tag would
  // unbalance the document.
  if (n != 0) x += "\t\t\t</Group>\n";
  x += "\t\t</Group>\n\t</Root>\n</KeePassFile>\n";
  return x;
}

// `text_of` must return a reference that outlives the call; the functions passed here return
// references into their static caches.
template <class Text>
void import_bench(benchmark::State& state, qi::ImportFormat format, Text text_of) {
  const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
  auto run = [&] {
    qi::ImportEngineOptions o;
    o.now = 1700000000;
    auto outcome = qi::import_file(bytes_of(text), format, o);
    if (!outcome) state.SkipWithError("import failed");
    return outcome->entries.size();
  };
  state.counters["peak_MiB"] = peak_mib(run);
  for (auto _ : state) benchmark::DoNotOptimize(run());
  // Throughput counts the bytes read in, whereas `export_bench` counts the bytes written out.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                   benchmark::Counter::kIsRate);
}

// expat alone over the same text, with handlers that do nothing: the floor under the reader.
void BM_ImportKeepassXmlExpatOnly(benchmark::State& state) {
  // The same cached text as `BM_ImportKeepassXml` uses, so at equal sizes the difference in time
  // is what the reader adds to bare parsing.
  const std::string& text = keepass_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A parser that has had its final block cannot parse again without a reset, so each iteration
    // makes its own, and creating and freeing it is part of the time.
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    // `XML_TRUE` marks this block as the last, so an element left open is an error. The length
    // must fit in an int, as it does for texts below 50 MiB.
    const XML_Status status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
    XML_ParserFree(p);
    if (status != XML_STATUS_OK) return state.SkipWithError("expat");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const std::string& own_json_text(std::size_t n) {
  static std::map<std::size_t, std::string> cache;
  auto& x = cache[n];
  // The export result is a temporary that dies at the end of this statement, so its view is copied
  // into the cached string here.
  if (x.empty()) x = std::string(qi::export_quorel_json(vault(n), 1)->bytes.view());
  return x;
}

void BM_ImportKeepassXml(benchmark::State& state) { import_bench(state, qi::ImportFormat::KeepassXml, keepass_text); }
// The same reader over exports shaped like KeePassXC's own (about 2 KiB an entry, indented with tabs;
// 20,000 entries stay below the 50 MiB file limit).
const std::string& keepassxc_text(std::size_t n) {
  static std::map<std::size_t, std::string> cache;
  auto& x = cache[n];
  if (x.empty()) x = bench::keepassxc_export(n);
  return x;
}
void BM_ImportKeepassXcExport(benchmark::State& state) {
  import_bench(state, qi::ImportFormat::KeepassXml, keepassxc_text);
}
void BM_ImportQuorelJson(benchmark::State& state) { import_bench(state, qi::ImportFormat::QuorelJson, own_json_text); }

}  // namespace

// Each `Arg` reaches the function as `state.range(0)`. The three export benchmarks use equal sizes
// and so share the cached vaults.
BENCHMARK(BM_ExportQuorelJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportChromeCsv)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBitwardenCsv)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// 40,000 entries keep the texts below the 50 MiB file limit.
BENCHMARK(BM_ImportKeepassXml)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportKeepassXcExport)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportKeepassXmlExpatOnly)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportQuorelJson)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
