# `orvek` carries the grammars of lib/ compiled at build time (see
# environment/grammar_cache.lua): the test harness compiles them and writes their
# image, which is embedded into `orvek`. The harness itself, and cross builds, which
# cannot run the harness, carry no image and compile the grammars at start-up.
file(GLOB orvek_grammar_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/lib/*.peg")
target_sources(orvek-lua PRIVATE "${CMAKE_SOURCE_DIR}/launcher/grammar_image_none.cpp")
if(CMAKE_CROSSCOMPILING OR NOT orvek_grammar_files)
  target_sources(orvek PRIVATE "${CMAKE_SOURCE_DIR}/launcher/grammar_image_none.cpp")
else()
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
endif()
