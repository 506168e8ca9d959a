# The build step that turns a front-end distribution folder into an asset
# table compiled into the program: tools/assetgen hashes, rewrites and
# compresses the files, and writes a blob of Brotli streams (embedded with
# .incbin) and a C++ file with the keys, hashes and lookup tables.

add_executable(assetgen
  ${CMAKE_SOURCE_DIR}/tools/assetgen/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/assetgen/html_page.cpp)
target_include_directories(assetgen PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(assetgen PRIVATE ${KESTRUNE_WARNINGS})
target_link_libraries(assetgen PRIVATE PkgConfig::GUMBO PkgConfig::SODIUM PkgConfig::BROTLI Threads::Threads)

# kestrune_asset_table(<symbol> <dist folder> <sources variable> [STAMP <file>])
#
# Generates the table `kestrune::config::data::<symbol>` from the folder and
# sets <sources variable> to the objects to link (of the object library
# <symbol>_table). The table is made again whenever a file of the folder
# changes, appears or goes. With STAMP, the folder is itself made by the
# build: the file STAMP stands for its contents and nothing is globbed.
function(kestrune_asset_table symbol dist out_var)
  cmake_parse_arguments(ARG "" "STAMP;QUALITY" "" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${symbol})
  if(ARG_STAMP)
    set(inputs ${ARG_STAMP})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dist}/*")
    # A file that goes away must also make the table again: the list itself is
    # an input, rewritten only when it changes.
    list(JOIN files "\n" listing)
    file(CONFIGURE OUTPUT ${out_dir}/${symbol}.files CONTENT "${listing}\n" @ONLY)
    set(inputs ${files} ${out_dir}/${symbol}.files)
  endif()
  set(quality_args)
  if(DEFINED ARG_QUALITY)
    set(quality_args --quality ${ARG_QUALITY})
  endif()
  add_custom_command(
    OUTPUT ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.s ${out_dir}/${symbol}.bin
    COMMAND assetgen --dist ${dist} --out ${out_dir} --symbol ${symbol} ${quality_args}
    DEPENDS assetgen ${inputs}
    COMMENT "Building the asset table ${symbol} from ${dist}"
    VERBATIM)
  # One target owns the generated files (so the step never runs twice at once);
  # the table's users take its objects.
  add_library(${symbol}_table OBJECT ${out_dir}/${symbol}.cpp ${out_dir}/${symbol}.s)
  set_source_files_properties(${out_dir}/${symbol}.s PROPERTIES OBJECT_DEPENDS ${out_dir}/${symbol}.bin)
  target_include_directories(${symbol}_table PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${symbol}_table PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${KESTRUNE_WARNINGS}>")
  set(${out_var} $<TARGET_OBJECTS:${symbol}_table> PARENT_SCOPE)
endfunction()

kestrune_asset_table(web_assets "${KESTRUNE_WEB_DIST}" KESTRUNE_ASSET_SOURCES)
# The generated code brings no header of its own: src/config/asset_table.h
# declares what it defines.
set(KESTRUNE_ASSET_INCLUDE "")
