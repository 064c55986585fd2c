#pragma once
// Owning handles for what GLib hands over: GObject references and strings.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kp {

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
// A string the callee allocated and the caller frees ("transfer full").
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Owning reference to a GObject: unrefs on destruction, never copies silently.
template <class T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    explicit GObjectPtr(T* owned) : object_(owned) {}
    ~GObjectPtr() { reset(); }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;

    // Adds a reference to an object someone else owns ("transfer none").
    static GObjectPtr share(T* borrowed) {
        return GObjectPtr(borrowed != nullptr ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_ != nullptr)
            g_object_unref(std::exchange(object_, nullptr));
    }

  private:
    T* object_ = nullptr;
};

}  // namespace kp
