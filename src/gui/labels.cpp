/*
 * Text and widget helpers shared by the window's views: turning style words into CSS classes for
 * left-aligned labels, markup escaping, a UTC date format, a shortened sender, a stylesheet added
 * to a display once, and a scrolled wrapper. Each function stands alone, with no state shared
 * between them except the display record in style_display.
 */
#include "labels.hpp"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "text.hpp"

namespace porvane::gui {

std::vector<std::string> label_classes(std::string_view style) {
  std::vector<std::string> out;
  std::vector<std::string> words;
  std::string word;
  // The loop has no increment: next_char moves i past one character, and the bytes from at to i
  // are copied whole into the word.
  for (std::size_t i = 0; i < style.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_char(style, i);
    if (text::is_white_space(c)) {
      // Runs of white space make no empty words, so " caption  mono" gives caption, dim-label,
      // monospace.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(style.substr(at, i - at));
    }
  }
  // The last word has no white space after it to end it.
  if (!word.empty()) words.push_back(std::move(word));
  for (const std::string& w : words) {
    if (w == "dim") {
      out.emplace_back("dim-label");
    } else if (w == "mono") {
      out.emplace_back("monospace");
    } else if (w == "title") {
      out.emplace_back("title-1");
    } else if (w == "subtitle") {
      out.emplace_back("title-4");
    } else if (w == "caption") {
      out.emplace_back("caption");
      out.emplace_back("dim-label");
    } else {
      out.push_back(w);  // "heading", "numeric" and any other word name their own class
    }
  }
  return out;
}

GtkWidget* label(std::string_view text, std::string_view style) {
  // The copy gives gtk_label_new the NUL-terminated text that a string_view need not end in.
  GtkWidget* l = gtk_label_new(std::string(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  for (const std::string& c : label_classes(style)) gtk_widget_add_css_class(l, c.c_str());
  return l;
}

std::string escape(std::string_view text) {
  gchar* e = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

std::string date_text(std::int64_t at) {
  std::int64_t days = at / 86400;
  std::int64_t secs = at % 86400;
  // Floor division: at = -1 gives days -1 and secs 86399, which prints 1969-12-31 23:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Days are counted from March 1, so January and February belong to the next year. At = 0 gives
  // yoe 369, doy 306, mp 10, day 1, month 1, year 1970.
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64,
                year < 0 ? "-" : "", year < 0 ? -year : year, month, day, secs / 3600, secs % 3600 / 60);
  return buf;
}

std::string sender_text(std::string_view from) {
  // Counts characters, not bytes. A 24-character sender stays whole, and a 25-character one
  // becomes 23 characters and "…".
  if (text::char_count(from) <= 24) return std::string(from);
  return std::string(text::first_chars(from, 23)) + "\u2026";
}

void style_display(GdkDisplay* display, const char* css) {
  static std::set<std::pair<GdkDisplay*, std::string>> styled;
  // A null display adds nothing. Each distinct pair of display and css adds one provider.
  if (!display || !styled.emplace(display, css).second) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider.
  g_object_unref(provider);
}

GtkWidget* scrolled(GtkWidget* child) {
  GtkWidget* s = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s), child);
  return s;
}

}  // namespace porvane::gui
