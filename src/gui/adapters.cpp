/*
 * Puts the libadwaita widgets that differ before and after version 1.5 behind one set of
 * functions, chosen at compile time by ADW_CHECK_VERSION. An Alert holds a counted reference to
 * the dialog and the id of its response handler. make_alert fills both, and alert_present shows
 * the dialog over a parent. close_alert uses the handler id to disconnect before closing, so a
 * close from code reports nothing. A TimeoutRow holds the row to place and the widget carrying the
 * value; the value functions and connect_timeout_changed work only on the latter.
 */
#include "adapters.hpp"

namespace porvane::gui {

// ---- alert dialog

#if ADW_CHECK_VERSION(1, 5, 0)

Alert make_alert(const AlertSpec& spec, std::function<void(const std::string&)> on_response) {
  AdwAlertDialog* d = ADW_ALERT_DIALOG(adw_alert_dialog_new(spec.heading.c_str(), spec.body.c_str()));
  for (const AlertResponse& r : spec.responses) {
    adw_alert_dialog_add_response(d, r.id.c_str(), r.label.c_str());
    adw_alert_dialog_set_response_appearance(d, r.id.c_str(), r.appearance);
  }
  adw_alert_dialog_set_default_response(d, spec.default_response.c_str());
  adw_alert_dialog_set_close_response(d, spec.close_response.c_str());
  // The reference keeps the dialog object alive in the Alert; the handler stays 0 until the
  // connect below returns its id.
  Alert a{gobj::ref(GTK_WIDGET(d)), 0};
  a.handler = gobj::connect<void(AdwAlertDialog*, const char*)>(
      d, "response", [f = std::move(on_response)](AdwAlertDialog*, const char* id) { f(id ? id : ""); });
  return a;
}

void alert_present(const Alert& alert, GtkWindow* parent) {
  adw_dialog_present(ADW_DIALOG(alert.widget.get()), GTK_WIDGET(parent));
}

void close_alert(const Alert& alert) {
  if (!alert.widget) return;
  // A handler of 0, or one no longer connected, is not disconnected again.
  if (alert.handler && g_signal_handler_is_connected(alert.widget.get(), alert.handler)) {
    g_signal_handler_disconnect(alert.widget.get(), alert.handler);
  }
  // Force close bypasses any close-attempt handling, and with the handler already gone no response
  // is reported.
  adw_dialog_force_close(ADW_DIALOG(alert.widget.get()));
}

#else

Alert make_alert(const AlertSpec& spec, std::function<void(const std::string&)> on_response) {
  // Built without a parent; alert_present attaches it to one.
  GtkWidget* w = adw_message_dialog_new(nullptr, spec.heading.c_str(), spec.body.c_str());
  AdwMessageDialog* d = ADW_MESSAGE_DIALOG(w);
  for (const AlertResponse& r : spec.responses) {
    adw_message_dialog_add_response(d, r.id.c_str(), r.label.c_str());
    adw_message_dialog_set_response_appearance(d, r.id.c_str(), r.appearance);
  }
  adw_message_dialog_set_default_response(d, spec.default_response.c_str());
  adw_message_dialog_set_close_response(d, spec.close_response.c_str());
  Alert a{gobj::ref(w), 0};
  a.handler = gobj::connect<void(AdwMessageDialog*, const char*)>(
      d, "response", [f = std::move(on_response)](AdwMessageDialog*, const char* id) { f(id ? id : ""); });
  return a;
}

void alert_present(const Alert& alert, GtkWindow* parent) {
  GtkWindow* w = GTK_WINDOW(alert.widget.get());
  gtk_window_set_transient_for(w, parent);
  // Transient and modal, so it stays above the parent and takes its input until answered.
  gtk_window_set_modal(w, TRUE);
  gtk_window_present(w);
}

void close_alert(const Alert& alert) {
  if (!alert.widget) return;
  // Closing from code answers nothing: the handler goes first.
  if (alert.handler && g_signal_handler_is_connected(alert.widget.get(), alert.handler)) {
    g_signal_handler_disconnect(alert.widget.get(), alert.handler);
  }
  // A dialog that destroyed itself after a response is no longer listed; this is then a no-op.
  gtk_window_destroy(GTK_WINDOW(alert.widget.get()));
}

#endif

// ---- content with a bottom bar

GtkWidget* content_with_bottom_bar(GtkWidget* content, GtkWidget* bar) {
#if ADW_CHECK_VERSION(1, 5, 0)
  GtkWidget* view = adw_toolbar_view_new();
  adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), content);
  adw_toolbar_view_add_bottom_bar(ADW_TOOLBAR_VIEW(view), bar);
  return view;
#else
  // Before 1.5 a vertical box without spacing stacks the content above the bar.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), content);
  gtk_box_append(GTK_BOX(box), bar);
  return box;
#endif
}

// ---- a flat, round icon button for a destructive action

void destructive_icon_style(GtkWidget* button) {
  gtk_widget_add_css_class(button, "flat");
  gtk_widget_add_css_class(button, "circular");
#if ADW_CHECK_VERSION(1, 5, 0)
  gtk_widget_add_css_class(button, "destructive-action");
#else
  // Before 1.5 "destructive-action" gives the text its colour for a filled background, white, and
  // "flat" drops that background: a white icon on a white row. "error" colours the icon instead.
  gtk_widget_add_css_class(button, "error");
#endif
}

// ---- time-out spin row

#if ADW_CHECK_VERSION(1, 5, 0)

TimeoutRow make_timeout_row(const char* title, const char* subtitle) {
  // The range is 1 to 600 in steps of 1, the same range the spin button gets before 1.5.
  GtkWidget* row = adw_spin_row_new_with_range(1, 600, 1);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  // Both references name the same widget, since the spin row holds the value itself.
  return TimeoutRow{gobj::ref(row), gobj::ref(row)};
}

void connect_timeout_changed(const TimeoutRow& row, std::function<void(double)> changed) {
  // The connection id is not stored, so nothing here can disconnect this callback.
  gobj::connect<void(AdwSpinRow*, GParamSpec*)>(
      row.spin.get(), "notify::value",
      [f = std::move(changed)](AdwSpinRow* r, GParamSpec*) { f(adw_spin_row_get_value(r)); });
}

double timeout_value(const TimeoutRow& row) { return adw_spin_row_get_value(ADW_SPIN_ROW(row.spin.get())); }

void set_timeout_value(const TimeoutRow& row, double value) {
  adw_spin_row_set_value(ADW_SPIN_ROW(row.spin.get()), value);
}

#else

TimeoutRow make_timeout_row(const char* title, const char* subtitle) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  GtkWidget* spin = gtk_spin_button_new_with_range(1, 600, 1);
  // Centred so the spin button keeps its own height inside the taller row.
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
  // Activating the row activates the spin button.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), spin);
  return TimeoutRow{gobj::ref(row), gobj::ref(spin)};
}

void connect_timeout_changed(const TimeoutRow& row, std::function<void(double)> changed) {
  // value-changed fires on every change, whether it comes from the user or from set_timeout_value.
  gobj::connect<void(GtkSpinButton*)>(row.spin.get(), "value-changed",
                                      [f = std::move(changed)](GtkSpinButton* s) { f(gtk_spin_button_get_value(s)); });
}

double timeout_value(const TimeoutRow& row) { return gtk_spin_button_get_value(GTK_SPIN_BUTTON(row.spin.get())); }

void set_timeout_value(const TimeoutRow& row, double value) {
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(row.spin.get()), value);
}

#endif

}  // namespace porvane::gui
