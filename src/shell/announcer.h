#pragma once
// Carries what the page has decided to say to the screen reader. WebKitGTK
// reports a line added to a live region only as an added child, which screen
// readers do not speak; a native label of role notification that becomes
// showing is spoken, once and in order, without moving the focus or the
// reading position.

#include <gtk/gtk.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "core/owned.h"

namespace kp {

class Announcer {
  public:
    // Longer texts are cut; the page says far less than this.
    static constexpr std::size_t kMaxChars = 1000;

    // Adds its labels to `overlay` beyond its bottom edge: they draw nothing,
    // take no input and change no layout. The overlay owns them.
    explicit Announcer(GtkOverlay* overlay);
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Empty text says nothing. The text goes to its label with the window's
    // next frame (see `ride_along`).
    void say(std::string_view text);

    // How long a text waits at most for a frame the window draws anyway.
    static constexpr unsigned kLongestWaitMs = 100;

  private:
    void ride_along();
    void show_waiting();
    void show(const std::string& text);
    static void on_before_paint(GdkFrameClock* clock, gpointer self) noexcept;
    static gboolean on_waited(gpointer self) noexcept;

    // The screen reader reads a label when it gets to the label's event, which
    // may be after the next announcement: each text has a label of its own
    // until this many more have been said.
    static constexpr std::size_t kLabels = 8;
    GtkWidget* overlay_;
    SignalConnection placing_;
    SignalConnection frame_;
    SourcePtr wait_;
    std::array<GtkWidget*, kLabels> labels_{};
    std::size_t next_ = 0;
    std::deque<std::string> waiting_;
};

}  // namespace kp
