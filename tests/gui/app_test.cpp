// Start-up: the configuration directory, the first page from a real store in a temporary
// configuration directory, and messages travelling through the inbox and the main loop.
#include "app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "address.hpp"
#include "files.hpp"
#include "gui_support.hpp"
#include "paths.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::TempDir;

TEST(ConfigDirTest, ChosenFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/x", "/h", "/x/porvane"},
      {"", "/h", "/h/.config/porvane"},
      {nullptr, "/h", "/h/.config/porvane"},
      {"/bad\xff", "/h", "/h/.config/porvane"},
      {nullptr, nullptr, ".config/porvane"},
      {nullptr, "", ".config/porvane"},
      {"", "\xfe", ".config/porvane"},
      {"rel", "/h", "rel/porvane"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_dir(c.xdg, c.home), std::filesystem::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigDirTest, CreatedWithParentsOnlyForItsOwner) {
  TempDir t;
  const mode_t mask = ::umask(022);
  const auto dir = t.path() / "a" / "b" / "porvane";
  EXPECT_TRUE(create_config_dir(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(t.path() / "a"), 0755u);
  EXPECT_EQ(mode_of(t.path() / "a" / "b"), 0755u);
  // Again, and with a trailing separator: nothing changes.
  EXPECT_TRUE(create_config_dir(dir));
  EXPECT_TRUE(create_config_dir(dir.string() + "/"));

  // An existing directory keeps its mode.
  const auto existing = t.path() / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  EXPECT_TRUE(create_config_dir(existing));
  EXPECT_EQ(mode_of(existing), 0755u);

  // A file in the way is a failure with the system's text.
  std::ofstream(t.path() / "file") << "x";
  const auto blocked = create_config_dir(t.path() / "file" / "porvane");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.failure(), std::strerror(ENOTDIR));
  const auto taken = create_config_dir(t.path() / "file");
  ASSERT_FALSE(taken);
  ::umask(mask);
}

// XDG_CONFIG_HOME holding a symlink followed by "..": the directory created is the one that
// start-up then opens, as the system resolves the path.
TEST(ConfigDirTest, OnePathForCreatingAndOpening) {
  TempDir t;
  std::filesystem::create_directories(t.path() / "real" / "inner");
  std::filesystem::create_symlink(t.path() / "real" / "inner", t.path() / "link");
  const std::string xdg = (t.path() / "link" / "..").string();
  const auto dir = config_dir(xdg.c_str(), nullptr);
  EXPECT_EQ(dir, t.path() / "link" / ".." / "porvane");
  ASSERT_TRUE(create_config_dir(dir));
  EXPECT_TRUE(std::filesystem::is_directory(t.path() / "real" / "porvane"));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "porvane"));
  EXPECT_EQ(mode_of(t.path() / "real" / "porvane"), 0700u);
  auto init = init_model(dir);
  ASSERT_TRUE(init.ok()) << init.failure();
  EXPECT_TRUE(std::filesystem::exists(t.path() / "real" / "porvane" / "porvane.db"));
}

class AppTest : public ToolkitTest {
 protected:
  void TearDown() override {
    drop();
    ToolkitTest::TearDown();
  }

  void start(std::shared_ptr<Executor> executor) {
    win = init_root();
    auto made = App::init(dir().path(), win, std::move(executor));
    ASSERT_TRUE(made) << made.failure();
    app = made.value();
    pump();
  }

  std::string page() { return gtk_stack_get_visible_child_name(app->widgets().pages); }

  void write_seed(std::size_t size = 32) {
    std::ofstream f(dir() / "porvane.key", std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>(i + 1));
  }

  void register_account() {
    auto store = Store::open(dir() / "porvane.db");
    store->set_account(Address::parse("me@mail.example.org"));
  }

  // A new, empty configuration directory and no window (each part of a test starts from here).
  void fresh() {
    drop();
    tmp = std::make_unique<TempDir>();
  }
  void drop() {
    if (app) app->shutdown();
    if (win) gtk_window_destroy(win);
    win = nullptr;
    pump();
    app.reset();
  }
  const TempDir& dir() const { return *tmp; }

  void WindowTitleSizeAndFirstPages();
  void SeedWithAccountShowsMailAndRefreshesWithoutTheFetchingState();
  void UnopenableStoreFailsWithItsPath();

  std::unique_ptr<TempDir> tmp = std::make_unique<TempDir>();
  GtkWindow* win = nullptr;
  std::shared_ptr<App> app;
};

void AppTest::WindowTitleSizeAndFirstPages() {
  // No seed: onboarding, nothing started.
  auto manual = std::make_shared<ManualExecutor>();
  start(manual);
  EXPECT_STREQ(gtk_window_get_title(win), "porvane");
  int width = 0, height = 0;
  gtk_window_get_default_size(win, &width, &height);
  EXPECT_EQ(width, 1080);
  EXPECT_EQ(height, 640);
  EXPECT_EQ(page(), "onboard");
  EXPECT_EQ(manual->pending(), 0u);
  app->shutdown();
  gtk_window_destroy(win);
  app.reset();

  // A seed file of the wrong size counts as none, and is left alone.
  write_seed(31);
  start(manual);
  EXPECT_EQ(page(), "onboard");
  EXPECT_EQ(std::filesystem::file_size(dir() / "porvane.key"), 31u);
  app->shutdown();
  gtk_window_destroy(win);
  app.reset();

  // A seed without an account: sign-up, nothing started.
  write_seed();
  start(manual);
  EXPECT_EQ(page(), "signup");
  EXPECT_EQ(manual->pending(), 0u);
}

void AppTest::SeedWithAccountShowsMailAndRefreshesWithoutTheFetchingState() {
  write_seed();
  register_account();
  auto manual = std::make_shared<ManualExecutor>();
  start(manual);
  EXPECT_EQ(page(), "mail");
  EXPECT_EQ(manual->pending(), 1u);
  EXPECT_FALSE(app->model().fetching);
  EXPECT_FALSE(app->model().stop->load());
  EXPECT_EQ(label_text(GTK_WIDGET(app->widgets().status_label.get())), "");
  EXPECT_FALSE(gtk_widget_get_visible(app->widgets().spinner));

  // The refresh's result comes back through the inbox and the main loop.
  manual->run_next();
  ASSERT_TRUE(pump_until([&] { return app->model().snapshot.has_value(); }));
  EXPECT_EQ(app->model().snapshot->who.address, "me@mail.example.org");
  EXPECT_EQ(label_text(GTK_WIDGET(app->widgets().own_address.get())), "me@mail.example.org");
  EXPECT_STREQ(adw_window_title_get_subtitle(app->widgets().window_title), "me@mail.example.org");
  EXPECT_TRUE(app->model().stop->load());
}

void AppTest::UnopenableStoreFailsWithItsPath() {
  std::filesystem::create_directory(dir() / "porvane.db");
  win = init_root();
  auto made = App::init(dir().path(), win, std::make_shared<ManualExecutor>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.failure().rfind("cannot open " + (dir() / "porvane.db").string() + ": ", 0), 0u) << made.failure();
}

TEST_F(AppTest, FirstPagesFromTheStore) {
  {
    SCOPED_TRACE("WindowTitleSizeAndFirstPages");
    fresh();
    WindowTitleSizeAndFirstPages();
  }
  {
    SCOPED_TRACE("SeedWithAccountShowsMailAndRefreshesWithoutTheFetchingState");
    fresh();
    SeedWithAccountShowsMailAndRefreshesWithoutTheFetchingState();
  }
  {
    SCOPED_TRACE("UnopenableStoreFailsWithItsPath");
    fresh();
    UnopenableStoreFailsWithItsPath();
  }
}

TEST_F(AppTest, ARegistrationOpensTheMailboxAndTheSidebarGetsItsWidth) {
  write_seed();
  auto manual = std::make_shared<ManualExecutor>();
  start(manual);
  gtk_window_present(win);
  PorvaneWidgets& w = app->widgets();
  ASSERT_EQ(page(), "signup");
  ASSERT_TRUE(next_frame(GTK_WIDGET(win)));
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), 1);

  register_account();
  app->component().update_cmd_with_view(OpResult::Generic{std::string("registered"), std::nullopt, true});
  EXPECT_EQ(page(), "mail");
  EXPECT_EQ(app->model().folder, Folder::Inbox);
  EXPECT_EQ(manual->pending(), 1u);  // the refresh of the new mailbox
  ASSERT_TRUE(pump_until([&] {
    const int p = gtk_paned_get_position(w.root_divider);
    return p > 1 && p == gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
  }));
  const int list_height = gtk_widget_get_height(GTK_WIDGET(w.list_stack.get()));
  EXPECT_GT(list_height, 100);
  EXPECT_EQ(gtk_paned_get_position(w.root_divider), list_height);
}

TEST_F(AppTest, WidgetMessagesAndTaskResultsTravelThroughTheMainLoop) {
  write_seed();
  register_account();
  start(std::make_shared<PoolExecutor>());
  PorvaneWidgets& w = app->widgets();
  // The first refresh ran on the pool.
  ASSERT_TRUE(pump_until([&] { return app->model().snapshot.has_value(); }));

  // A click is handled later on the main loop, never inside the signal emission.
  click(w.write_button);
  EXPECT_EQ(page(), "mail");
  ASSERT_TRUE(pump_until([&] { return page() == "compose"; }));

  // Typing reaches the model; a post from another thread wakes the loop too.
  gtk_editable_set_text(GTK_EDITABLE(w.compose_to.get()), "bob@host");
  pump();
  EXPECT_EQ(app->model().compose->to, "bob@host");
  std::thread([inbox = app->inbox()] { inbox->post(Message::ComposeClosed()); }).join();
  ASSERT_TRUE(pump_until([&] { return page() == "mail"; }));

  // Going to settings refreshes in the background; no fetch runs, so no spinner shows.
  activate_row(w.settings_list, 0);
  ASSERT_TRUE(pump_until([&] { return page() == "settings"; }));
  ASSERT_TRUE(pump_until([&] { return !app->model().fetching; }));
  EXPECT_EQ(label_text(GTK_WIDGET(w.identity_values[0].get())), "me@mail.example.org");
  EXPECT_FALSE(gtk_widget_get_visible(w.spinner));

  // The backup's copy button puts the backup text on the clipboard of the display. A read before
  // the click is handled finds what was there before: read until the text comes.
  app->model().export_ = "tirra backup text";
  click(button_with_tooltip(GTK_WIDGET(win), "Copy the backup"));
  std::optional<std::string> copied;
  EXPECT_TRUE(wait_until([&] { return (copied = clipboard_text()) == "tirra backup text"; }))
      << copied.value_or("(no text)");

  // After shutdown nothing more is handled.
  app->shutdown();
  EXPECT_FALSE(app->inbox()->post(Message::ComposePressed()));
}

}  // namespace
}  // namespace porvane::gui
