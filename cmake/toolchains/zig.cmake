# Cross-compiles the module with Zig 0.11.0's C++ compiler (clang with the C library headers
# of many targets and LLVM's libc++), prepared by scripts/cross/zig-toolchain.sh:
#   dir=$(scripts/cross/zig-toolchain.sh aarch64-macos.11.0 | tail -1)
#   cmake -S . -B build-macos -DNIMBARA_HOST=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/zig.cmake \
#     -DNIMBARA_ZIG_TOOLCHAIN="$dir" -DNIMBARA_ZIG_TARGET=aarch64-macos.11.0
# NIMBARA_ZIG_TARGET:
#   aarch64-macos.11.0, x86_64-macos.11.0  the macOS bundle, without a macOS SDK: Zig's Darwin
#       headers, linked by ld64.lld (through clang's driver, so that the module's Apple link
#       options apply as written) against Zig's libSystem stubs, with the libc++ and
#       libc++abi that Zig built for the target linked in. Zig's own Mach-O linker does not
#       take the list of exports.
#   aarch64-linux-gnu  the same compiler and flags for a Linux module that the arm64 host
#       loads under qemu; Zig links it, against its glibc stubs and its own libc++.
# The macOS link takes clang++-14 where present (else clang++; -DNIMBARA_CLANGXX= chooses
# another) and the ld64.lld of its installation.
set(NIMBARA_ZIG_TOOLCHAIN "$ENV{NIMBARA_ZIG_TOOLCHAIN}" CACHE PATH
  "Folder made by scripts/cross/zig-toolchain.sh")
set(NIMBARA_ZIG_TARGET aarch64-macos.11.0 CACHE STRING
  "aarch64-macos.11.0, x86_64-macos.11.0 or aarch64-linux-gnu")
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBARA_ZIG_TOOLCHAIN NIMBARA_ZIG_TARGET)

set(_zig_cxx "${NIMBARA_ZIG_TOOLCHAIN}/bin/${NIMBARA_ZIG_TARGET}-c++")
if(NOT EXISTS "${_zig_cxx}")
  message(FATAL_ERROR "No Zig compiler for ${NIMBARA_ZIG_TARGET} in NIMBARA_ZIG_TOOLCHAIN "
    "(${NIMBARA_ZIG_TOOLCHAIN}): run scripts/cross/zig-toolchain.sh ${NIMBARA_ZIG_TARGET} "
    "and pass the folder it prints")
endif()
set(CMAKE_CXX_COMPILER "${_zig_cxx}")
# The wrapper names the target already; named here too, CMake identifies the compiler from
# an object instead of a program, for which Zig would first build a libc++.
set(CMAKE_CXX_COMPILER_TARGET ${NIMBARA_ZIG_TARGET})
# Checks compile only: a program would have to be linked as the bundle is.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

foreach(_tool ar ranlib)
  string(TOUPPER ${_tool} _var)
  find_program(NIMBARA_LLVM_${_var} NAMES llvm-${_tool}-14 llvm-${_tool} REQUIRED)
  set(CMAKE_${_var} ${NIMBARA_LLVM_${_var}} CACHE FILEPATH "")
endforeach()

if(NIMBARA_ZIG_TARGET MATCHES "^(aarch64|x86_64)-macos\\.([0-9.]+)$")
  set(_arch ${CMAKE_MATCH_1})
  set(_macos ${CMAKE_MATCH_2})
  if(_arch STREQUAL "aarch64")
    set(_arch arm64)
  endif()
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_SYSTEM_PROCESSOR ${_arch})
  # The target names the architecture and the minimum macOS; CMake adds no flags for them.
  set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

  set(NIMBARA_ZIG_LIBCXX "${NIMBARA_ZIG_TOOLCHAIN}/${NIMBARA_ZIG_TARGET}/lib")
  set(NIMBARA_ZIG_LIBROOT "${NIMBARA_ZIG_TOOLCHAIN}/macos")
  foreach(_file "${NIMBARA_ZIG_LIBCXX}/libc++.a" "${NIMBARA_ZIG_LIBCXX}/libc++abi.a"
      "${NIMBARA_ZIG_LIBROOT}/usr/lib/libSystem.tbd")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "${_file} is missing: run scripts/cross/zig-toolchain.sh "
        "${NIMBARA_ZIG_TARGET}")
    endif()
  endforeach()
  set(NIMBARA_ZIG_LINK_TRIPLE ${_arch}-apple-macos${_macos})
  find_program(NIMBARA_CLANGXX NAMES clang++-14 clang++ REQUIRED)
  # Read after CMake's Darwin rules, which it replaces the bundle's link rule of.
  set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-link.cmake")
elseif(NIMBARA_ZIG_TARGET STREQUAL "aarch64-linux-gnu")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  message(FATAL_ERROR "NIMBARA_ZIG_TARGET ${NIMBARA_ZIG_TARGET} is not one of "
    "aarch64-macos.11.0, x86_64-macos.11.0, aarch64-linux-gnu")
endif()

# Zig's own headers and libraries only.
set(CMAKE_FIND_ROOT_PATH "${NIMBARA_ZIG_TOOLCHAIN}/zig/lib")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
