#pragma once
// The component's machinery, free of any toolkit: the one inbox that carries messages and results
// to the GUI thread, the executors that run background tasks, the task runner (one task per
// operation, exactly one result per task), the fetch ticker, and the component that ties the model
// to them. The window supplies the wake-up of its main loop and the render function.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "model.hpp"
#include "update.hpp"

namespace porvane {

// One item for the GUI thread.
using Item = std::variant<Message, OpResult>;

// A FIFO of messages and results, filled from any thread and drained on the GUI thread. A post
// calls the wake-up function only when the queue was empty, so one wake-up drains everything
// that arrives before it runs. The wake-up is called outside the lock.
class Inbox {
 public:
  explicit Inbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void set_wake(std::function<void()> wake);

  // False (and the item dropped) once the inbox is closed.
  bool post(Item item);
  // Everything queued, in the order it was posted.
  std::deque<Item> take_all();
  // Later posts are dropped; what is queued is discarded.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Item> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Where background tasks run. A job must not throw.
class Executor {
 public:
  virtual ~Executor() = default;
  // May throw when no thread can be had for the job; the job may then still run later, or never.
  virtual void submit(std::function<void()> job) = 0;
};

// One detached thread per job: nothing waits for a task, nothing can cancel it.
class ThreadExecutor : public Executor {
 public:
  void submit(std::function<void()> job) override;
};

// Jobs wait until a test runs them, in any order.
class ManualExecutor : public Executor {
 public:
  void submit(std::function<void()> job) override;
  std::size_t pending() const { return jobs_.size(); }
  // Runs the job at this place in the queue (0 is the oldest) and removes it.
  void run(std::size_t i);
  void run_next() { run(0); }
  // Runs until no job is left, also jobs submitted meanwhile.
  void run_all();

 private:
  std::vector<std::function<void()>> jobs_;
};

// What every task gets besides its operation's payload.
struct TaskInput {
  std::shared_ptr<Store> store;
  SecretKey seed;  // 32 zero bytes while the model holds none
  std::uint64_t timeout = 30;  // as it stood when the task started, clamped to 1..600
  // Posts a partial result ahead of the task's one result (the card before a refresh's mail).
  std::function<void(OpResult)> early;
};
TaskInput task_input(const Porvane& model);

// The body of a task: runs the operation and returns its one result (tasks.cpp).
using TaskBody = std::function<OpResult(const PendingOp&, const TaskInput&)>;
OpResult run_task(const PendingOp& op, const TaskInput& in);

// Runs a task body so that nothing escapes: an exception of any kind (a fatal internal error
// included) becomes the failure result of the operation's own kind (a fetch's is marked as the
// fetch's), so the fetching state can never stick.
OpResult run_guarded(const TaskBody& body, const PendingOp& op, const TaskInput& in);

// The fetch ticker: every period, until the stop flag is set, posts one FetchTick. Never writes
// the flag. A post that fails (the inbox is closed) is dropped.
inline constexpr std::uint32_t TICK_MS = 250;
void run_ticker(const std::atomic<bool>& stop, const std::function<bool()>& post_tick,
                const std::function<void()>& sleep);

// Starts background tasks for the component.
class TaskRunner {
 public:
  // Starts a function on a new detached thread (the ticker's); may throw.
  using ThreadStarter = std::function<void(std::function<void()>)>;
  using Sleeper = std::function<void()>;

  struct Options {
    TaskBody body = run_task;
    ThreadStarter start_thread;  // default: a detached std::thread
    Sleeper sleep;               // default: sleep TICK_MS
  };

  TaskRunner(std::shared_ptr<Inbox> inbox, std::shared_ptr<Executor> executor);
  TaskRunner(std::shared_ptr<Inbox> inbox, std::shared_ptr<Executor> executor, Options options);

  // Takes the store, a seed copy and the time-out from the model and starts the operation; for a
  // fetch the ticker starts first. Returns at once. The result arrives in the inbox.
  void spawn_op(const Porvane& model, PendingOp op);

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Executor> executor_;
  Options options_;
};

// Blocks of 4 MiB and more are mapped on their own and go back to the system when freed; the
// program sets this before it starts.
void keep_large_blocks_mapped();

// Drops these references on a thread of its own: the last reference to a large folder's rows
// frees what the folder holds, which the window's thread must not wait for. With `trim`, the
// memory the allocator keeps free then goes back to the system.
void release_later(std::vector<std::shared_ptr<const void>> items, bool trim = false);

// The application component without widgets: the model, the environment and the task runner.
// Every message and result goes through here on the GUI thread; after each one the view is
// refreshed through the render function. A Fatal (for example "store mutex poisoned" met by a
// store read on the GUI thread) passes through: it ends the program, and must not be let cross
// into a toolkit callback.
class Component {
 public:
  using Render = std::function<void(Porvane&)>;

  Component(Porvane model, std::shared_ptr<Env> env, TaskRunner runner, Render render = {});

  // Handles a message, starts what it asks for, refreshes the view.
  void update_with_view(Message msg);
  // Applies a result, starts the refresh it may ask for, refreshes the view.
  void update_cmd_with_view(OpResult result);
  // Starts an operation (the first refresh of initialisation).
  void spawn(PendingOp op);
  // Refreshes the view.
  void render();
  // Handles everything in the inbox, in order; returns how many items there were.
  std::size_t drain();
  // At the end of the process: stops the ticker and a running fetch, closes the inbox.
  void shutdown();

  Porvane& model() { return model_; }
  const Porvane& model() const { return model_; }
  Env& env() { return *env_; }
  const std::shared_ptr<Inbox>& inbox() const { return runner_.inbox(); }
  void set_render(Render render) { render_ = std::move(render); }

 private:
  Porvane model_;
  std::shared_ptr<Env> env_;
  TaskRunner runner_;
  Render render_;
};

}  // namespace porvane
