# Embeds the built front end (ui/dist) into vortell_shell. The front-end build runs first when its
# npm dependencies are installed; without a built front end a minimal page is embedded, so the
# program always has a page to show.
option(VORTELL_UI_BUILD "Run the front-end build (npm run build) before embedding it" ON)

add_executable(vortell_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(vortell_embed_assets PRIVATE PkgConfig::BROTLI)

set(_ui ${PROJECT_SOURCE_DIR}/ui)
file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
  ${_ui}/src/*.ts ${_ui}/src/*.tsx ${_ui}/src/*.css ${_ui}/src/*.js ${_ui}/src/*.json)
list(APPEND _ui_inputs ${_ui}/index.html ${_ui}/package.json ${_ui}/vite.config.ts ${_ui}/csp.json
  ${CMAKE_CURRENT_LIST_DIR}/embed_ui.sh ${CMAKE_CURRENT_LIST_DIR}/minimal/index.html)
set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${_out}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/embed_ui.sh $<TARGET_FILE:vortell_embed_assets> ${_ui} ${_out}
          ${VORTELL_UI_BUILD}
  DEPENDS vortell_embed_assets ${_ui_inputs}
  COMMENT "Embedding the web front end"
  VERBATIM)
target_sources(vortell_shell PRIVATE ${_out})
# Megabytes of literals: compiled on its own, never in a unity batch.
set_source_files_properties(${_out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
