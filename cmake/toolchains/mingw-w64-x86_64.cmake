# Cross-compiles for Windows x64 with Debian's mingw-w64 (posix threads model).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Libraries built for Windows (scripts/mingw-deps.sh) are found under NIMBARA_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

set(NIMBARA_MINGW_PREFIX "$ENV{NIMBARA_MINGW_PREFIX}" CACHE PATH
    "Prefix of the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${NIMBARA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Link zlib statically: FindZLIB would take Debian's import library libz.dll.a otherwise.
set(ZLIB_USE_STATIC_LIBS ON)

# Tests and the command-line host run under Wine.
find_program(NIMBARA_WINE NAMES wine64 wine)
if(NIMBARA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBARA_WINE})
endif()
