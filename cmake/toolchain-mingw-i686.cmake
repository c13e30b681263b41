# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain
# (packages g++-mingw-w64-i686 and mingw-w64-tools).
#
# Thread model: GCC 12's "win32" flavour of libstdc++ has no std::thread,
# std::mutex or std::condition_variable, which the link runtime and the tests
# use, so the "posix" flavour is used. Its runtime (libgcc, libstdc++ and
# winpthread) is linked statically into every DLL and program: the results
# depend on system DLLs only and can be copied anywhere.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(NUV_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${NUV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NUV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NUV_MINGW_TRIPLET}-windres)
find_program(NUV_WIDL NAMES ${NUV_MINGW_TRIPLET}-widl widl)

set(CMAKE_FIND_ROOT_PATH /usr/${NUV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 API level: GetModuleHandleEx, InitializeCriticalSectionAndSpinCount.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# pkg-config sees only the Windows libraries: libsodium from
# scripts/build-libsodium-mingw.sh (cache folder build/cache unless
# NUV_MINGW_CACHE says otherwise).
if(DEFINED ENV{NUV_MINGW_CACHE})
  set(NUV_MINGW_CACHE $ENV{NUV_MINGW_CACHE})
else()
  get_filename_component(NUV_MINGW_CACHE ${CMAKE_CURRENT_LIST_DIR}/../build/cache ABSOLUTE)
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${NUV_MINGW_CACHE}/libsodium-mingw/lib/pkgconfig)
list(APPEND CMAKE_FIND_ROOT_PATH ${NUV_MINGW_CACHE}/libsodium-mingw)
set(ENV{PKG_CONFIG_PATH} "")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-stdcall-exports.cmake OPTIONAL)
