# The images `orvek` carries, made at build time (see environment/grammar_cache.lua
# and environment/bytecode_cache.lua):
# - the grammar image: the grammars of lib/ and the command line compiled by LPeg,
#   written by the test harness;
# - the module image: the precompiled library (lib/core, lib/tools) as bytecode.
# The library is precompiled by orvek-stage0, which is `orvek` without images, so the
# images never depend on the executable that carries them. The harness, the first
# stage and cross builds (which cannot run the harness) carry no images.
set(orvek_no_images "${CMAKE_SOURCE_DIR}/launcher/grammar_image_none.cpp"
                    "${CMAKE_SOURCE_DIR}/launcher/module_image_none.cpp")
target_sources(orvek-lua PRIVATE ${orvek_no_images})

add_executable(orvek-stage0 launcher/main.cpp ${orvek_no_images})
target_compile_options(orvek-stage0 PRIVATE ${ORVEK_WARNINGS})
target_link_libraries(orvek-stage0 PRIVATE orvek_launcher orvek_bundle)
set_target_properties(orvek-stage0 PROPERTIES ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_link_options(orvek-stage0 PRIVATE -static-libstdc++ -static-libgcc)
endif()

file(GLOB orvek_grammar_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/lib/*.peg")
if(CMAKE_CROSSCOMPILING OR NOT orvek_grammar_files)
  target_sources(orvek PRIVATE ${orvek_no_images})
  return()
endif()

list(JOIN orvek_grammar_files "|" grammar_list)
set(image "${CMAKE_BINARY_DIR}/grammar_image.bin")
add_custom_command(OUTPUT "${image}"
  COMMAND "${CMAKE_COMMAND}" -E env "ORVEK_GRAMMAR_IMAGE=${image}" "ORVEK_GRAMMARS=${grammar_list}"
          "$<TARGET_FILE:orvek-lua>" "${CMAKE_SOURCE_DIR}/launcher/host/grammar_image.lua"
  DEPENDS orvek-lua ${orvek_grammar_files} "${CMAKE_SOURCE_DIR}/launcher/host/grammar_image.lua"
          "${CMAKE_SOURCE_DIR}/driver/command_line.lua"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Compiling the grammars into the grammar image"
  VERBATIM)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/grammar_image.cpp"
  COMMAND embed_bundle --grammar-image "${CMAKE_BINARY_DIR}/grammar_image.cpp" "${image}"
  DEPENDS embed_bundle "${image}"
  COMMENT "Embedding the grammar image"
  VERBATIM)
target_sources(orvek PRIVATE "${CMAKE_BINARY_DIR}/grammar_image.cpp")

# The module image covers the files lib/CMakeLists.txt precompiles.
if(NOT EXISTS "${CMAKE_SOURCE_DIR}/lib/CMakeLists.txt")
  target_sources(orvek PRIVATE "${CMAKE_SOURCE_DIR}/launcher/module_image_none.cpp")
  return()
endif()
file(GLOB library_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/lib/core/*.ovk"
     "${CMAKE_SOURCE_DIR}/lib/tools/*.ovk")
set(library_lua)
set(library_paths)
foreach(src IN LISTS library_sources)
  string(REGEX REPLACE "\\.ovk$" ".lua" lua "${src}")
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${lua}")
  list(APPEND library_lua "${lua}")
  list(APPEND library_paths "${rel}")
endforeach()
list(JOIN library_paths "|" module_list)
set(module_image "${CMAKE_BINARY_DIR}/module_image.bin")
add_custom_command(OUTPUT "${module_image}"
  COMMAND "${CMAKE_COMMAND}" -E env "ORVEK_MODULE_IMAGE=${module_image}" "ORVEK_MODULES=${module_list}"
          "$<TARGET_FILE:orvek-lua>" "${CMAKE_SOURCE_DIR}/launcher/host/module_image.lua"
  DEPENDS orvek-lua ${library_lua} "${CMAKE_SOURCE_DIR}/launcher/host/module_image.lua"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Compiling the precompiled library into the module image"
  VERBATIM)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/module_image.cpp"
  COMMAND embed_bundle --module-image "${CMAKE_BINARY_DIR}/module_image.cpp" "${module_image}"
  DEPENDS embed_bundle "${module_image}"
  COMMENT "Embedding the module image"
  VERBATIM)
target_sources(orvek PRIVATE "${CMAKE_BINARY_DIR}/module_image.cpp")
add_dependencies(orvek precompiled_core)
