// The write-ahead log of a fetch of 30,000 envelopes from the loopback test server while the
// mailbox is listed: with no listing, with a listing every 250 ms (as the fetch ticks list), and
// with listings back to back. A listing reads one snapshot, which holds the log from being
// started again while it runs; the counters give the log's largest size during the fetch, its
// size when the fetch ends, and after one more write once every listing is over (the log starts
// again from its beginning there, and is cut back to the store's limit).
//   wal_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "account.hpp"
#include "client_ops.hpp"
#include "listing.hpp"
#include "mail_reader.hpp"
#include "message.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "bytes_support.hpp"
#include "test_server.hpp"

namespace porvane {
namespace {

constexpr int kEnvelopes = 30'000;

struct Mail {
  Account sender = Account::new_(testing::key_of(1), 0);
  Account recipient = Account::new_(testing::key_of(2), 0);
  std::vector<Bytes> envelopes;

  Mail() {
    const std::string text(900, 'x');
    for (int i = 0; i < kEnvelopes; ++i) {
      envelopes.push_back(message::seal(sender.me(), recipient.me().key(), view(text), store::now(), true));
    }
  }
};

const Mail& mail() {
  static const Mail m;
  return m;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Arg: 0 no listing, 1 a listing every 250 ms, 2 listings back to back, 3 listings back to back
// that each read the mailbox whole (as after another connection's write).
void BM_WalDuringFetch(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  double largest = 0, at_end = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    testing::TestServer server;
    server.add_user("bob", mail().recipient.me().key());
    const Address bob =
        Address::parse("bob@" + std::string(testing::TestServer::HOST) + ":" + std::to_string(server.port()));
    auto store = Store::open(dir / "porvane.db");
    store->set_account(bob);
    store->pin_server(bob.host, bob.port, server.static_key());
    for (int i = 0; i < kEnvelopes; ++i) server.inject("bob", mail().envelopes[i], 0, 1000 + static_cast<std::uint64_t>(i));
    listing::forget();
    const auto wal = dir / "porvane.db-wal";
    state.ResumeTiming();

    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> most{0};
    std::thread lister([&] {
      while (!done) {
        if (mode == 3) listing::forget();
        if (mode != 0) (void)listing::list(*store, testing::key_of(2), ReadView{});
        most = std::max<std::uintmax_t>(most, size_of(wal));
        if (mode != 2) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    client::FetchOptions options;
    options.timeout = 60;
    const auto fetched = client::fetch_with(*store, mail().recipient, options);
    done = true;
    lister.join();

    state.PauseTiming();
    if (fetched.stored != static_cast<std::size_t>(kEnvelopes)) state.SkipWithError("not every envelope was stored");
    largest = static_cast<double>(std::max<std::uintmax_t>(most, size_of(wal)));
    at_end = static_cast<double>(size_of(wal));
    // One more write with no listing running: the log is checkpointed and starts again.
    store->set_cursor(0, Key{});
    store->set_cursor(1, Key{});
    after = static_cast<double>(size_of(wal));
    store.reset();
    state.ResumeTiming();
  }
  state.counters["wal_largest_MB"] = largest / 1e6;
  state.counters["wal_at_end_MB"] = at_end / 1e6;
  state.counters["wal_after_MB"] = after / 1e6;
}
BENCHMARK(BM_WalDuringFetch)->ArgName("listings")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace porvane
