# The front end packed into the program: ui/dist becomes the static library quorel_assets (the
# asset table and its Brotli blob, pulled in with .incbin). Repacked whenever a file under ui/dist
# changes; an unchanged front end recompiles nothing.

set(QUOREL_SHELL_DIR ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(QUOREL_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)


if(NOT TARGET quorel-pack-assets)
  add_executable(quorel-pack-assets ${QUOREL_SHELL_DIR}/tools/pack_assets.cpp)
  target_link_libraries(quorel-pack-assets PRIVATE PkgConfig::QUOREL_BROTLI PkgConfig::SODIUM quorel_flags)
  # A build-time tool that never ships: the sanitizers would only slow every build.
  target_compile_options(quorel-pack-assets PRIVATE -fno-sanitize=all -O2)
  target_link_options(quorel-pack-assets PRIVATE -fno-sanitize=all)
endif()

# quorel_pack_assets(TARGET DIR ACCESSOR [WORLD]): DIR's files as the table that ACCESSOR (a
# qualified function name) answers. WORLD also defines the isolation world's name.
function(quorel_pack_assets target dir accessor)
  cmake_parse_arguments(Q "WORLD" "" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out})
  set(world)
  if(Q_WORLD)
    set(world --world)
  endif()
  add_custom_command(
    OUTPUT ${out}/packed.stamp
    BYPRODUCTS ${out}/assets.cpp ${out}/assets.bin
    COMMAND quorel-pack-assets --dir ${dir} --cpp ${out}/assets.cpp --bin ${out}/assets.bin
            --accessor ${accessor} ${world}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/packed.stamp
    DEPENDS quorel-pack-assets ${files}
    COMMENT "Packing ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out}/assets.cpp ${out}/packed.stamp)
  target_include_directories(${target} PUBLIC ${QUOREL_SHELL_DIR}/include)
  target_link_libraries(${target} PRIVATE quorel_flags)
endfunction()

# The front end may still be building when this is configured (`make test` compiles meanwhile): the
# file list is read again at each build, and packing refuses a folder without index.html.
set(QUOREL_UI_DIST ${PROJECT_SOURCE_DIR}/ui/dist)
quorel_pack_assets(quorel_assets ${QUOREL_UI_DIST} quorel::shell::embedded_assets WORLD)

if(QUOREL_TESTS)
  quorel_pack_assets(quorel_assets_fixture ${QUOREL_SHELL_DIR}/tests/fixtures/assets
                     quorel::shell::testing::fixture_assets)
endif()

# Run once the folder's own targets exist, wherever this file is included: the lookup in
# quorel_shell decompresses and checks each file; the tests read the program's table and the fixture.
function(_quorel_assets_link)
  if(TARGET quorel_shell)
    target_link_libraries(quorel_shell PUBLIC PkgConfig::QUOREL_BROTLI PkgConfig::SODIUM)
  endif()
  if(TARGET quorel_shell_tests AND TARGET quorel_assets_fixture)
    target_link_libraries(quorel_shell_tests PRIVATE quorel_assets quorel_assets_fixture)
    target_compile_definitions(quorel_shell_tests PRIVATE
                               QUOREL_ASSET_FIXTURES="${QUOREL_SHELL_DIR}/tests/fixtures/assets")
  endif()
endfunction()
cmake_language(DEFER CALL _quorel_assets_link)
