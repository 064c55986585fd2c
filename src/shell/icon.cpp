#include "shell/icon.h"

#include <string_view>

#include <gtk/gtk.h>

#include "core/owned.h"

extern const std::string_view kp_icon_png;

namespace kp {

void set_default_window_icon() {
    const GBytesPtr bytes(g_bytes_new_static(kp_icon_png.data(), kp_icon_png.size()));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
    if (icon)
        gtk_window_set_default_icon(icon.get());
}

}  // namespace kp
