// Fetching 1,000 envelopes of about 1 KiB (one 1024-byte padding unit, 1,109 bytes each) from the
// loopback test server into a fresh store, beside storing the same 1,000 envelopes with one commit
// each and with one commit per batch of 64 (the test server's FETCH batch). A fetch stores each
// batch in one transaction, so it should cost well under the per-envelope commits: the last
// benchmark measures both in the same run and reports fetch / per-envelope commits as "ratio".
//   fetch_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "account.hpp"
#include "client_ops.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

constexpr int kEnvelopes = 1000;
constexpr std::size_t kBody = 900;  // with the signed payload's framing: one 1024-byte unit
constexpr int kBatch = 64;          // the test server's FETCH batch

Key seed(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

struct Mail {
  Account sender = Account::new_(seed(1), 0);
  Account recipient = Account::new_(seed(2), 0);
  std::vector<Bytes> envelopes;
  std::vector<Key> ids;

  Mail() {
    const std::string text(kBody, 'x');
    for (int i = 0; i < kEnvelopes; ++i) {
      envelopes.push_back(message::seal(sender.me(), recipient.me().key(), view(text), store::now(), true));
      ids.push_back(message::message_id(envelopes.back()));
    }
  }
};

const Mail& mail() {
  static const Mail m;
  return m;
}

// A fresh store with the account and the server's pin, the way a registered client has it.
struct Mailbox {
  testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "porvane.db");
};

// The loopback server with the mail waiting, and a fresh mailbox that knows it.
struct Loopback {
  testing::TestServer server;
  Address bob;
  std::unique_ptr<Mailbox> box;

  Loopback() {
    server.add_user("bob", mail().recipient.me().key());
    bob = Address::parse("bob@" + std::string(testing::TestServer::HOST) + ":" + std::to_string(server.port()));
  }
  void prepare() {
    box = std::make_unique<Mailbox>();
    box->store->set_account(bob);
    box->store->pin_server(bob.host, bob.port, server.static_key());
    const Mail& m = mail();
    for (int i = 0; i < kEnvelopes; ++i) server.inject("bob", m.envelopes[i], 0, 1000 + static_cast<std::uint64_t>(i));
  }
  bool fetch() {
    client::FetchOptions options;
    options.timeout = 30;
    return client::fetch_with(*box->store, mail().recipient, options).stored == kEnvelopes;
  }
};

std::int64_t mail_bytes() {
  std::size_t bytes = 0;
  for (const Bytes& e : mail().envelopes) bytes += e.size();
  return static_cast<std::int64_t>(bytes);
}

// Stores the 1,000 envelopes with one commit per `per_commit` of them.
void store_all(const Store& store, int per_commit) {
  const Mail& m = mail();
  for (int start = 0; start < kEnvelopes; start += per_commit) {
    store.transaction([&] {
      for (int i = start; i < std::min(kEnvelopes, start + per_commit); ++i) {
        store.store_inbox(m.ids[i], m.envelopes[i], 1000 + i, 0, false);
      }
    });
  }
}

void BM_FetchFromLoopbackServer(benchmark::State& state) {
  Loopback loop;
  for (auto _ : state) {
    state.PauseTiming();
    loop.prepare();
    state.ResumeTiming();

    const bool all = loop.fetch();

    state.PauseTiming();
    if (!all) state.SkipWithError("not every envelope was stored");
    loop.box.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.SetBytesProcessed(state.iterations() * mail_bytes());
}
BENCHMARK(BM_FetchFromLoopbackServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Arg: envelopes per commit (1: a commit per envelope; 64: a commit per batch).
void BM_StoreInserts(benchmark::State& state) {
  const int per_commit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto box = std::make_unique<Mailbox>();
    state.ResumeTiming();

    store_all(*box->store, per_commit);

    state.PauseTiming();
    box.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.SetBytesProcessed(state.iterations() * mail_bytes());
}
BENCHMARK(BM_StoreInserts)->ArgName("per_commit")->Arg(1)->Arg(kBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Both in one iteration, so that the ratio compares like with like on a loaded machine: the
// goal is a fetch of 1,000 envelopes in at most half the time of 1,000 single-envelope commits.
void BM_FetchAgainstPerEnvelopeCommits(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Loopback loop;
  double fetch_s = 0, per_row_s = 0;
  for (auto _ : state) {
    auto box = std::make_unique<Mailbox>();
    auto t0 = Clock::now();
    store_all(*box->store, 1);
    const double rows = std::chrono::duration<double>(Clock::now() - t0).count();
    box.reset();

    loop.prepare();
    t0 = Clock::now();
    const bool all = loop.fetch();
    const double fetched = std::chrono::duration<double>(Clock::now() - t0).count();
    loop.box.reset();
    if (!all) state.SkipWithError("not every envelope was stored");

    state.SetIterationTime(fetched);
    fetch_s += fetched;
    per_row_s += rows;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fetch_ms"] = fetch_s / n * 1e3;
  state.counters["per_row_ms"] = per_row_s / n * 1e3;
  state.counters["ratio"] = fetch_s / per_row_s;
  state.counters["fetch_envelopes_per_s"] = kEnvelopes * n / fetch_s;
  state.counters["per_row_envelopes_per_s"] = kEnvelopes * n / per_row_s;
}
BENCHMARK(BM_FetchAgainstPerEnvelopeCommits)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace
}  // namespace porvane
