# The page is assembled from ui/src, compressed and its script hashed at build
# time; the program carries the result. The same step writes the assembled page
# and a manifest (script hash, policy, where each part sits) that the tests read.
#
# embed_page compiles the page-serving code itself, so the manifest's policy is
# the one the program serves, written in one place.
set(PAGE_SERVING_SOURCES ${CMAKE_SOURCE_DIR}/src/page/page.cpp)
add_executable(embed_page tools/embed_page.cpp ${PAGE_SERVING_SOURCES})
target_include_directories(embed_page PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_page PRIVATE
  PkgConfig::BROTLIENC PkgConfig::BROTLIDEC PkgConfig::GIO nlohmann_json::nlohmann_json)

set(PAGE_TEMPLATE ${CMAKE_SOURCE_DIR}/ui/src/index.html)
set(BRIDGE_SCRIPT ${CMAKE_SOURCE_DIR}/ui/bridge/bridge.js)
file(GLOB_RECURSE PAGE_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/vendor/*)
# The browser tab's icon (ui/src/icon.html).
list(APPEND PAGE_PARTS ${CMAKE_SOURCE_DIR}/icons/hicolor/32/kolvane-panel.png)
set(PAGE_GENERATED ${CMAKE_BINARY_DIR}/generated)
set(PAGE_ASSET ${PAGE_GENERATED}/page_asset.cpp)
set(PAGE_HTML ${PAGE_GENERATED}/index.html)
set(PAGE_MANIFEST ${PAGE_GENERATED}/page_manifest.json)
add_custom_command(
  OUTPUT ${PAGE_ASSET} ${PAGE_HTML} ${PAGE_MANIFEST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PAGE_GENERATED}
  COMMAND embed_page ${PAGE_TEMPLATE} ${BRIDGE_SCRIPT} ${PAGE_GENERATED}
  DEPENDS embed_page ${PAGE_PARTS} ${BRIDGE_SCRIPT}
  COMMENT "Assembling the page from ui/src")
# The page tests need only this: tests/page/run.sh builds it alone.
add_custom_target(page DEPENDS ${PAGE_ASSET} ${PAGE_HTML} ${PAGE_MANIFEST})

# The window's own icon. Title bars and switchers draw it at 128 px at most, and
# GTK hands every pixel to the display server when the window is mapped: the
# 512 px master took 10-30 ms of the start.
set(ICON_PNG ${CMAKE_SOURCE_DIR}/icons/hicolor/128/kolvane-panel.png)
set(ICON_BLOB ${PAGE_GENERATED}/icon_png.cpp)
add_custom_command(
  OUTPUT ${ICON_BLOB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PAGE_GENERATED}
  COMMAND embed_page --blob kp_icon_png ${ICON_PNG} ${ICON_BLOB}
  DEPENDS embed_page ${ICON_PNG}
  COMMENT "Embedding icons/icon.png")
