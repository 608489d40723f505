# Cross-compiles for macOS on 64-bit Arm with clang and lld's Mach-O linker (ld64.lld), against
# a macOS SDK (the MacOSX.sdk folder of Xcode or the Command Line Tools) named by
# NIMBARA_MACOS_SDK:
#   cmake -S . -B build-macos -DNIMBARA_HOST=OFF \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64-apple-macos.cmake \
#     -DNIMBARA_MACOS_SDK=/path/to/MacOSX.sdk
# The SDK brings the C library's headers, libc++'s headers and the stubs of libSystem and
# libc++ that the module links against; no Linux package provides them.
# clang-14 and ld64.lld-14 are taken where present (else clang, ld64.lld); -DNIMBARA_CLANG=,
# -DNIMBARA_CLANGXX= and -DNIMBARA_LD64_LLD= choose others.
# NIMBARA_MACOS_LINK_CHECK=ON configures without an SDK, for C code that needs no C library
# (the link check of scripts/cross/macos.sh).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")

set(NIMBARA_MACOS_SDK "$ENV{NIMBARA_MACOS_SDK}" CACHE PATH "MacOSX.sdk folder to build against")
option(NIMBARA_MACOS_LINK_CHECK "Configure without an SDK, for C code that needs no C library" OFF)
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBARA_MACOS_SDK NIMBARA_MACOS_LINK_CHECK
  NIMBARA_MACOS_CXX_INCLUDE)

if(NIMBARA_MACOS_LINK_CHECK)
  # No libSystem to link a test program against.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
else()
  if(NIMBARA_MACOS_SDK STREQUAL "")
    message(FATAL_ERROR "NIMBARA_MACOS_SDK is not set: pass -DNIMBARA_MACOS_SDK=<MacOSX.sdk folder> "
      "(on a Mac: xcrun --sdk macosx --show-sdk-path) or set it in the environment")
  endif()
  foreach(_file usr/include/stdlib.h usr/lib/libSystem.tbd usr/lib/libc++.tbd)
    if(NOT EXISTS "${NIMBARA_MACOS_SDK}/${_file}")
      message(FATAL_ERROR "NIMBARA_MACOS_SDK (${NIMBARA_MACOS_SDK}) is not a macOS SDK: "
        "${_file} is missing")
    endif()
  endforeach()
  set(CMAKE_OSX_SYSROOT "${NIMBARA_MACOS_SDK}" CACHE PATH "" FORCE)
  set(CMAKE_FIND_ROOT_PATH "${NIMBARA_MACOS_SDK}")
  # The SDK's libc++ headers match its libc++; clang would otherwise take a Linux
  # distribution's copy from beside itself (and, built for Linux, libstdc++). An SDK newer than the compiler may need the
  # compiler's own (/usr/lib/llvm-14/include/c++/v1).
  set(NIMBARA_MACOS_CXX_INCLUDE "${NIMBARA_MACOS_SDK}/usr/include/c++/v1" CACHE PATH
    "libc++ headers to compile against")
  set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -nostdinc++")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${NIMBARA_MACOS_CXX_INCLUDE}")
endif()

set(_triple arm64-apple-macos11)
find_program(NIMBARA_CLANG NAMES clang-14 clang REQUIRED)
find_program(NIMBARA_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(NIMBARA_LD64_LLD NAMES ld64.lld-14 ld64.lld REQUIRED)
set(CMAKE_C_COMPILER ${NIMBARA_CLANG})
set(CMAKE_CXX_COMPILER ${NIMBARA_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_triple})
set(CMAKE_LINKER ${NIMBARA_LD64_LLD} CACHE FILEPATH "")
foreach(_kind EXE SHARED MODULE)
  # -nostdinc++ is a compile option, to the driver an unused argument when it links. lld 14
  # hashes the output in as many pieces as it has threads for the UUID: with one, every
  # machine gives the same bytes.
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT
    "-fuse-ld=lld -Wl,--threads=1 -Wno-unused-command-line-argument")
endforeach()
foreach(_tool ar ranlib install-name-tool otool strip)
  string(TOUPPER ${_tool} _var)
  string(REPLACE "-" "_" _var ${_var})
  find_program(NIMBARA_LLVM_${_var} NAMES llvm-${_tool}-14 llvm-${_tool})
  if(NIMBARA_LLVM_${_var})
    set(CMAKE_${_var} ${NIMBARA_LLVM_${_var}} CACHE FILEPATH "")
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
