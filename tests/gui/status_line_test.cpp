// The status line under the pages: a text longer than the window wraps inside it, so that the
// window keeps its width, the page stays where it was and the whole text is still there to read.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app.hpp"
#include "gui_support.hpp"
#include "paths.hpp"

namespace porvane::gui {
namespace {

using namespace porvane::testing::gui;
using porvane::testing::TempDir;

// Where things are once the window has drawn a page.
struct Placed {
  int window_width = 0;
  double column_centre = 0;  // of the page's centred column, in the window
  graphene_rect_t status{};  // the status label, in the window
};

class StatusLineTest : public AppWindowTest {
 protected:
  // Starts on a configuration directory made by `make`, posts `then` when given, and reads where
  // things are once the page `page` is drawn.
  Placed run(const std::function<void(const std::filesystem::path&)>& make, const char* page,
             std::optional<Message> then = std::nullopt) {
    TempDir base;
    // A long path makes every text that names a file long.
    const std::filesystem::path dir = base / "a-configuration-directory-with-a-rather-long-name" / "porvane";
    std::filesystem::create_directories(dir);
    make(dir);
    start(dir);
    settle();
    if (then) {
      app->post()(std::move(*then));
      settle();
    }
    PorvaneWidgets& w = app->widgets();
    EXPECT_STREQ(gtk_stack_get_visible_child_name(w.pages), page);
    GtkWidget* outer = gtk_stack_get_child_by_name(w.pages, page);
    GtkWidget* column = gtk_widget_get_first_child(outer);
    // Any size the status text asked for is laid out in the frames that follow its setting.
    EXPECT_TRUE(next_frame(GTK_WIDGET(win), 3));
    Placed p;
    p.window_width = gtk_widget_get_width(GTK_WIDGET(win));
    graphene_rect_t c;
    EXPECT_TRUE(gtk_widget_compute_bounds(column, GTK_WIDGET(win), &c));
    p.column_centre = c.origin.x + c.size.width / 2;
    EXPECT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(w.status_label.get()), GTK_WIDGET(win), &p.status));
    return p;
  }

  std::string status_shown() { return label_text(GTK_WIDGET(app->widgets().status_label.get())); }
  std::string status_tooltip() {
    const char* t = gtk_widget_get_tooltip_text(GTK_WIDGET(app->widgets().status_label.get()));
    return t ? t : "";
  }
};

void dangling_link(const std::filesystem::path& dir) {
  std::filesystem::create_symlink(dir / "gone", dir / "porvane.key");
}

TEST_F(StatusLineTest, ALongStatusLineNeitherWidensTheWindowNorMovesThePage) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* page;
    std::optional<Message> then;
  };
  const auto nothing = [](const std::filesystem::path&) {};
  const Case cases[] = {
      {"a dangling link at the seed path, at start-up", dangling_link, "onboard", std::nullopt},
      {"the name the link was moved to, after Create", dangling_link, "onboard-created", Message::OnboardCreate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same page with a short status line, or none.
    const Placed plain = run(nothing, c.page, c.then);
    ASSERT_LT(status_shown().size(), 100u) << status_shown();
    close();

    const Placed placed = run(c.make, c.page, c.then);
    const std::string full = app->model().status.value_or("");
    ASSERT_GT(full.size(), 250u) << "longer than the window is wide: " << full;
    EXPECT_EQ(placed.window_width, plain.window_width);
    EXPECT_EQ(placed.column_centre, plain.column_centre);
    EXPECT_GE(placed.status.origin.x, 0);
    EXPECT_LE(placed.status.origin.x + placed.status.size.width, placed.window_width);
    // All of it can be read.
    EXPECT_TRUE(status_shown() == full || status_tooltip() == full) << status_shown();
    close();
  }
}

}  // namespace
}  // namespace porvane::gui
