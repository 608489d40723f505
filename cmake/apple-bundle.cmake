# Link options of a macOS plug-in bundle, shared by the module and the link check of
# scripts/cross/macos.sh.
function(nimbara_apple_bundle target exports)
  # Exactly the exports listed (Mach-O names), nothing left for the loader to find by name,
  # and no code that nothing reaches (most of a libc++ linked in). The debug map records
  # object paths and modification times: relative paths and ZERO_AR_DATE keep them out, so
  # the same sources give the same bytes.
  target_link_options(${target} PRIVATE
    -Wl,-exported_symbols_list,${exports}
    -Wl,-undefined,error
    -Wl,-dead_strip
    -Wl,-oso_prefix,${CMAKE_BINARY_DIR}/)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK "${CMAKE_COMMAND} -E env ZERO_AR_DATE=1")
endfunction()
