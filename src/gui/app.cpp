#include "app.hpp"

#include <adwaita.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "error.hpp"
#include "render.hpp"
#include "text.hpp"

namespace porvane::gui {
namespace {

constexpr const char* kAppId = "net.porvane.Porvane";

bool usable(const char* value) { return value && *value && text::valid_utf8(value); }

// The wake-up of the main loop: one idle callback drains the inbox. It is always deferred (never run
// inside the signal emission that posted), and it does nothing once the window's component is gone.
void wake(const std::weak_ptr<App>& app) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto a = static_cast<std::weak_ptr<App>*>(data)->lock()) {
          try {
            a->drain();
          } catch (const Fatal& e) {
            // An internal error on the GUI thread (a broken store lock) ends the program.
            gobj::report(e.what());
            std::exit(1);
          } catch (const std::exception& e) {
            gobj::report(e.what());
          } catch (...) {
            gobj::report("unknown exception while handling a message");
          }
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<App>(app), [](gpointer data) { delete static_cast<std::weak_ptr<App>*>(data); });
}

}  // namespace

// ---- configuration directory

std::filesystem::path config_dir(const char* xdg_config_home, const char* home) {
  if (usable(xdg_config_home)) return std::filesystem::path(xdg_config_home) / "porvane";
  const std::string h = usable(home) ? home : "";
  return std::filesystem::path(h) / ".config" / "porvane";
}

ops::Outcome<> create_config_dir(const std::filesystem::path& dir) {
  // Each step is a prefix of the path exactly as given, never a normalised one: the directory
  // made is then the one that is opened later, also when a symlink is followed by "..".
  std::vector<std::filesystem::path> steps;
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing separator
    prefix /= part;
    steps.push_back(prefix);
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::filesystem::path& p = steps[i];
    if (p == p.root_path()) continue;
    // Parents as the file-creation mask allows; the directory itself only for its owner, since it
    // holds the mailbox, the drafts and the seed.
    const bool last = i + 1 == steps.size();
    if (::mkdir(p.c_str(), last ? 0700 : 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return ops::Failure{std::strerror(err == EEXIST ? ENOTDIR : err)};
  }
  return {};
}

// ---- background work

PoolExecutor::PoolExecutor() {
  GError* error = nullptr;
  pool_ = g_thread_pool_new(
      [](gpointer data, gpointer) {
        auto* job = static_cast<std::function<void()>*>(data);
        try {
          (*job)();
        } catch (...) {
          gobj::report("a background task failed");
        }
        delete job;
      },
      nullptr, 512, FALSE, &error);
  if (!pool_) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot create the worker pool: " + why);
  }
}

void PoolExecutor::submit(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  GError* error = nullptr;
  if (!g_thread_pool_push(pool_, heap, &error)) {
    // The pool keeps the job queued even when it cannot start a thread now: it may still run
    // later, and the task runner lets only one of the two post a result.
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
}

// ---- the component with its window

ops::Outcome<std::shared_ptr<App>> App::init(const std::filesystem::path& dir, GtkWindow* window,
                                             std::shared_ptr<Executor> executor) {
  ops::Outcome<Init> init = init_model(dir);
  if (!init) return ops::Failure{init.failure()};

  std::shared_ptr<App> app(new App());
  app->inbox_ = std::make_shared<Inbox>();
  app->post_ = [inbox = app->inbox_](Message m) { inbox->post(std::move(m)); };

  auto env = std::make_shared<SystemEnv>([](const std::string& text) {
    if (GdkDisplay* display = gdk_display_get_default()) {
      gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
    }
  });
  std::optional<PendingOp> first = std::move(init.value().first_refresh);
  app->component_ = std::make_unique<Component>(std::move(init.value().model), env,
                                                TaskRunner(app->inbox_, std::move(executor)));
  app->inbox_->set_wake([weak = std::weak_ptr<App>(app)] { wake(weak); });
  // The first listing runs on a worker while the widgets are built: its result is only taken
  // from the main loop, once they exist.
  if (first) app->component_->spawn(std::move(*first));
  app->widgets_ = PorvaneWidgets::build(window, app->post_);
  App* raw = app.get();  // the component lives inside the app
  app->component_->set_render([raw](Porvane& m) { render(m, raw->widgets_, raw->post_); });
  app->component_->render();
  return app;
}

void App::drain() { component_->drain(); }

void App::shutdown() { component_->shutdown(); }

GtkWindow* init_root() {
  GtkWidget* w = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(w), "porvane");
  gtk_window_set_default_size(GTK_WINDOW(w), 1080, 640);
  return GTK_WINDOW(w);
}

int run(const std::filesystem::path& dir, int argc, char** argv) {
  keep_large_blocks_mapped();
  // The worker pool exists before the application runs, so before any window.
  std::shared_ptr<Executor> executor = std::make_shared<PoolExecutor>();

  struct State {
    std::filesystem::path dir;
    std::shared_ptr<Executor> executor;
    std::shared_ptr<App> app;
  } state{dir, executor, nullptr};

  AdwApplication* application = adw_application_new(kAppId, GApplicationFlags(0));
  gobj::connect<void(GApplication*)>(application, "activate", [&state](GApplication* a) {
    if (state.app) {
      // A second start of the program shows the window it already has.
      gtk_window_present(state.app->widgets().window);
      return;
    }
    GtkWindow* window = init_root();
    gtk_window_set_application(window, GTK_APPLICATION(a));
    auto app = App::init(state.dir, window, state.executor);
    if (!app) {
      std::fprintf(stderr, "%s\n", app.failure().c_str());
      std::exit(1);
    }
    state.app = app.value();
    gtk_window_present(window);
  });
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  if (state.app) state.app->shutdown();
  g_object_unref(application);
  return status;
}

}  // namespace porvane::gui
