/*
 * Tests the runtime that carries work between the window and background tasks. An Inbox is one
 * FIFO of messages and operation results that any thread may post into; its wake-up callback fires
 * only when a post finds it empty. A TaskRunner captures a TaskInput from the model, hands the
 * operation to an Executor, and posts exactly one result per operation. A Component applies each
 * message or result to the model and then renders. Most tests use a ManualExecutor inside a
 * Harness, so jobs run on the test thread in an order the test picks. The last two tests use real
 * threads and a mutex with a condition variable.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "bytes_support.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "rows_support.hpp"

namespace porvane {
namespace {

using testing::TempDir;

// Makes every run repeatable: the clock is fixed, the random bytes count up from 1 (the uint8_t
// wraps after 255), and clipboard writes are discarded.
struct FakeEnv : Env {
  std::int64_t now() override { return 1'700'000'000; }
  void random(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next++;
  }
  void set_clipboard(const std::string&) override {}
  std::uint8_t next = 1;
};

using porvane::testing::key_of;

// std::get_if returns null when the item holds the other alternative; the tests dereference the
// result only where they know which kind was posted.
const Message* as_message(const Item& item) { return std::get_if<Message>(&item); }
const OpResult* as_result(const Item& item) { return std::get_if<OpResult>(&item); }

// =============================================================================================
// Inbox

TEST(InboxTest, OneFifoForMessagesAndResultsWokenWhenItWasEmpty) {
  // The wake-up count shows the wake rule. The first post finds the inbox empty and wakes it. The
  // next two find it non-empty and do not. After take_all empties it, the next post wakes it
  // again, giving two.
  int wakes = 0;
  Inbox inbox([&] { ++wakes; });
  EXPECT_TRUE(inbox.post(Message::FetchTick()));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(inbox.post(OpResult::Pinned{ops::Outcome<>{}}));
  EXPECT_TRUE(inbox.post(Message::ComposeToChanged("x")));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(inbox.size(), 3u);

  // take_all returns messages and results interleaved in posting order, and leaves the inbox
  // empty.
  auto items = inbox.take_all();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(as_message(items[0])->kind, Message::Kind::FetchTick);
  EXPECT_TRUE(as_result(items[1])->is<OpResult::Pinned>());
  EXPECT_EQ(*as_message(items[2]), Message::ComposeToChanged("x"));
  EXPECT_EQ(inbox.size(), 0u);

  inbox.post(Message::FetchTick());
  EXPECT_EQ(wakes, 2);
}

TEST(InboxTest, TheWakeUpRunsOutsideTheLock) {
  std::size_t seen = 0;
  Inbox inbox;
  // The callback calls back into the inbox. It sees size 1, so it runs after the item is stored
  // and while the inbox's lock is not held.
  inbox.set_wake([&] { seen = inbox.size(); });
  inbox.post(Message::FetchTick());
  EXPECT_EQ(seen, 1u);
}

// Closing discards what is queued, and every later post is refused with false.
TEST(InboxTest, AClosedInboxDropsEverything) {
  Inbox inbox;
  inbox.post(Message::FetchTick());
  inbox.close();
  EXPECT_TRUE(inbox.closed());
  EXPECT_EQ(inbox.size(), 0u);
  EXPECT_FALSE(inbox.post(Message::FetchTick()));
  EXPECT_TRUE(inbox.take_all().empty());
}

// Four threads each post indices 0 to 499, tagged with the thread number as text. Every thread's
// messages must arrive in its own order with no gaps, whatever the interleaving between threads.
TEST(InboxTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kThreads = 4, kEach = 500;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // The flag is cleared before take_all. A post that lands after that read finds the inbox empty
  // again and sets the flag, so the consumer never waits on an item that is already queued.
  Inbox inbox([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&inbox, t] {
      for (int i = 0; i < kEach; ++i) inbox.post(Message::ComposeHeaderChanged(static_cast<std::size_t>(i), std::to_string(t)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  while (received < kThreads * kEach) {
    {
      std::unique_lock lock(mu);
      // This wait is bounded, so a lost wake-up fails the test instead of hanging it.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return woken; }));
      woken = false;
    }
    for (const Item& item : inbox.take_all()) {
      const Message& m = *as_message(item);
      const int t = std::stoi(m.text);
      // The message must carry the index after the last one seen from this thread. A dropped or
      // reordered message fails here.
      EXPECT_EQ(m.index, static_cast<std::size_t>(next[t]));
      next[t] = static_cast<int>(m.index) + 1;
      ++received;
    }
  }
  // The producers are joined only after every message was received; by then all their posts have
  // returned.
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, kThreads * kEach);
}

// =============================================================================================
// Fetch ticker

TEST(TickerTest, AFlagAlreadySetEndsItAtOnce) {
  // The flag is checked before the first sleep, so neither sleep nor tick is called.
  std::atomic<bool> stop{true};
  int sleeps = 0, ticks = 0;
  run_ticker(stop, [&] { ++ticks; return true; }, [&] { ++sleeps; });
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(ticks, 0);
}

// Each case pins the order sleep, check, tick, check. With the flag set during sleep 3, ticks
// follow sleeps 1 and 2 only, giving 3 sleeps and 2 ticks. With the flag set after tick 1, the
// loop ends with no further sleep, giving 1 and 1.
TEST(TickerTest, TicksAfterEachPeriodUntilTheFlagIsSet) {
  struct Case {
    int stop_at_sleep;  // the flag is set during this sleep (0: never)
    int stop_at_tick;   // ... or right after this tick is posted
    int sleeps, ticks;
  };
  const Case cases[] = {
      {1, 0, 1, 0},  // cancelled during the first period: no tick at all
      {3, 0, 3, 2},
      {0, 1, 1, 1},
      {0, 4, 4, 4},
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    int sleeps = 0, ticks = 0;
    run_ticker(
        stop,
        [&] {
          if (++ticks == c.stop_at_tick) stop = true;
          return true;
        },
        [&] {
          if (++sleeps == c.stop_at_sleep) stop = true;
        });
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(ticks, c.ticks);
  }
}

// Every post reports failure, yet the loop keeps ticking until the flag is set on the third tick.
TEST(TickerTest, AFailedPostIsDroppedAndTheTickerCarriesOn) {
  std::atomic<bool> stop{false};
  int ticks = 0;
  run_ticker(stop, [&] { if (++ticks == 3) stop = true; return false; }, [] {});
  EXPECT_EQ(ticks, 3);
}

// =============================================================================================
// Guarded task bodies

TEST(GuardTest, EveryExceptionBecomesAFailureOfTheOperationsKind) {
  // The send carries this form so the test can check that a failed send hands it back as unsent.
  const Compose form{"bob", "s", "body", {}, std::nullopt};
  PendingOp::Send send;
  send.form = form;
  struct Case {
    std::function<OpResult(const PendingOp&, const TaskInput&)> body;
    std::string text;
  };
  // Three cases: a library Error, a Fatal, and a thrown int. The int is not an exception type, so
  // it gets the fixed text rather than its own.
  const Case cases[] = {
      {[](const PendingOp&, const TaskInput&) -> OpResult { throw Error::Other("core failure"); }, "core failure"},
      {[](const PendingOp&, const TaskInput&) -> OpResult { throw Fatal("store mutex poisoned"); },
       "store mutex poisoned"},
      {[](const PendingOp&, const TaskInput&) -> OpResult { throw 42; }, "the background task failed"},
  };
  const TaskInput in{};
  for (const Case& c : cases) {
    // The failure takes the operation's result kind. A refresh fails as SnapshotLoaded; a send
    // fails as Generic carrying its form.
    const OpResult refresh = run_guarded(c.body, PendingOp::Refresh{}, in);
    EXPECT_TRUE(refresh.is<OpResult::SnapshotLoaded>());
    EXPECT_EQ(refresh.failure(), c.text);

    const OpResult sent = run_guarded(c.body, send, in);
    ASSERT_TRUE(sent.is<OpResult::Generic>());
    EXPECT_EQ(sent.failure(), c.text);
    EXPECT_EQ(sent.get_if<OpResult::Generic>()->unsent, form);
  }
  const OpResult fine = run_guarded(
      [](const PendingOp&, const TaskInput&) -> OpResult { return OpResult::Pinned{ops::Outcome<>{}}; },
      PendingOp::Pin{}, in);
  EXPECT_TRUE(fine.ok());
  // A fetch's result, however its body made it, is marked as the fetch's; no other is.
  const auto plain = [](const PendingOp&, const TaskInput&) -> OpResult {
    return OpResult::Generic{std::string("done"), std::nullopt};
  };
  // The fetch mark comes from the operation, not the body. The same Generic result is marked for
  // Fetch and unmarked for Delete.
  EXPECT_TRUE(run_guarded(plain, PendingOp::Fetch{}, in).get_if<OpResult::Generic>()->fetch);
  EXPECT_FALSE(run_guarded(plain, PendingOp::Delete{}, in).get_if<OpResult::Generic>()->fetch);
}

// =============================================================================================
// Task runner

// Remembers what each task was given and answers a plain success.
struct Recorder {
  // Each call records the operation's name and the TaskInput it was given. The body captures this
  // pointer, so the Recorder must outlive every task that can still run.
  std::vector<std::pair<std::string, TaskInput>> calls;
  TaskBody body() {
    return [this](const PendingOp& op, const TaskInput& in) -> OpResult {
      calls.emplace_back(std::string(name(op)), in);
      return OpResult::Generic{std::string(name(op)) + " done", std::nullopt};
    };
  }
};

// Runs nothing by itself; remembers started ticker threads.
struct Harness {
  // Each Harness builds its model from a fresh store in its own temporary directory.
  Harness() : m(std::move(init_model(dir.path())).value().model) {}

  TaskRunner runner(TaskBody body) {
    TaskRunner::Options o;
    o.body = std::move(body);
    // No thread is started. The ticker's function is kept and "ticker" is logged, so a test can
    // run the ticker itself at a chosen moment.
    o.start_thread = [this](std::function<void()> f) {
      log.push_back("ticker");
      tickers.push_back(std::move(f));
    };
    // The call goes through the member, so a test may replace h.sleep after the runner was built
    // and the ticker still uses the new one.
    o.sleep = [this] { sleep(); };
    return TaskRunner(inbox, executor, std::move(o));
  }

  TempDir dir;
  Porvane m;
  // The runner holds these same shared objects, so the test can inspect and drive the inbox and
  // executor directly.
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::vector<std::function<void()>> tickers;
  std::vector<std::string> log;
  std::function<void()> sleep = [] {};
};

// Running job 1 before job 0 shows that results arrive in the order jobs finish (Unpin first), not
// the order they were spawned. A non-fetch operation starts no ticker.
TEST(TaskRunnerTest, EachOperationPostsExactlyOneResultWhenItRuns) {
  Harness h;
  Recorder rec;
  TaskRunner runner = h.runner(rec.body());
  runner.spawn_op(h.m, PendingOp::Rotate{});
  runner.spawn_op(h.m, PendingOp::Unpin{"h"});
  EXPECT_EQ(h.executor->pending(), 2u);
  EXPECT_EQ(h.inbox->size(), 0u);
  h.executor->run(1);
  h.executor->run(0);
  auto items = h.inbox->take_all();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(as_result(items[0])->get_if<OpResult::Generic>()->outcome.value(), "Unpin done");
  EXPECT_EQ(as_result(items[1])->get_if<OpResult::Generic>()->outcome.value(), "Rotate done");
  EXPECT_TRUE(h.tickers.empty());
}

// The timeout is clamped to 1 through 600. For example, 0 gives 1, 1000 gives 600, and 30 and 600
// pass unchanged.
TEST(TaskRunnerTest, ATaskGetsTheStoreASeedCopyAndTheClampedTimeoutOfItsStart) {
  Harness h;
  Recorder rec;
  TaskRunner runner = h.runner(rec.body());
  struct Case {
    std::optional<std::uint8_t> seed;
    std::uint64_t timeout, given;
  };
  for (const Case c : {Case{std::nullopt, 30, 30}, Case{5, 0, 1}, Case{6, 1000, 600}, Case{7, 600, 600}}) {
    h.m.seed = c.seed ? std::optional(SecretKey(key_of(*c.seed))) : std::nullopt;
    h.m.timeout = c.timeout;
    runner.spawn_op(h.m, PendingOp::Rotate{});
    // Later changes of the model do not reach a task already started.
    h.m.seed = SecretKey(key_of(99));
    h.m.timeout = 77;
    h.executor->run_all();
    ASSERT_FALSE(rec.calls.empty());
    const TaskInput& in = rec.calls.back().second;
    EXPECT_EQ(in.store, h.m.store);
    EXPECT_EQ(in.seed.get(), c.seed ? key_of(*c.seed) : Key{});
    EXPECT_EQ(in.timeout, c.given);
  }
}

// The log shows the ticker is started when the fetch is spawned, before the executor runs its
// body.
TEST(TaskRunnerTest, AFetchStartsItsTickerFirst) {
  Harness h;
  TaskRunner runner = h.runner([&](const PendingOp& op, const TaskInput&) -> OpResult {
    h.log.push_back("task");
    return failure_for(op, "x");
  });
  h.m.fetching = true;
  runner.spawn_op(h.m, PendingOp::Fetch{h.m.stop});
  h.executor->run_all();
  EXPECT_EQ(h.log, (std::vector<std::string>{"ticker", "task"}));
  ASSERT_EQ(h.tickers.size(), 1u);

  // The ticker posts into the inbox until the shared flag is set.
  h.inbox->take_all();
  int sleeps = 0;
  // Setting the flag during the third sleep gives two ticks, the same as the sleep-3 ticker case.
  h.sleep = [&] {
    if (++sleeps == 3) h.m.stop->store(true);
  };
  h.tickers[0]();
  auto items = h.inbox->take_all();
  ASSERT_EQ(items.size(), 2u);
  for (const Item& i : items) EXPECT_EQ(as_message(i)->kind, Message::Kind::FetchTick);
}

TEST(TaskRunnerTest, AFetchRunsEvenWhenNoTickerThreadCanStart) {
  Harness h;
  Recorder rec;
  TaskRunner::Options o;
  o.body = rec.body();
  // Starting the ticker throws, but the fetch is still submitted and posts its one result.
  o.start_thread = [](std::function<void()>) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  TaskRunner runner(h.inbox, h.executor, std::move(o));
  runner.spawn_op(h.m, PendingOp::Fetch{h.m.stop});
  h.executor->run_all();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(h.inbox->size(), 1u);
}

// When submit throws, spawn_op posts the failure itself, before returning. The failure has the
// result kind of the operation, PinOffered for LearnKey.
TEST(TaskRunnerTest, ATaskThatCannotStartPostsAFailure) {
  struct Refusing : Executor {
    void submit(std::function<void()>) override { throw std::runtime_error("no threads left"); }
  };
  Harness h;
  TaskRunner runner(h.inbox, std::make_shared<Refusing>());
  runner.spawn_op(h.m, PendingOp::LearnKey{});
  auto items = h.inbox->take_all();
  ASSERT_EQ(items.size(), 1u);
  const OpResult& r = *as_result(items[0]);
  EXPECT_TRUE(r.is<OpResult::PinOffered>());
  EXPECT_EQ(r.failure(), "cannot start a background task: no threads left");
}

// An executor that reports a failure although it queued the job (a GLib pool that cannot start a
// thread does so): the job may run later, or may already run on another thread.
TEST(TaskRunnerTest, AFailedSubmitThatStillRunsTheJobGivesExactlyOneResult) {
  // Two ways to queue a job and still throw: run it inside submit and then throw, or queue it to
  // run after the throw.
  struct QueuedAndFailed : Executor {
    bool run_at_once = false;
    std::vector<std::function<void()>> queued;
    void submit(std::function<void()> job) override {
      if (run_at_once) {
        job();
      } else {
        queued.push_back(std::move(job));
      }
      throw std::runtime_error("cannot create a thread");
    }
  };
  // Either way, exactly one item is posted. If the job ran first, its success stands and no
  // failure is added. If the failure was posted first, the queued job later runs without calling
  // the body or posting.
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "job ran before the failure was reported" : "job runs after the failure");
    Harness h;
    Recorder rec;
    auto executor = std::make_shared<QueuedAndFailed>();
    executor->run_at_once = at_once;
    TaskRunner::Options o;
    o.body = rec.body();
    TaskRunner runner(h.inbox, executor, std::move(o));
    runner.spawn_op(h.m, PendingOp::Rotate{});
    for (auto& job : executor->queued) job();
    auto items = h.inbox->take_all();
    ASSERT_EQ(items.size(), 1u);
    const OpResult& r = *as_result(items[0]);
    if (at_once) {
      EXPECT_EQ(r.get_if<OpResult::Generic>()->outcome.value(), "Rotate done");
      EXPECT_EQ(rec.calls.size(), 1u);
    } else {
      EXPECT_EQ(r.failure(), "cannot start a background task: cannot create a thread");
      EXPECT_TRUE(rec.calls.empty()) << "the operation does not run once its failure was posted";
    }
  }
}

// The inbox is closed before the job runs. The body still runs once, but its result is dropped.
TEST(TaskRunnerTest, AResultForAClosedInboxIsDropped) {
  Harness h;
  Recorder rec;
  TaskRunner runner = h.runner(rec.body());
  runner.spawn_op(h.m, PendingOp::Rotate{});
  h.inbox->close();
  h.executor->run_all();
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(h.inbox->size(), 0u);
}

// =============================================================================================
// The component: results applied in any order

// Scripted operations: a refresh loads a snapshot that counts refreshes, a fetch reports whether
// it saw the stop flag, everything else succeeds.
struct Script {
  // The refresh count goes into each snapshot's rotations, so a test can tell which refresh's
  // snapshot was applied.
  int refreshes = 0;
  // Counts every body run, so a test can compare it with the number of jobs it ran.
  int tasks = 0;
  TaskBody body() {
    return [this](const PendingOp& op, const TaskInput& in) -> OpResult {
      ++tasks;
      if (op.is<PendingOp::Refresh>()) {
        Snapshot s;
        s.who.rotations = static_cast<std::uint32_t>(++refreshes);
        s.lists[0] = {Row{"id", "from", "subject", 1, true}};
        return OpResult::SnapshotLoaded{s};
      }
      // The text depends on the stop flag when the body runs, not when the fetch was spawned.
      if (const auto* f = op.get_if<PendingOp::Fetch>()) {
        return OpResult::Generic{std::string(f->stop->load() ? "0 fetched, 0 stored (cancelled)" : "1 fetched, 1 stored"),
                                 std::nullopt};
      }
      // A listing reads the real, empty store, so the folders it loads are empty.
      if (op.is<PendingOp::List>()) return run_task(op, in);  // the real store, empty
      return OpResult::Generic{std::string(name(op)) + " done", std::nullopt};
    };
  }
};

class ComponentTest : public ::testing::Test {
 protected:
  // The members h, script and renders are declared before c and so are built first. The
  // constructor uses h's runner and script's body and counts renders.
  ComponentTest() : c(std::move(h.m), std::make_shared<FakeEnv>(), h.runner(script.body()), [this](Porvane&) { ++renders; }) {}

  Porvane& m() { return c.model(); }
  std::size_t pending() const { return h.executor->pending(); }
  // Runs the job at this place and applies everything that arrived.
  void run(std::size_t i) {
    h.executor->run(i);
    c.drain();
  }

  Harness h;
  Script script;
  int renders = 0;
  Component c;
};

// Each update renders once, and so does each item drain applies; drain returns how many items it
// applied.
TEST_F(ComponentTest, EveryMessageAndResultRefreshesTheView) {
  c.update_with_view(Message::ComposePressed());
  c.update_with_view(Message::FetchTick());
  EXPECT_EQ(renders, 2);
  c.update_cmd_with_view(OpResult::Pinned{ops::Outcome<>{}});
  EXPECT_EQ(renders, 3);
  h.inbox->post(Message::ComposeToChanged("bob"));
  h.inbox->post(OpResult::Pinned{ops::Outcome<>{}});
  EXPECT_EQ(c.drain(), 2u);
  EXPECT_EQ(renders, 5);
  EXPECT_EQ(m().compose->to, "bob");
}

// The first render throws. drain still applies the result behind it before rethrowing, so the
// render count is 2 and the pin status is set.
TEST(ComponentDrain, AnItemThatThrowsDoesNotDropTheOnesBehindIt) {
  Harness h;
  Script script;
  int renders = 0;
  Component c(std::move(h.m), std::make_shared<FakeEnv>(), h.runner(script.body()), [&](Porvane&) {
    if (++renders == 1) throw std::runtime_error("render failed");
  });
  h.inbox->post(Message::ComposeToChanged("bob"));
  h.inbox->post(OpResult::Pinned{ops::Outcome<>{}});
  EXPECT_THROW(c.drain(), std::runtime_error);
  EXPECT_EQ(renders, 2);
  // The result behind the failed item was still applied.
  EXPECT_EQ(c.model().status, std::optional<std::string>("server key pinned"));
}

// A refresh spawned directly does not enter the fetching state. Once its snapshot is applied, the
// stop flag is set.
TEST_F(ComponentTest, TheFirstRefreshRunsWithoutTheFetchingState) {
  c.spawn(PendingOp::Refresh{m().read.view()});
  EXPECT_FALSE(m().fetching);
  EXPECT_EQ(pending(), 1u);
  run(0);
  EXPECT_TRUE(m().snapshot);
  EXPECT_EQ(m().folders[0].size(), 1u);
  EXPECT_TRUE(m().stop->load());
}

TEST_F(ComponentTest, CancelWhileFetchingThenTheResultAndLateTicks) {
  // Two stale rows, so the test can see when a listing replaces them.
  testing::set_rows(m(), 0, {Row{"stale", "", "", 0, true}, Row{"stale2", "", "", 0, true}});
  c.update_with_view(Message::FetchPressed());
  EXPECT_TRUE(m().fetching);
  EXPECT_EQ(pending(), 1u);
  ASSERT_EQ(h.tickers.size(), 1u);

  // Messages outside the busy rule are ignored meanwhile.
  c.update_with_view(Message::FetchPressed());
  c.update_with_view(Message::Goto(Page::Settings));
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(h.tickers.size(), 1u);
  EXPECT_EQ(m().page, Page::Onboard);

  // A tick while fetching reloads the lists from the store, in the background.
  h.inbox->post(Message::FetchTick());
  c.drain();
  EXPECT_EQ(m().folders[0].size(), 2u);
  ASSERT_EQ(pending(), 2u);  // fetch, listing
  run(1);
  EXPECT_TRUE(m().folders[0].empty());
  EXPECT_TRUE(m().fetching);

  // Cancelling sets the shared flag, but the fetch stays in progress until its own result arrives.
  c.update_with_view(Message::FetchCancelled());
  EXPECT_TRUE(m().stop->load());
  EXPECT_TRUE(m().fetching);

  // The ticker, started now, ends at once: the flag is set.
  h.tickers[0]();
  EXPECT_EQ(h.inbox->size(), 0u);

  // The flag was set before the fetch body ran, so it reports cancelled. Its result ends fetching
  // and queues a refresh.
  run(0);
  EXPECT_EQ(m().status, std::optional<std::string>("0 fetched, 0 stored (cancelled)"));
  EXPECT_FALSE(m().fetching);
  EXPECT_TRUE(m().refreshing);
  EXPECT_EQ(pending(), 1u);

  // A tick that was already queued when the result came is ignored: the fetch has ended.
  testing::set_rows(m(), 0, {Row{"kept", "", "", 0, true}});
  h.inbox->post(Message::FetchTick());
  c.drain();
  EXPECT_EQ(m().folders[0].size(), 1u);
  EXPECT_EQ(m().folders[0][0].id, "kept");

  // The refresh's scripted snapshot replaces the rows with its single "id" row.
  run(0);
  EXPECT_FALSE(m().fetching);
  EXPECT_EQ(m().folders[0][0].id, "id");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ComponentTest, ASendResultDuringAFetchLeavesTheFetchRunning) {
  // Every folder read whole: a result asks for the refresh alone.
  for (std::size_t n = 0; n < 3; ++n) testing::set_rows(m(), n, {});
  c.update_with_view(Message::ComposePressed());
  c.update_with_view(Message::ComposeToChanged("bob@example.org"));
  c.update_with_view(Message::SendPressed());
  EXPECT_FALSE(m().fetching);
  c.update_with_view(Message::FetchPressed());
  ASSERT_EQ(pending(), 2u);  // send, fetch

  run(0);  // the send finishes first: the fetch goes on, its flag untouched
  EXPECT_EQ(m().status, std::optional<std::string>("Send done"));
  EXPECT_TRUE(m().fetching);
  EXPECT_TRUE(m().refreshing);
  EXPECT_FALSE(m().stop->load());
  c.update_with_view(Message::FetchPressed());  // no second fetch
  ASSERT_EQ(pending(), 2u);                      // fetch, refresh
  EXPECT_EQ(h.tickers.size(), 1u);

  run(0);  // the fetch
  EXPECT_EQ(m().status, std::optional<std::string>("1 fetched, 1 stored"));
  EXPECT_FALSE(m().fetching);
  // The refresh it asks for waits for the one that runs.
  ASSERT_EQ(pending(), 1u);

  run(0);
  EXPECT_EQ(m().snapshot->who.rotations, 1u);
  EXPECT_TRUE(m().refreshing);
  ASSERT_EQ(pending(), 1u);  // now it starts
  run(0);
  EXPECT_EQ(m().snapshot->who.rotations, 2u);
  EXPECT_FALSE(m().fetching);
  EXPECT_EQ(m().status, std::optional<std::string>("1 fetched, 1 stored"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ComponentTest, ResultsInAnyOrderLeaveTheComponentIdle) {
  // Three operations started while idle, then a fetch; every order of finishing.
  for (int order = 0; order < 24; ++order) {
    SCOPED_TRACE(order);
    Harness fresh;
    Script s;
    Component comp(std::move(fresh.m), std::make_shared<FakeEnv>(), fresh.runner(s.body()));
    comp.update_with_view(Message::UnpinPressed("a"));
    comp.update_with_view(Message::ContactBlock("b@h"));
    comp.update_with_view(Message::ImportBodyChanged("x"));
    comp.update_with_view(Message::ImportPressed());
    comp.update_with_view(Message::FetchPressed());
    ASSERT_EQ(fresh.executor->pending(), 4u);
    std::vector<std::size_t> picks = {0, 1, 2, 3};
    for (int i = 0; i < order; ++i) std::next_permutation(picks.begin(), picks.end());
    std::size_t runs = 0;
    for (std::size_t k = 0; k < picks.size(); ++k) {
      // Pick among what is still pending; refreshes queue up behind.
      const std::size_t left = fresh.executor->pending();
      // Refreshes queued by results change the queue length. The modulo keeps each pick inside the
      // current queue; for example, pick 3 with two jobs pending runs job 1.
      fresh.executor->run(std::min(picks[k] % left, left - 1));
      ++runs;
      comp.drain();
    }
    // Jobs queued by results run in queue order until none remain. The run count must equal the
    // body count, so no job was lost or run twice.
    while (fresh.executor->pending() > 0) {
      fresh.executor->run_next();
      ++runs;
      comp.drain();
    }
    EXPECT_EQ(static_cast<std::size_t>(s.tasks), runs);
    EXPECT_FALSE(comp.model().fetching);
    EXPECT_TRUE(comp.model().stop->load());
    EXPECT_EQ(fresh.inbox->size(), 0u);
    EXPECT_TRUE(comp.model().snapshot);
  }
}

// The confirmation clears the dialog even while busy, but nothing rotates; only the fetch is
// queued. Running the fetch and then its refresh leaves the component idle, and the dialog can
// open again.
TEST_F(ComponentTest, AnsweringADialogWhileBusyStillClearsIt) {
  c.update_with_view(Message::RotatePressed());
  c.update_with_view(Message::FetchPressed());
  c.update_with_view(Message::RotateConfirmed());
  EXPECT_FALSE(m().dialog);
  EXPECT_EQ(pending(), 1u);  // only the fetch: nothing rotates
  run(0);
  run(0);
  c.update_with_view(Message::RotatePressed());
  EXPECT_EQ(m().dialog, Dialog(Dialog::Rotate{}));
}

// Shutdown sets the flag and drops later results. The jobs still run, but nothing is applied, so
// fetching stays true.
TEST_F(ComponentTest, AfterShutdownResultsAreDropped) {
  c.update_with_view(Message::FetchPressed());
  c.shutdown();
  EXPECT_TRUE(m().stop->load());
  h.executor->run_all();
  EXPECT_EQ(c.drain(), 0u);
  EXPECT_TRUE(m().fetching);
}

// =============================================================================================
// Real threads

TEST(ThreadedTest, ATaskOnItsOwnThreadPostsItsResultAndTheTickerTicksMeanwhile) {
  TempDir dir;
  // Shared with the ticker thread, which may post a last tick as the test ends.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool woken = false;  // a post found the inbox empty
  };
  auto sync = std::make_shared<Sync>();
  std::mutex& mu = sync->mu;
  std::condition_variable& cv = sync->cv;
  bool& release = sync->release;
  bool& woken = sync->woken;
  auto inbox = std::make_shared<Inbox>([sync] {
    std::lock_guard lock(sync->mu);
    sync->woken = true;
    sync->cv.notify_all();
  });
  TaskRunner::Options o;
  // The body blocks until release is set, so the fetch stays in flight while the ticker ticks on
  // its own thread.
  o.body = [sync](const PendingOp& op, const TaskInput&) -> OpResult {
    std::unique_lock lock(sync->mu);
    sync->cv.wait(lock, [&] { return sync->release; });
    return OpResult::Generic{std::string(name(op)), std::nullopt};
  };
  Component comp(std::move(init_model(dir.path())).value().model, std::make_shared<FakeEnv>(),
                 TaskRunner(inbox, std::make_shared<ThreadExecutor>(), std::move(o)));
  comp.update_with_view(Message::FetchPressed());

  // Hands what the inbox holds to `done` until it says so. The wake-up is a flag under the mutex,
  // cleared before the inbox is read: a post after that read finds the inbox empty again and sets
  // it, so no wake-up falls between the read and the wait.
  auto drain_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_until(lock, deadline, [&] { return woken; })) return false;
        woken = false;
      }
      if (done(inbox->take_all())) return true;
    }
  };
  // Waits until at least one FetchTick arrives, which shows the ticker runs while the task is
  // blocked.
  bool ticked = false;
  ASSERT_TRUE(drain_until([&](std::deque<Item> items) {
    for (const Item& i : items) ticked |= as_message(i) && as_message(i)->kind == Message::Kind::FetchTick;
    return ticked;
  }));
  {
    // The release is set under the mutex that the body waits on, so the body's wait predicate
    // cannot miss it.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  bool got = false;
  ASSERT_TRUE(drain_until([&](std::deque<Item> items) {
    for (Item& i : items) {
      if (auto* r = std::get_if<OpResult>(&i)) {
        // Results are applied here on the test thread. The body returns the operation's name, so
        // the status becomes "Fetch".
        comp.update_cmd_with_view(std::move(*r));
        got = true;
      }
    }
    return got;
  }));
  EXPECT_EQ(comp.model().status, std::optional<std::string>("Fetch"));
  // Shutdown sets the stop flag, which ends the ticker thread.
  comp.shutdown();
}

// The fetch's own result sets the stop flag, and the refresh it asks for leaves it set: the
// ticker on its own thread ends, with no later result and no shutdown.
TEST(ThreadedTest, AFinishedFetchsTickerEnds) {
  // Shared with the ticker thread, which outlives the test when it does not end.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool applied = false;  // the fetch's result is applied: the ticker's first period is over
    bool ended = false;    // the ticker returned
  };
  auto sync = std::make_shared<Sync>();
  Harness h;
  Script script;
  TaskRunner::Options o;
  o.body = script.body();
  // The ticker runs on a detached thread that reports when it returns, so the test can wait for
  // that without joining.
  o.start_thread = [sync](std::function<void()> f) {
    std::thread([sync, f = std::move(f)] {
      f();
      std::lock_guard lock(sync->mu);
      sync->ended = true;
      sync->cv.notify_all();
    }).detach();
  };
  // The first sleep blocks until the fetch's result is applied, so the ticker first checks the
  // flag after that result. Later sleeps last TICK_MS, so a ticker that keeps going ticks at the
  // real pace instead of spinning.
  o.sleep = [sync] {
    std::unique_lock lock(sync->mu);
    if (!sync->applied) {
      sync->cv.wait(lock, [&] { return sync->applied; });
      return;
    }
    // A ticker that goes on ticks at the window's pace.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
  };
  Component c(std::move(h.m), std::make_shared<FakeEnv>(), TaskRunner(h.inbox, h.executor, std::move(o)));
  c.update_with_view(Message::FetchPressed());
  ASSERT_TRUE(c.model().fetching);
  // The fetch job runs on the test thread. Applying its result ends fetching, and the flag must
  // stay set for the ticker to return.
  h.executor->run_next();
  c.drain();
  ASSERT_FALSE(c.model().fetching);
  ASSERT_EQ(c.model().status, std::optional<std::string>("1 fetched, 1 stored"));
  bool ended = false;
  {
    std::unique_lock lock(sync->mu);
    sync->applied = true;
    sync->cv.notify_all();
    // Ends the first period, then waits up to 30 seconds for the ticker thread to return on its
    // own, before any shutdown.
    ended = sync->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sync->ended; });
  }
  EXPECT_TRUE(ended);
  c.shutdown();
}

}  // namespace
}  // namespace porvane
