#pragma once
// The three widgets that libadwaita only has from 1.5 on, behind one switch: the alert dialog
// (AdwMessageDialog before), the toolbar view (a vertical box before) and the spin row (an action
// row with a spin button before). Everything else of the window uses them through these functions.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gobj.hpp"

namespace porvane::gui {

// ---- alert dialog

struct AlertResponse {
  std::string id;
  std::string label;
  AdwResponseAppearance appearance = ADW_RESPONSE_DEFAULT;
};

struct AlertSpec {
  std::string heading;
  std::string body;  // plain text, never markup
  std::vector<AlertResponse> responses;
  std::string default_response;
  std::string close_response;
};

// A dialog built by make_alert. The reference keeps the object valid after the dialog has closed
// and destroyed itself on a response.
struct Alert {
  gobj::Ref<GtkWidget> widget;
  gulong handler = 0;
};

// Builds the dialog and connects `on_response`, which gets the chosen response's identifier
// (closing the dialog any other way gives the close response).
Alert make_alert(const AlertSpec& spec, std::function<void(const std::string&)> on_response);
// Shows it over the parent window.
void alert_present(const Alert& alert, GtkWindow* parent);
// Closes it without reporting a response; a dialog that has already gone is left alone.
void close_alert(const Alert& alert);

// ---- content with a bottom bar

// The content above, the bar below.
GtkWidget* content_with_bottom_bar(GtkWidget* content, GtkWidget* bar);

// ---- a flat, round icon button for a destructive action

// Adds the classes that show its icon in the destructive colour without a filled background.
void destructive_icon_style(GtkWidget* button);

// ---- time-out spin row, 1 to 600 seconds in steps of 1

struct TimeoutRow {
  gobj::Ref<GtkWidget> row;   // the row to put into a preferences group
  gobj::Ref<GtkWidget> spin;  // the widget holding the value (the row itself on newer libadwaita)
};

TimeoutRow make_timeout_row(const char* title, const char* subtitle);
// Calls `changed` with the new value on every change of the value.
void connect_timeout_changed(const TimeoutRow& row, std::function<void(double)> changed);
double timeout_value(const TimeoutRow& row);
void set_timeout_value(const TimeoutRow& row, double value);

}  // namespace porvane::gui
