#pragma once
// The application on GLib and GTK: the configuration directory, the worker pool, the inbox's
// wake-up of the main loop, and the component with its window.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "runtime.hpp"
#include "widgets.hpp"

namespace porvane::gui {

// ---- configuration directory

// "porvane" in XDG_CONFIG_HOME when that is set, valid UTF-8 and not empty; otherwise in ".config"
// in HOME (unset or invalid counts as empty, which leaves a relative path). Null means unset.
std::filesystem::path config_dir(const char* xdg_config_home, const char* home);
// Creates the directory (mode 0700) and its missing parents; one that exists is left as it is.
// Fails with the system's error text.
ops::Outcome<> create_config_dir(const std::filesystem::path& dir);

// ---- background work

// Runs jobs on a GLib thread pool of at most 512 threads; jobs beyond that wait their turn.
class PoolExecutor : public Executor {
 public:
  PoolExecutor();
  void submit(std::function<void()> job) override;

 private:
  GThreadPool* pool_;  // lives until the process ends: running tasks are abandoned, never joined
};

// ---- the component with its window

class App : public std::enable_shared_from_this<App> {
 public:
  // The component's initialisation: opens the store (failure: "cannot open {}: {}"), reads the
  // seed, chooses the first page, loads drafts and read marks, builds the widgets into the window,
  // starts the first refresh on the mail page and shows the model.
  static ops::Outcome<std::shared_ptr<App>> init(const std::filesystem::path& dir, GtkWindow* window,
                                                 std::shared_ptr<Executor> executor);

  Component& component() { return *component_; }
  Porvane& model() { return component_->model(); }
  PorvaneWidgets& widgets() { return widgets_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  // The sending side the widgets post into.
  const Post& post() const { return post_; }

  // Handles everything the inbox holds (the main loop does this by itself after each post).
  void drain();
  // Stops a running fetch and its ticker; later results are dropped.
  void shutdown();

 private:
  App() = default;

  std::shared_ptr<Inbox> inbox_;
  Post post_;
  std::unique_ptr<Component> component_;
  PorvaneWidgets widgets_;
};

// The root window: a plain window titled "porvane", 1080 by 640.
GtkWindow* init_root();

// Runs the application on the configuration directory; returns the process's exit status.
int run(const std::filesystem::path& dir, int argc, char** argv);

}  // namespace porvane::gui
