// Memory of the JSON and KeePass readers over the worst shapes a file within the 50 MiB limit can
// take: many tiny values where a reader could build one object per value (an item list of zeros,
// an unknown member holding them at the top or inside an item, long lists inside one item), and
// one huge token for the XML reader. Each run reports the resident memory the import adds above
// the file itself (`peak_MiB`) and the whole peak against the file's size (`peak_per_file`:
// file plus what the import adds, over the file; the bound is 4 plus a constant).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "quorel/import/dispatch.hpp"

namespace qi = quorel::import;

namespace {

using bench::bytes_of;
using bench::peak_mib;

// `head`, then `unit` repeated (without separators) until the text is about `mib` MiB, then `tail`.
std::string fill(std::string_view head, std::string_view unit, std::string_view tail, std::size_t mib) {
  const std::size_t target = mib << 20;
  std::string x;
  x.reserve(target + head.size() + tail.size());
  x.append(head);
  while (x.size() + unit.size() + tail.size() <= target) x.append(unit);
  x.append(tail);
  return x;
}

struct Shape {
  const char* name;
  qi::ImportFormat format;
  std::string_view head, unit, tail;
};

// Lists end with a last element so that no trailing comma stands before the closing bracket.
const Shape kShapes[] = {
    {"bitwarden items of zeros", qi::ImportFormat::BitwardenJson, R"({"items":[)", "0,", "0]}"},
    {"bitwarden unknown member of zeros", qi::ImportFormat::BitwardenJson, R"({"x":[)", "0,", R"(0],"items":[]})"},
    {"bitwarden item member of zeros", qi::ImportFormat::BitwardenJson, R"({"items":[{"type":1,"x":[)", "0,",
     R"(0]}]})"},
    {"bitwarden item uris", qi::ImportFormat::BitwardenJson, R"({"items":[{"type":1,"login":{"uris":[)",
     R"({"uri":"a"},)", R"({"uri":"a"}]}}]})"},
    {"bitwarden item fields", qi::ImportFormat::BitwardenJson, R"({"items":[{"type":2,"fields":[)", R"(["a","",0],)",
     R"(["a","",0]]}]})"},
    {"bitwarden item history", qi::ImportFormat::BitwardenJson, R"({"items":[{"type":2,"passwordHistory":[)",
     R"([null,"p"],)", R"([null,"p"]]}]})"},
    {"own items of zeros", qi::ImportFormat::QuorelJson, R"({"format":"quorel-export","version":1,"items":[)", "0,",
     "0]}"},
    {"own unknown member of zeros", qi::ImportFormat::QuorelJson, R"({"format":"quorel-export","version":1,"x":[)", "0,",
     R"(0],"items":[]})"},
    {"own item urls", qi::ImportFormat::QuorelJson,
     R"({"format":"quorel-export","version":1,"items":[{"type":"login","title":"t","urls":[)", R"("a",)", R"("a"]}]})"},
    {"own item tags", qi::ImportFormat::QuorelJson,
     R"({"format":"quorel-export","version":1,"items":[{"type":"login","title":"t","tags":[)", R"("a",)", R"("a"]}]})"},
    {"own item fields", qi::ImportFormat::QuorelJson,
     R"({"format":"quorel-export","version":1,"items":[{"type":"login","title":"t","fields":[)", R"(["","text",""],)",
     R"(["","text",""]]}]})"},
    {"own item history", qi::ImportFormat::QuorelJson,
     R"({"format":"quorel-export","version":1,"items":[{"type":"login","title":"t","password_history":[)",
     R"(["",0],)", R"(["",0]]}]})"},
    {"own folders", qi::ImportFormat::QuorelJson, R"({"format":"quorel-export","version":1,"folders":[)",
     R"(["","f"],)", R"(["","f"]],"items":[]})"},
    {"keepass one 20 MB attribute", qi::ImportFormat::KeepassXml, R"(<KeePassFile><Root a=")", "xxxxxxxx",
     R"("/></KeePassFile>)"},
};

void BM_ImportWorstShape(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::size_t mib = static_cast<std::size_t>(state.range(1));
  state.SetLabel(shape.name);
  const std::string text = fill(shape.head, shape.unit, shape.tail, mib);
  std::size_t kept = 0;
  bool ok = true;
  auto run = [&] {
    qi::ImportEngineOptions o;
    o.now = 1700000000;
    auto outcome = qi::import_file(bytes_of(text), shape.format, o);
    ok = outcome.has_value();
    kept = ok ? outcome->entries.size() + outcome->warnings.size() : 0;
  };
  const double added = peak_mib(run);
  if (!ok) return state.SkipWithError("import failed");
  const double file = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = added;
  state.counters["file_MiB"] = file;
  state.counters["peak_per_file"] = (file + added) / file;
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::size(kShapes)); ++i) {
    for (const std::int64_t mib : {5, 20, 50}) b->Args({i, mib});
  }
}

}  // namespace

BENCHMARK(BM_ImportWorstShape)->Apply(shapes)->Iterations(1)->Unit(benchmark::kMillisecond);
