#pragma once
// The web view as the screen reader meets it when the window gets the focus:
// GTK hands the focus to the view's accessible before the page's own, and the
// engine gives that accessible no name and no states, so Orca announces an
// insensitive nameless stop ("grayed."). Here it gets a name and the states of
// the widget it stands for.

#include <gtk/gtk.h>

namespace kp {

void describe_view_accessible(GtkWidget* view, const char* name);

}  // namespace kp
