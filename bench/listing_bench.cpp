// Listing a large mailbox from scratch, as the first refresh does: the first rows of each folder
// with its size, the whole listing, and, as the floor under both, opening every envelope alone on
// every core with nothing else done. Wall time, since a listing spreads over the cores.
//
//   listing_bench                        100,000 messages (filled first; that takes a while)
//   PORVANE_LISTING_SIZE=300000 listing_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <limits>

#include "account.hpp"
#include "bench_support.hpp"
#include "files.hpp"
#include "listing.hpp"
#include "message.hpp"
#include "parallel.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace porvane {
namespace {

struct Mailbox {
  testing::TempDir dir;
  std::shared_ptr<Store> store;
  ReadMarks marks;
  Key seed = bench::key_of(1);
  int size = 100'000;

  Mailbox() {
    keep_large_blocks_mapped();  // as the program does
    if (const char* n = std::getenv("PORVANE_LISTING_SIZE")) size = std::atoi(n);
    bench::fill(dir / "porvane", size);
    store = Store::open(dir / "porvane" / "porvane.db");
    marks = ReadMarks::load(dir / "porvane" / "read.txt");
  }
};

Mailbox& mailbox() {
  static Mailbox* m = new Mailbox;
  return *m;
}

void BM_OpeningAlone(benchmark::State& state) {
  Mailbox& m = mailbox();
  std::vector<Stored> all;
  for (const char* f : {"inbox", "requests", "sent"}) {
    for (Stored& s : m.store->mail(f)) all.push_back(std::move(s));
  }
  const Account account = Account::new_(m.seed, 0);
  const std::int64_t now = store::now();
  for (auto _ : state) {
    auto opened = parallel::map(all.size(), std::numeric_limits<std::size_t>::max(), 64, [&](std::size_t i) {
      return message::unseal(account.identities, all[i].envelope, now).at;
    });
    benchmark::DoNotOptimize(opened);
  }
  state.counters["envelopes"] = static_cast<double>(all.size());
}
BENCHMARK(BM_OpeningAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FirstRows(benchmark::State& state) {
  Mailbox& m = mailbox();
  for (auto _ : state) {
    state.PauseTiming();
    listing::forget();
    state.ResumeTiming();
    auto first = listing::first_rows(*m.store, m.seed, m.marks.view(), 200, 20);
    if (!first || !first.value()[0].update.reading || first.value()[0].update.reading->total == 0) {
      state.SkipWithError("no first rows");
    }
  }
}
BENCHMARK(BM_FirstRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WholeListing(benchmark::State& state) {
  Mailbox& m = mailbox();
  for (auto _ : state) {
    state.PauseTiming();
    listing::forget();
    state.ResumeTiming();
    auto listed = listing::list(*m.store, m.seed, m.marks.view());
    if (!listed || listed.value()[0].rows->empty()) state.SkipWithError("nothing listed");
  }
}
BENCHMARK(BM_WholeListing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace porvane
