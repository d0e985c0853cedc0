#pragma once
// The small text and widget helpers that the window, its refresh, the message rows and the
// folders' list views share.
#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace porvane::gui {

// A left-aligned label with the style classes its style words select.
GtkWidget* label(std::string_view text, std::string_view style);
// The style classes a style word string selects, in order (for label).
std::vector<std::string> label_classes(std::string_view style);
// GLib's markup escaping, for model texts placed into markup.
std::string escape(std::string_view text);
// A time in Unix seconds as "YYYY-MM-DD HH:MM" in UTC (days by floor division).
std::string date_text(std::int64_t at);
// A sender as the message list shows it: at most 24 characters, a longer one cut to 23 and "…".
std::string sender_text(std::string_view from);
// Adds a stylesheet of the window's own to a display, once however many widgets ask for it.
void style_display(GdkDisplay* display, const char* css);
// A scrolled window around a child.
GtkWidget* scrolled(GtkWidget* child);

}  // namespace porvane::gui
