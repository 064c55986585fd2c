#include "shell/announcer.h"

#include <algorithm>
#include <string>

#include "core/owned.h"

namespace kp {

namespace {

constexpr const char* kLabelMark = "kp-announcer-label";

GtkWidget* make_label(GtkOverlay* overlay) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_widget_set_opacity(label, 0.0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    // Orca speaks a notification that becomes showing; an alert role would make
    // some versions say the window's title first.
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    g_object_set_data(G_OBJECT(label), kLabelMark, GINT_TO_POINTER(1));
    gtk_overlay_add_overlay(overlay, label);
    gtk_overlay_set_overlay_pass_through(overlay, label, TRUE);
    // Hidden until it first speaks (gtk_widget_show_all on the window leaves
    // it be), then shown for good: showing or hiding a widget over the web view
    // repaints the whole window.
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

// The labels lie just below the overlay's bottom edge: mapped and on screen
// for the accessibility tree (which counts only places above or left of the
// window as off screen), yet drawn nowhere, so a new text damages no pixel.
gboolean place_label(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* place,
                     gpointer /*data*/) {
    if (g_object_get_data(G_OBJECT(child), kLabelMark) == nullptr)
        return FALSE;
    fence_exceptions("placing an announcement", [&] {
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(child, nullptr, &natural);
        *place = {0, gtk_widget_get_allocated_height(GTK_WIDGET(overlay)), natural.width,
                  natural.height};
    });
    return TRUE;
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

Announcer::Announcer(GtkOverlay* overlay)
    : overlay_(GTK_WIDGET(overlay)),
      placing_(overlay, "get-child-position", G_CALLBACK(place_label), nullptr) {
    for (GtkWidget*& label : labels_)
        label = make_label(overlay);
}

void Announcer::say(std::string_view text) {
    if (text.empty())
        return;
    waiting_.push_back(cut(text, kMaxChars));
    ride_along();
}

// A new text lays the window out again, and a frame of the window's own holds
// back the page's next picture until the frame after: the card of a message
// that came just then would reach the screen a frame late. So a text goes to
// its label at the start of a frame the window draws anyway, before its
// layout, or after kLongestWaitMs when none comes.
void Announcer::ride_along() {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(overlay_);
    if (clock == nullptr) {
        show_waiting();
        return;
    }
    if (!frame_.connected())
        frame_ =
            SignalConnection(clock, "before-paint", G_CALLBACK(&Announcer::on_before_paint), this);
    if (!wait_) {
        wait_.reset(g_timeout_source_new(kLongestWaitMs));
        g_source_set_callback(wait_.get(), &Announcer::on_waited, this, nullptr);
        g_source_attach(wait_.get(), nullptr);
    }
}

void Announcer::show_waiting() {
    wait_.reset();
    frame_.disconnect();
    while (!waiting_.empty()) {
        show(waiting_.front());
        waiting_.pop_front();
    }
}

void Announcer::show(const std::string& text) {
    GtkWidget* label = labels_[next_];
    next_ = (next_ + 1) % labels_.size();
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    // The screen reader hears a label become showing. Once shown, a label
    // tells it so itself, without the repaint of showing it again.
    if (!gtk_widget_get_visible(label))
        gtk_widget_show(label);
    else
        atk_object_notify_state_change(gtk_widget_get_accessible(label), ATK_STATE_SHOWING, TRUE);
}

void Announcer::on_before_paint(GdkFrameClock* /*clock*/, gpointer self) noexcept {
    fence_exceptions("announcing", [&] { static_cast<Announcer*>(self)->show_waiting(); });
}

gboolean Announcer::on_waited(gpointer self) noexcept {
    fence_exceptions("announcing", [&] { static_cast<Announcer*>(self)->show_waiting(); });
    return G_SOURCE_REMOVE;
}

}  // namespace kp
