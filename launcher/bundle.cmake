# The module bundle's build rules, shared by the native and the Windows builds.
#
# orvek_generate_bundle(OUTPUT ROOT LUAJIT GENERATOR)
#   Every *.lua directly inside the module folders under ROOT becomes a bundle entry
#   named after its file. With LUAJIT (a luajit executable of the same version as the
#   embedded VM) each module is first compiled to bytecode under its module name as
#   chunk name, so start-up loads it without parsing; with LUAJIT empty the sources are
#   embedded as they are. GENERATOR is the embed_bundle program (a target or a path).
set(ORVEK_MODULE_DIRS driver runtime code syntax compiler formatter environment diagnostics)

function(orvek_generate_bundle output root luajit generator)
  get_filename_component(out_dir "${output}" DIRECTORY)
  set(bytecode_dir "${out_dir}/bytecode")
  file(MAKE_DIRECTORY "${bytecode_dir}")
  set(bundle_args)
  set(bundle_deps)
  foreach(dir IN LISTS ORVEK_MODULE_DIRS)
    file(GLOB sources CONFIGURE_DEPENDS "${root}/${dir}/*.lua")
    foreach(src IN LISTS sources)
      get_filename_component(module "${src}" NAME_WE)
      if(luajit)
        set(bytecode "${bytecode_dir}/${module}.bc")
        add_custom_command(OUTPUT "${bytecode}"
          COMMAND "${luajit}" "${root}/scripts/dump-bytecode.lua" "${module}" "${src}" "${bytecode}"
          DEPENDS "${src}" "${root}/scripts/dump-bytecode.lua"
          COMMENT "Compiling module ${module} to bytecode")
        list(APPEND bundle_args "${module}=${bytecode}")
        list(APPEND bundle_deps "${bytecode}")
      else()
        list(APPEND bundle_args "${module}=${src}")
        list(APPEND bundle_deps "${src}")
      endif()
    endforeach()
  endforeach()
  # The launcher's loader chunk rides along under a name no module has; compiled, it
  # keeps the chunk name "orvek" it was always run under.
  set(loader_src "${root}/launcher/loader.lua")
  if(luajit)
    set(loader_bytecode "${bytecode_dir}/loader.bc")
    add_custom_command(OUTPUT "${loader_bytecode}"
      COMMAND "${luajit}" "${root}/scripts/dump-bytecode.lua" orvek "${loader_src}" "${loader_bytecode}"
      DEPENDS "${loader_src}" "${root}/scripts/dump-bytecode.lua"
      COMMENT "Compiling the loader chunk to bytecode")
    list(APPEND bundle_args "launcher/loader=${loader_bytecode}")
    list(APPEND bundle_deps "${loader_bytecode}")
  else()
    list(APPEND bundle_args "launcher/loader=${loader_src}")
    list(APPEND bundle_deps "${loader_src}")
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${generator}" "${output}" ${bundle_args}
    DEPENDS "${generator}" ${bundle_deps}
    COMMENT "Embedding the Lua modules into the bundle")
endfunction()
