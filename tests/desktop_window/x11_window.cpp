/*
 * Reaches the X id through the widget's GdkWindow.
 */
#include "desktop_window/x11_window.h"

#include <gdk/gdkx.h>

namespace mirvel::desktop::gtk {

// Needs a realized window on an X11 display; before realization the GdkWindow is null.
unsigned long x11_window_id(GtkWindow* window) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

} // namespace mirvel::desktop::gtk
