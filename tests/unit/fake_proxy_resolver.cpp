#include "fake_proxy_resolver.h"

// The GObject behind FakeProxyResolver.
struct FakeResolverObject {
    GObject parent;
    kp::test::FakeProxyResolver* script;
};
struct FakeResolverObjectClass {
    GObjectClass parent_class;
};

namespace {

gchar** fake_lookup(GProxyResolver* /*resolver*/, const gchar* /*uri*/,
                    GCancellable* /*cancellable*/, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "only asynchronous lookups");
    return nullptr;
}

void fake_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    reinterpret_cast<FakeResolverObject*>(resolver)->script->lookup(uri, task);
    g_object_unref(task);
}

gchar** fake_lookup_finish(GProxyResolver* /*resolver*/, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void fake_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->lookup = fake_lookup;
    iface->lookup_async = fake_lookup_async;
    iface->lookup_finish = fake_lookup_finish;
}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(FakeResolverObject, fake_resolver_object, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, fake_resolver_iface_init))

static void fake_resolver_object_init(FakeResolverObject* self) {
    self->script = nullptr;
}

static void fake_resolver_object_class_init(FakeResolverObjectClass* /*klass*/) {}

namespace kp::test {
namespace {

gchar** to_strv(const std::vector<std::string>& entries) {
    gchar** strv = g_new0(gchar*, entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i)
        strv[i] = g_strdup(entries[i].c_str());
    return strv;
}

}  // namespace

FakeProxyResolver::FakeProxyResolver()
    : resolver_(
          static_cast<GProxyResolver*>(g_object_new(fake_resolver_object_get_type(), nullptr))) {
    reinterpret_cast<FakeResolverObject*>(resolver_.get())->script = this;
}

FakeProxyResolver::~FakeProxyResolver() {
    for (const auto& task : held_) {
        g_task_return_new_error(task.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED, "gone");
    }
    held_.clear();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    reinterpret_cast<FakeResolverObject*>(resolver_.get())->script = nullptr;
}

void FakeProxyResolver::lookup(const char* uri, GTask* task) {
    asked.emplace_back(uri);
    switch (mode) {
        case Mode::answer:
            g_task_return_pointer(task, to_strv(answer),
                                  reinterpret_cast<GDestroyNotify>(g_strfreev));
            break;
        case Mode::fail:
            g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED,
                                    "the PAC file could not be fetched");
            break;
        case Mode::hold:
            held_.emplace_back(static_cast<GTask*>(g_object_ref(task)));
            break;
    }
}

void FakeProxyResolver::answer_held() {
    for (const auto& task : held_)
        g_task_return_pointer(task.get(), to_strv(answer),
                              reinterpret_cast<GDestroyNotify>(g_strfreev));
    held_.clear();
}

}  // namespace kp::test
