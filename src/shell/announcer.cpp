#include "shell/announcer.h"

#include <algorithm>
#include <string>

#include "core/owned.h"

namespace kp {

namespace {

GtkWidget* make_label(GtkOverlay* overlay) {
    GtkWidget* label = gtk_label_new(nullptr);
    // Hidden until it speaks: gtk_widget_show_all on the window leaves it be.
    gtk_widget_set_no_show_all(label, TRUE);
    gtk_widget_set_opacity(label, 0.0);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    // A one-character box: showing it repaints next to nothing.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    // Orca speaks a notification that becomes showing; an alert role would make
    // some versions say the window's title first.
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    gtk_overlay_add_overlay(overlay, label);
    gtk_overlay_set_overlay_pass_through(overlay, label, TRUE);
    return label;
}

// At most `limit` characters, never cutting one in two; invalid UTF-8 is repaired.
std::string cut(std::string_view text, std::size_t limit) {
    const GText valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    const auto chars = static_cast<std::size_t>(g_utf8_strlen(valid.get(), -1));
    const char* end =
        g_utf8_offset_to_pointer(valid.get(), static_cast<glong>(std::min(limit, chars)));
    return {valid.get(), static_cast<std::size_t>(end - valid.get())};
}

}  // namespace

Announcer::Announcer(GtkOverlay* overlay) {
    for (GtkWidget*& label : labels_)
        label = make_label(overlay);
}

void Announcer::say(std::string_view text) {
    if (text.empty())
        return;
    GtkWidget* label = labels_[next_];
    next_ = (next_ + 1) % labels_.size();
    // Hidden, given its text, shown: the screen reader hears it become showing.
    gtk_widget_hide(label);
    gtk_label_set_text(GTK_LABEL(label), cut(text, kMaxChars).c_str());
    gtk_widget_show(label);
}

}  // namespace kp
