#include "runtime.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <chrono>
#include <exception>
#include <thread>

#include "error.hpp"
#include "ops.hpp"

namespace porvane {

// ---- inbox -----------------------------------------------------------------------------------

void Inbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool Inbox::post(Item item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(item));
    if (was_empty) wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::deque<Item> Inbox::take_all() {
  std::lock_guard lock(mu_);
  std::deque<Item> out;
  out.swap(queue_);
  return out;
}

void Inbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

bool Inbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Inbox::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- executors -------------------------------------------------------------------------------

void ThreadExecutor::submit(std::function<void()> job) { std::thread(std::move(job)).detach(); }

void ManualExecutor::submit(std::function<void()> job) { jobs_.push_back(std::move(job)); }

void ManualExecutor::run(std::size_t i) { take(i)(); }

std::function<void()> ManualExecutor::take(std::size_t i) {
  std::function<void()> job = std::move(jobs_.at(i));
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
  return job;
}

void ManualExecutor::run_all() {
  while (!jobs_.empty()) run_next();
}

// ---- tasks -----------------------------------------------------------------------------------

TaskInput task_input(const Porvane& model) {
  return TaskInput{model.store, model.seed_or_zeros(), ops::clamp_timeout(model.timeout), {}};
}

OpResult run_guarded(const TaskBody& body, const PendingOp& op, const TaskInput& in) {
  OpResult result = [&]() -> OpResult {
    try {
      return body(op, in);
    } catch (const Error& e) {
      return failure_for(op, e.display());
    } catch (const std::exception& e) {
      return failure_for(op, e.what());
    } catch (...) {
      return failure_for(op, "the background task failed");
    }
  }();
  // Only the fetch's own result ends the fetching state: it is told apart from the others.
  if (op.is<PendingOp::Fetch>()) {
    if (auto* g = std::get_if<OpResult::Generic>(&result.v)) g->fetch = true;
  }
  return result;
}

void run_ticker(const std::atomic<bool>& stop, const std::function<bool()>& post_tick,
                const std::function<void()>& sleep) {
  if (stop.load(std::memory_order_relaxed)) return;
  for (;;) {
    sleep();
    if (stop.load(std::memory_order_relaxed)) return;
    post_tick();  // a closed inbox drops it
    if (stop.load(std::memory_order_relaxed)) return;
  }
}

TaskRunner::TaskRunner(std::shared_ptr<Inbox> inbox, std::shared_ptr<Executor> executor)
    : TaskRunner(std::move(inbox), std::move(executor), Options{}) {}

TaskRunner::TaskRunner(std::shared_ptr<Inbox> inbox, std::shared_ptr<Executor> executor, Options options)
    : inbox_(std::move(inbox)), executor_(std::move(executor)), options_(std::move(options)) {
  if (!options_.body) options_.body = run_task;
  if (!options_.start_thread) {
    options_.start_thread = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  }
  if (!options_.sleep) {
    options_.sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS)); };
  }
}

void TaskRunner::spawn_op(const Porvane& model, PendingOp op) {
  auto in = std::make_shared<TaskInput>(task_input(model));
  auto shared_op = std::make_shared<PendingOp>(std::move(op));

  if (const auto* fetch = shared_op->get_if<PendingOp::Fetch>()) {
    // The ticker holds its own references to the flag and the inbox: both outlive the component.
    StopFlag stop = fetch->stop;
    std::shared_ptr<Inbox> inbox = inbox_;
    Sleeper sleep = options_.sleep;
    try {
      options_.start_thread([stop, inbox, sleep] {
        run_ticker(*stop, [&inbox] { return inbox->post(Message::FetchTick()); }, sleep);
      });
    } catch (...) {
      // Without a ticker the fetch still runs; its lists show up with the refresh after it.
    }
  }

  std::shared_ptr<Inbox> inbox = inbox_;
  in->early = [inbox](OpResult r) { inbox->post(std::move(r)); };
  TaskBody body = options_.body;
  // Exactly one result: an executor may report a failure and still run the job later (a GLib
  // pool keeps the job queued when it cannot start a thread), or run it at once on a thread it
  // already has. Whichever comes first, the job or the failure report, claims the result; the
  // other gives way, and a job that lost does not run its operation at all.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto refused = [&](const std::string& why) {
    if (!claimed->exchange(true)) inbox->post(failure_for(*shared_op, "cannot start a background task: " + why));
  };
  try {
    executor_->submit([inbox, body, shared_op, in, claimed] {
      if (claimed->exchange(true)) return;
      inbox->post(run_guarded(body, *shared_op, *in));
    });
  } catch (const std::exception& e) {
    refused(e.what());
  } catch (...) {
    refused("unknown error");
  }
}

// ---- freeing away from the window -------------------------------------------------------------

void keep_large_blocks_mapped() {
  // glibc raises its mapping threshold to the size of the largest mapped block freed, up to
  // 32 MiB; a listing's lists of a large folder then come from the heap, and a long session's
  // heap keeps what they freed for good (RSS doubled over 500 fetches at 100,000 messages). A
  // fixed threshold keeps them mapped, and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void release_later(std::vector<std::shared_ptr<const void>> items, bool trim) {
  if (items.empty() && !trim) return;
  struct Releaser {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<const void>> queue;
    bool trim = false;
  };
  // One thread for the whole process, never stopped: what it frees may outlive any component.
  static Releaser* r = [] {
    auto* made = new Releaser;
    std::thread([made] {
      for (;;) {
        std::vector<std::shared_ptr<const void>> dropped;
        bool trim_now = false;
        {
          std::unique_lock lock(made->mu);
          made->cv.wait(lock, [made] { return !made->queue.empty() || made->trim; });
          dropped.swap(made->queue);
          trim_now = std::exchange(made->trim, false);
        }
        dropped.clear();
        // The pages of every arena, not only this thread's: the listing's threads freed them.
        if (trim_now) malloc_trim(0);
      }
    }).detach();
    return made;
  }();
  {
    std::lock_guard lock(r->mu);
    for (auto& item : items) r->queue.push_back(std::move(item));
    r->trim = r->trim || trim;
  }
  r->cv.notify_one();
}

// ---- component -------------------------------------------------------------------------------

Component::Component(Porvane model, std::shared_ptr<Env> env, TaskRunner runner, Render render)
    : model_(std::move(model)), env_(std::move(env)), runner_(std::move(runner)), render_(std::move(render)) {}

void Component::update_with_view(Message msg) {
  for (PendingOp& op : model_.handle(*env_, std::move(msg))) runner_.spawn_op(model_, std::move(op));
  render();
  release_later(std::exchange(model_.released, {}), std::exchange(model_.trim_after_release, false));
}

void Component::update_cmd_with_view(OpResult result) {
  for (PendingOp& op : model_.update_cmd(*env_, std::move(result))) runner_.spawn_op(model_, std::move(op));
  render();
  release_later(std::exchange(model_.released, {}), std::exchange(model_.trim_after_release, false));
}

void Component::spawn(PendingOp op) { runner_.spawn_op(model_, std::move(op)); }

void Component::render() {
  if (render_) render_(model_);
}

std::size_t Component::drain() {
  std::deque<Item> items = runner_.inbox()->take_all();
  // One item that throws must not drop the ones behind it (a lost fetch result would leave the
  // fetching state set); the first error is passed on once the batch is done. A fatal error ends at once.
  std::exception_ptr first_error;
  for (Item& item : items) {
    try {
      if (auto* msg = std::get_if<Message>(&item)) {
        update_with_view(std::move(*msg));
      } else {
        update_cmd_with_view(std::move(std::get<OpResult>(item)));
      }
    } catch (const Fatal&) {
      throw;
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  return items.size();
}

void Component::shutdown() {
  model_.stop->store(true, std::memory_order_relaxed);
  runner_.inbox()->close();
}

}  // namespace porvane
