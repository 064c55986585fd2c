# The folders of src/ and which other folders each may use: dependencies point
# one way, from the shell down to core. The libraries link exactly these, and
# the layering test (cmake/check_layers.cmake) checks every #include of
# src/<folder> against the same lists.
set(KP_LAYERS core config http relay stream notify page bridge shell app)
set(KP_USES_core "")
set(KP_USES_config core)
set(KP_USES_http core config)
set(KP_USES_relay core config http)
set(KP_USES_stream core config http)
set(KP_USES_notify core)
set(KP_USES_page core)
set(KP_USES_bridge core config http relay stream)
set(KP_USES_shell core config http relay stream bridge page notify)
set(KP_USES_app core config http relay stream bridge page notify shell)
