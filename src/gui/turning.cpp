/*
 * Defines a widget type that parents one GtkSpinner, draws it rotated about its own centre, and
 * takes the angle from the frame clock. The tick callback is added and removed only by follow,
 * which runs on map, on unmap, and when the spinner's state flags or visibility change. Frames
 * therefore run only while the widget is mapped and the spinner is visible and spinning.
 * turning_spinner builds the widget and hands back its spinner. Dispose detaches the spinner's
 * handlers before unparenting it.
 */
#include "turning.hpp"

#include <cmath>

#include "labels.hpp"

G_BEGIN_DECLS
#define PORVANE_TYPE_TURNING (porvane_turning_get_type())
G_DECLARE_FINAL_TYPE(PorvaneTurning, porvane_turning, PORVANE, TURNING, GtkWidget)
G_END_DECLS

struct _PorvaneTurning {
  GtkWidget parent_instance;
  GtkWidget* spinner;  // the one child
  // Id of the installed tick callback, or 0 when none is installed; follow keeps it in step with
  // the turning condition.
  guint tick;
  float angle;  // degrees
};

G_DEFINE_TYPE(PorvaneTurning, porvane_turning, GTK_TYPE_WIDGET)

namespace {

// One turn a second, as the toolkit's own spinner turns.
gboolean turn(GtkWidget* widget, GdkFrameClock* clock, gpointer) {
  auto* self = PORVANE_TURNING(widget);
  const double seconds = static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1e6;
  // The angle is taken from the clock, not added up frame by frame, so a skipped frame never puts
  // it out of step: a frame time of 2.25 s gives 0.25 of a turn, which is 90 degrees.
  self->angle = static_cast<float>(std::fmod(seconds, 1.0) * 360.0);
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

// The frames run only while the spinner spins and can be seen.
void follow(PorvaneTurning* self) {
  GtkWidget* widget = GTK_WIDGET(self);
  // The spinner is null after dispose, which leaves this false and stops the ticks.
  const bool turning = self->spinner && gtk_widget_get_mapped(widget) && gtk_widget_get_visible(self->spinner) &&
                       gtk_spinner_get_spinning(GTK_SPINNER(self->spinner));
  if (turning && !self->tick) {
    self->tick = gtk_widget_add_tick_callback(widget, turn, nullptr, nullptr);
  } else if (!turning && self->tick) {
    gtk_widget_remove_tick_callback(widget, self->tick);
    self->tick = 0;
  }
}

// A spinner spins while its state is "checked"; the state changes after "spinning" is notified.
void changed(PorvaneTurning* self, GtkStateFlags) { follow(self); }

// Shown and hidden with the spinner, so that a hidden spinner takes no room (nor the spacing of a
// box around it).
void shown(PorvaneTurning* self) {
  gtk_widget_set_visible(GTK_WIDGET(self), gtk_widget_get_visible(self->spinner));
  follow(self);
}


}  // namespace

static void porvane_turning_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  auto* self = PORVANE_TURNING(widget);
  if (!self->spinner) return;
  const graphene_point_t centre = GRAPHENE_POINT_INIT(static_cast<float>(gtk_widget_get_width(widget)) / 2,
                                                      static_cast<float>(gtk_widget_get_height(widget)) / 2);
  const graphene_point_t back = GRAPHENE_POINT_INIT(-centre.x, -centre.y);
  // The spinner is rotated about the widget's centre: move there, rotate, then move back. For a 32
  // by 32 widget the centre is (16, 16).
  gtk_snapshot_save(snapshot);
  gtk_snapshot_translate(snapshot, &centre);
  gtk_snapshot_rotate(snapshot, self->angle);
  gtk_snapshot_translate(snapshot, &back);
  gtk_widget_snapshot_child(widget, self->spinner, snapshot);
  gtk_snapshot_restore(snapshot);
}

static void porvane_turning_map(GtkWidget* widget) {
  // The parent's map runs first, so gtk_widget_get_mapped is already true when follow checks it;
  // after the parent's unmap it is false and follow removes the tick.
  GTK_WIDGET_CLASS(porvane_turning_parent_class)->map(widget);
  follow(PORVANE_TURNING(widget));
}

static void porvane_turning_unmap(GtkWidget* widget) {
  GTK_WIDGET_CLASS(porvane_turning_parent_class)->unmap(widget);
  follow(PORVANE_TURNING(widget));
}

static void porvane_turning_dispose(GObject* object) {
  auto* self = PORVANE_TURNING(object);
  if (self->spinner) {
    // The handlers are disconnected before unparenting, so the spinner's signals no longer reach
    // this widget while it is disposed.
    g_signal_handlers_disconnect_by_data(self->spinner, self);
    gtk_widget_unparent(self->spinner);
    self->spinner = nullptr;
  }
  G_OBJECT_CLASS(porvane_turning_parent_class)->dispose(object);
}

static void porvane_turning_class_init(PorvaneTurningClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = porvane_turning_dispose;
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->snapshot = porvane_turning_snapshot;
  widget->map = porvane_turning_map;
  widget->unmap = porvane_turning_unmap;
  // The bin layout gives the spinner the widget's whole allocation, which the rotation centre
  // relies on.
  gtk_widget_class_set_layout_manager_type(widget, GTK_TYPE_BIN_LAYOUT);
}

static void porvane_turning_init(PorvaneTurning* self) {
  self->spinner = gtk_spinner_new();
  gtk_widget_add_css_class(self->spinner, "turned");
  gtk_widget_set_parent(self->spinner, GTK_WIDGET(self));
  g_signal_connect_swapped(self->spinner, "state-flags-changed", G_CALLBACK(changed), self);
  g_signal_connect_swapped(self->spinner, "notify::visible", G_CALLBACK(shown), self);
}

namespace porvane::gui {

GtkWidget* turning_spinner(GtkWidget** spinner) {
  GtkWidget* widget = GTK_WIDGET(g_object_new(PORVANE_TYPE_TURNING, nullptr));
  // The spinner's own CSS animation is turned off while it spins, so only the rotation drawn in
  // the snapshot turns it.
  style_display(gtk_widget_get_display(widget), "spinner.turned:checked { animation: none; }");
  *spinner = PORVANE_TURNING(widget)->spinner;
  return widget;
}

}  // namespace porvane::gui
