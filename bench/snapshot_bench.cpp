// A refresh of a mailbox with 10,000 stored messages: the first one opens every envelope, a
// repeated one finds the openings remembered.
#include <benchmark/benchmark.h>

#include "account.hpp"
#include "crypto.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "view_data.hpp"

namespace porvane {
namespace {

// Benchmarks snapshot and list building over one mailbox that is built on first use and shared by
// every benchmark. It holds 10,000 sealed messages written in a single transaction, and every
// third message is marked read. BM_SnapshotFirst clears the open cache before each timed
// iteration, so every envelope is opened again. The repeated benchmarks fill the cache with one
// call before timing starts. check skips a run when the snapshot fails or its lists do not add up
// to kMessages.
constexpr int kMessages = 10'000;

Key key_of(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

struct Mailbox {
  testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
  Key seed = key_of(1);
  ReadSet read;

  Mailbox() {
    const Account me = Account::new_(seed, 0);
    std::vector<Identity> senders;
    // Twenty sender identities come from seeds 10 to 29, but only the first ten are saved as
    // contacts.
    for (std::uint8_t i = 0; i < 20; ++i) senders.push_back(Identity::from_seed(key_of(static_cast<std::uint8_t>(10 + i))));
    for (int i = 0; i < 10; ++i) store->save_contact("friend" + std::to_string(i) + "@example.org", senders[i].key(), true);
    store->set_account(Address::parse("me@example.org"));
    // The BEGIN and COMMIT around the loop make all 10,000 stores one transaction rather than one
    // each.
    store->one<std::int64_t>("BEGIN");
    for (int i = 0; i < kMessages; ++i) {
      // Each i with i % 10 == 9 (9, 19, ...) is sealed by the account itself and stored as sent,
      // 1,000 in all. The rest take turns through the twenty senders.
      const Identity& from = i % 10 == 9 ? me.me() : senders[i % senders.size()];
      const std::string text = "---\nSubject: message " + std::to_string(i) + "\n---\nHello, this is message " +
                               std::to_string(i) + ".\n";
      const Bytes env = message::seal(from, me.me().key(), Bytes(text.begin(), text.end()), 1'700'000'000 + i, true);
      const Key id = message::message_id(env);
      if (i % 10 == 9) {
        store->store_sent(id, "friend1@example.org", env, 1'700'000'000 + i);
      } else {
        // i % 10 == 8 gets tier 1, so 1,000 rows have tier 1 and 8,000 have tier 0.
        store->store_inbox(id, env, 1'700'000'000 + i, i % 10 == 8 ? 1 : 0, false);
      }
      if (i % 3 == 0) read.insert(ops::b32_hex(id));
    }
    store->one<std::int64_t>("COMMIT");
  }
};

Mailbox& mailbox() {
  // The mailbox is never freed, so its store and temporary directory last through every benchmark.
  static Mailbox* m = new Mailbox;
  return *m;
}

void check(benchmark::State& state, const ops::Outcome<Snapshot>& snap) {
  if (!snap) state.SkipWithError(snap.failure().c_str());
  std::size_t rows = 0;
  for (const auto& list : snap.value().lists) rows += list.size();
  if (rows != static_cast<std::size_t>(kMessages)) state.SkipWithError("rows missing");
}

void BM_SnapshotFirst(benchmark::State& state) {
  Mailbox& m = mailbox();
  for (auto _ : state) {
    state.PauseTiming();
    ops::clear_open_cache();
    state.ResumeTiming();
    auto snap = ops::snapshot(*m.store, m.seed, m.read);
    check(state, snap);
  }
}
BENCHMARK(BM_SnapshotFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotRepeated(benchmark::State& state) {
  Mailbox& m = mailbox();
  // This untimed call fills the open cache before the loop measures.
  ops::snapshot(*m.store, m.seed, m.read);
  for (auto _ : state) {
    auto snap = ops::snapshot(*m.store, m.seed, m.read);
    check(state, snap);
  }
}
BENCHMARK(BM_SnapshotRepeated)->Unit(benchmark::kMillisecond);

void BM_ListsRepeated(benchmark::State& state) {
  Mailbox& m = mailbox();
  ops::lists(*m.store, m.seed, m.read);
  for (auto _ : state) benchmark::DoNotOptimize(ops::lists(*m.store, m.seed, m.read));
}
BENCHMARK(BM_ListsRepeated)->Unit(benchmark::kMillisecond);

// The store's part alone: reading the three folders.
void BM_StoreMailOnly(benchmark::State& state) {
  Mailbox& m = mailbox();
  for (auto _ : state) {
    // Only the store is read here; no envelope is opened.
    for (const char* f : {"inbox", "requests", "sent"}) benchmark::DoNotOptimize(m.store->mail(f));
  }
}
BENCHMARK(BM_StoreMailOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace porvane
