// Fetching 1,000 envelopes of about 1 KiB (one 1024-byte padding unit, 1,109 bytes each) from the
// loopback test server into a fresh store, beside storing the same 1,000 envelopes with plain
// store inserts. The ratio of the two shows what the protocol adds to the store's own commits
// (Noise, FETCH and DELETE round trips, id checks, opening every envelope, seen checks).
//   fetch_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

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

void BM_FetchFromLoopbackServer(benchmark::State& state) {
  const Mail& m = mail();
  testing::TestServer server;
  server.add_user("bob", m.recipient.me().key());
  const Address bob = Address::parse("bob@" + std::string(testing::TestServer::HOST) + ":" + std::to_string(server.port()));
  std::size_t bytes = 0;
  for (const Bytes& e : m.envelopes) bytes += e.size();

  for (auto _ : state) {
    state.PauseTiming();
    auto box = std::make_unique<Mailbox>();
    box->store->set_account(bob);
    box->store->pin_server(bob.host, bob.port, server.static_key());
    for (int i = 0; i < kEnvelopes; ++i) server.inject("bob", m.envelopes[i], 0, 1000 + static_cast<std::uint64_t>(i));
    state.ResumeTiming();

    client::FetchOptions options;
    options.timeout = 30;
    const client::Fetched f = client::fetch_with(*box->store, m.recipient, options);

    state.PauseTiming();
    if (f.stored != kEnvelopes) state.SkipWithError("not every envelope was stored");
    box.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FetchFromLoopbackServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_StoreInsertsAlone(benchmark::State& state) {
  const Mail& m = mail();
  std::size_t bytes = 0;
  for (const Bytes& e : m.envelopes) bytes += e.size();

  for (auto _ : state) {
    state.PauseTiming();
    auto box = std::make_unique<Mailbox>();
    state.ResumeTiming();

    for (int i = 0; i < kEnvelopes; ++i) {
      box->store->store_inbox(m.ids[i], m.envelopes[i], 1000 + i, 0, false);
    }

    state.PauseTiming();
    box.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StoreInsertsAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace porvane
