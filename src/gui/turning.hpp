#pragma once
// A spinner whose turning only redraws it. The toolkit's spinner turns through an animated CSS
// transform, and a transform is applied by laying the widget out: every frame of its turn lays
// the whole window out again, which on X asks the server for the monitor's work area each time.
// Here the spinner's own animation is off and the widget around it draws it at the angle of the
// frame, so a frame of the turn costs the drawing of the spinner alone.
#include <gtk/gtk.h>

namespace porvane::gui {

// The widget to place, holding a GtkSpinner that is shown, hidden, started and stopped as any
// other (`spinner` is set to it); the widget is shown and hidden with it. It turns once a second
// while it spins and is on screen.
GtkWidget* turning_spinner(GtkWidget** spinner);

}  // namespace porvane::gui
