#pragma once
// The one way the program owns what C libraries hand over: `Owned<T, Free>`
// calls `Free` on the pointer when it goes. GLib, GObject and curl handles
// all use it; the aliases below name the common GLib ones.

#include <glib-object.h>

#include <exception>
#include <memory>
#include <utility>

namespace kp {

template <class T, auto Free>
struct FreeWith {
    void operator()(T* owned) const noexcept { Free(owned); }
};

// Takes over a pointer the caller owns ("transfer full").
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// A string the callee allocated and the caller frees.
using GText = Owned<gchar, g_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;

// A GObject reference.
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

// Adds a reference to an object someone else owns ("transfer none").
template <class T>
GObjectPtr<T> share_object(T* borrowed) {
    return GObjectPtr<T>(borrowed != nullptr ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

inline void destroy_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
// An attached source that is removed from its context when it goes.
using SourcePtr = Owned<GSource, destroy_source>;

// A signal handler that is disconnected when its owner goes, so no callback
// ever reaches an object that no longer exists.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data)
        : instance_(share_object(G_OBJECT(instance))),
          id_(g_signal_connect(instance, signal, handler, data)) {}
    ~SignalConnection() { disconnect(); }
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::move(other.instance_)), id_(std::exchange(other.id_, 0)) {}
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            instance_ = std::move(other.instance_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;

    bool connected() const { return id_ != 0; }

    void disconnect() {
        if (instance_ && id_ != 0 && g_signal_handler_is_connected(instance_.get(), id_))
            g_signal_handler_disconnect(instance_.get(), id_);
        id_ = 0;
        instance_.reset();
    }

  private:
    GObjectPtr<GObject> instance_;
    gulong id_ = 0;
};

// Runs the body of a callback that C code called: no exception may unwind
// through GLib, curl or WebKit, so any that is left is logged and dropped.
template <class Body>
void fence_exceptions(const char* what, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        g_warning("%s failed: %s", what, error.what());
    } catch (...) {
        g_warning("%s failed", what);
    }
}

}  // namespace kp
