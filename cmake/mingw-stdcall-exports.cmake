# nuv_stdcall_exports(TARGET DEF_FILE): a DLL whose __stdcall exports carry
# undecorated names ("Tessel_init", not "Tessel_init@12"), as GetProcAddress
# callers and other languages expect. The linker's --kill-at makes such a DLL
# but writes an import library without the decorated symbols that C and C++
# callers link against, so the import library is made again from the .def by
# dlltool --kill-at (decorated symbol, undecorated import name).
find_program(NUV_DLLTOOL NAMES ${NUV_MINGW_TRIPLET}-dlltool dlltool REQUIRED)
function(nuv_stdcall_exports target def)
  target_sources(${target} PRIVATE ${def})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${NUV_DLLTOOL} --kill-at -d ${def} -D $<TARGET_FILE_NAME:${target}> -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
endfunction()
