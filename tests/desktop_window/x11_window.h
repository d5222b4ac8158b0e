// The X11 id of a shown GTK window, for the X tools the tests run (xdotool,
// xprop). Apart, because Xlib's headers define macros (Status, Success)
// that other headers use as names.
#pragma once
#include <gtk/gtk.h>

namespace mirvel::desktop::gtk {

unsigned long x11_window_id(GtkWindow* window);

} // namespace mirvel::desktop::gtk
