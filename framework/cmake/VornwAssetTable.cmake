# vornw_asset_table(<target> DIR <folder> [FUNCTION <name>] [DEPENDS <targets...>])
#   Compresses every file under <folder> into a static library <target> holding
#   a Brotli asset table. The header <target>.h (on the target's include path)
#   declares `const vornw::framework::AssetTable& <name>()` (default: <target>).
#   The table is rebuilt when a file of the folder or a DEPENDS target changes.
function(vornw_asset_table target)
  cmake_parse_arguments(A "" "DIR;FUNCTION" "DEPENDS" ${ARGN})
  if(NOT A_FUNCTION)
    set(A_FUNCTION ${target})
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out_dir})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${A_DIR}/*)
  add_custom_command(
    OUTPUT ${out_dir}/${target}.cpp ${out_dir}/${target}.h
    COMMAND vornw_asset_pack ${A_DIR} ${out_dir}/${target}.cpp ${out_dir}/${target}.h ${A_FUNCTION}
    DEPENDS vornw_asset_pack ${inputs} ${A_DEPENDS}
    COMMENT "Packing assets of ${A_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out_dir}/${target}.cpp)
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC vornw_framework_assets)
endfunction()
