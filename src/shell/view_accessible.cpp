#include "shell/view_accessible.h"

#include "core/owned.h"

namespace kp {

namespace {

using RefStateSet = AtkStateSet* (*)(AtkObject*);

GQuark view_quark() {
    return g_quark_from_static_string("kp-view-of-accessible");
}

GQuark engine_states_quark() {
    return g_quark_from_static_string("kp-engine-ref-state-set");
}

void free_weak_ref(gpointer ref) {
    g_weak_ref_clear(static_cast<GWeakRef*>(ref));
    g_free(ref);
}

void add_widget_states(AtkStateSet* states, GtkWidget* view) {
    if (gtk_widget_is_sensitive(view)) {
        atk_state_set_add_state(states, ATK_STATE_ENABLED);
        atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
    }
    if (gtk_widget_get_can_focus(view))
        atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
    if (gtk_widget_has_focus(view))
        atk_state_set_add_state(states, ATK_STATE_FOCUSED);
    if (gtk_widget_get_visible(view))
        atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    if (gtk_widget_get_mapped(view))
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
}

AtkStateSet* ref_view_states(AtkObject* accessible) {
    const auto engine = reinterpret_cast<RefStateSet>(
        g_type_get_qdata(G_TYPE_FROM_INSTANCE(accessible), engine_states_quark()));
    AtkStateSet* states = engine != nullptr ? engine(accessible) : atk_state_set_new();
    auto* ref = static_cast<GWeakRef*>(g_object_get_qdata(G_OBJECT(accessible), view_quark()));
    const GObjectPtr<GtkWidget> view(ref != nullptr ? GTK_WIDGET(g_weak_ref_get(ref)) : nullptr);
    if (view != nullptr && !atk_state_set_contains_state(states, ATK_STATE_DEFUNCT))
        add_widget_states(states, view.get());
    return states;
}

}  // namespace

void describe_view_accessible(GtkWidget* view, const char* name) {
    AtkObject* accessible = gtk_widget_get_accessible(view);
    atk_object_set_name(accessible, name);
    auto* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, view);
    g_object_set_qdata_full(G_OBJECT(accessible), view_quark(), ref, &free_weak_ref);
    // The engine's accessible type is private: its state answer is wrapped in
    // its class, once, keeping the engine's own answer underneath.
    AtkObjectClass* type_class = ATK_OBJECT_GET_CLASS(accessible);
    if (type_class->ref_state_set == &ref_view_states)
        return;
    g_type_set_qdata(G_TYPE_FROM_INSTANCE(accessible), engine_states_quark(),
                     reinterpret_cast<gpointer>(type_class->ref_state_set));
    type_class->ref_state_set = &ref_view_states;
}

}  // namespace kp
