// Import engine costs over CSV exports of 1,000, 10,000 and 100,000 rows: reading the records
// alone, the preview's dry run (detection, the whole import into the sink, the tally), and the
// generic path (first-row preview, then the import through the suggested mapping). Each run also
// reports the peak resident memory it added, measured once outside the timed loop.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "bench_support.hpp"
#include "quorel/import/csv.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/generic_csv.hpp"

namespace qi = quorel::import;

namespace {

// A Chrome export (or, with semicolons and Italian headers, another manager's) of `rows` logins.
const std::string& csv_text(std::size_t rows, bool generic) {
  // Each text is built on first use and kept until the program ends, so the benchmarks share it.
  // The returned reference stays valid because inserting into a std::map does not move its other
  // elements.
  static std::map<std::pair<std::size_t, bool>, std::string> cache;
  auto& text = cache[{rows, generic}];
  // A built text has at least its header, so an empty string can only be an entry that the lookup
  // has just inserted.
  if (!text.empty()) return text;
  const char d = generic ? ';' : ',';
  text = generic ? "Titolo;Sito;Nome utente;Password;Note\n" : "name,url,username,password,note\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    text += "Account " + n + d + "https://login.site" + n + ".example.com/signin?next=%2Fhome" + d + "user" + n +
            "@example.com" + d + "Pw-" + n + "-x8#kQ2!zR" + d;
    // One row in ten has a quoted note holding a comma and a line break, so a reader cannot simply
    // split on commas or newlines. For 1,000 rows the text has 1,101 lines: the header, the rows
    // and 100 continuation lines.
    text += i % 10 == 0 ? "\"a note, with a comma\nand a second line\"\n" : "\n";
  }
  return text;
}

using bench::bytes_of;
using bench::peak_mib;

// Settings shared by both import benchmarks. The fixed time keeps runs alike, and deduplication is
// on so that its cost is part of the measure.
qi::ImportEngineOptions options() {
  qi::ImportEngineOptions o;
  o.now = 1700000000;
  o.deduplicate = true;
  return o;
}

void BM_ImportCsvRecordsRead(benchmark::State& state) {
  const std::string& text = csv_text(static_cast<std::size_t>(state.range(0)), false);
  // Walks the text with a new reader, counting the steps before End. Returning the count gives the
  // timed loop a result to keep, so the compiler cannot drop the work.
  auto read_all = [&] {
    qi::CsvReader reader(text, ',');
    std::size_t n = 0;
    while (reader.next().step != qi::CsvStep::End) ++n;
    return n;
  };
  // The CSV text already exists when the baseline is taken, so its own memory is not part of this
  // figure.
  state.counters["peak_MiB"] = peak_mib(read_all);
  for (auto _ : state) benchmark::DoNotOptimize(read_all());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // The total rows over all passes; kIsRate makes the library divide it by the measured time.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                benchmark::Counter::kIsRate);
}

void BM_ImportCsvPreviewDryRun(benchmark::State& state) {
  const std::string& text = csv_text(static_cast<std::size_t>(state.range(0)), false);
  // Detection belongs to the timed work, since its result chooses the format the import is run
  // with. The tally reads the finished outcome.
  auto dry_run = [&] {
    const auto format = qi::detect_import_format(bytes_of(text));
    auto outcome = qi::import_file(bytes_of(text), *format, options());
    if (!outcome) state.SkipWithError("import failed");
    return qi::import_counts_tally(*outcome).logins;
  };
  state.counters["peak_MiB"] = peak_mib(dry_run);
  for (auto _ : state) benchmark::DoNotOptimize(dry_run());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                benchmark::Counter::kIsRate);
}

void BM_ImportCsvGenericPreviewAndImport(benchmark::State& state) {
  // The semicolon text with Italian headers, so the columns are found through the suggested
  // mapping.
  const std::string& text = csv_text(static_cast<std::size_t>(state.range(0)), true);
  auto run = [&] {
    auto preview = qi::preview_csv(bytes_of(text));
    if (!preview) state.SkipWithError("preview failed");
    qi::ImportEngineOptions o = options();
    // Has to be set before the import, which reads the same bytes again from the start. The format
    // is named outright here, so no detection is timed.
    o.mapping = preview->suggested;
    auto outcome = qi::import_file(bytes_of(text), qi::ImportFormat::Generic, o);
    if (!outcome) state.SkipWithError("import failed");
    return outcome->entries.size();
  };
  state.counters["peak_MiB"] = peak_mib(run);
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                benchmark::Counter::kIsRate);
}

}  // namespace

// Each argument is a row count, read back through state.range(0). The tenfold steps let rows/s
// show whether the cost per row grows with the size of the file.
BENCHMARK(BM_ImportCsvRecordsRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCsvPreviewDryRun)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCsvGenericPreviewAndImport)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
