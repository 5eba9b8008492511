# The start page, the indicator's page, their logo and the application icon, embedded at build
# time; the asset serving and the default window icon that use them.
#
# Defines:
#   quorvane_embed_assets            host tool (tools/embed_assets.cpp)
#   QUORVANE_EMBEDDED_ASSETS_SOURCE  the generated source, compiled into quorvane_logic
#   quorvane_embedded_assets         target that regenerates it

pkg_check_modules(QUORVANE_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(QUORVANE_BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(quorvane_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(quorvane_embed_assets PRIVATE PkgConfig::QUORVANE_BROTLIENC)

set(QUORVANE_EMBEDDED_ASSETS_SOURCE "${QUORVANE_GENERATED_DIR}/embedded_assets.cpp")
set(_quorvane_asset_inputs
    ${CMAKE_SOURCE_DIR}/splash/index.html
    ${CMAKE_SOURCE_DIR}/splash/indicator.html
    ${CMAKE_SOURCE_DIR}/splash/mark.png
    ${CMAKE_SOURCE_DIR}/icons/icon.ico)
add_custom_command(
    OUTPUT "${QUORVANE_EMBEDDED_ASSETS_SOURCE}"
    COMMAND quorvane_embed_assets "${QUORVANE_EMBEDDED_ASSETS_SOURCE}"
            --asset /index.html ${CMAKE_SOURCE_DIR}/splash/index.html
            --asset /indicator.html ${CMAKE_SOURCE_DIR}/splash/indicator.html
            --asset /mark.png ${CMAKE_SOURCE_DIR}/splash/mark.png
            --icon ${CMAKE_SOURCE_DIR}/icons/icon.ico
    DEPENDS quorvane_embed_assets ${_quorvane_asset_inputs}
    COMMENT "Embedding the start page, the indicator page, the logo and the application icon"
    VERBATIM)
add_custom_target(quorvane_embedded_assets DEPENDS "${QUORVANE_EMBEDDED_ASSETS_SOURCE}")

target_sources(quorvane_logic PRIVATE
    "${QUORVANE_EMBEDDED_ASSETS_SOURCE}"
    ${CMAKE_SOURCE_DIR}/src/app/assets.cpp
    ${CMAKE_SOURCE_DIR}/src/app/window_icon.cpp
    # Plain byte parsing, no system library: in the logic library so the tests reach it;
    # quorvane_desktop links it from there.
    ${CMAKE_SOURCE_DIR}/src/platform/desktop/ico_resource.cpp)
target_link_libraries(quorvane_logic PRIVATE PkgConfig::QUORVANE_BROTLIDEC)

if(QUORVANE_BUILD_TESTS)
    target_sources(quorvane_tests PRIVATE
        ${CMAKE_SOURCE_DIR}/tests/app/assets_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/app/window_icon_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/app/ico_test.cpp)

    find_program(QUORVANE_NODE node REQUIRED)
    add_test(NAME start_page_script
             COMMAND ${QUORVANE_NODE} ${CMAKE_SOURCE_DIR}/tests/app/start_page_test.mjs
                     ${CMAKE_SOURCE_DIR})
    set_tests_properties(start_page_script PROPERTIES TIMEOUT 60)
endif()
