# Cross-compiles for 64-bit Arm Linux with Debian's aarch64-linux-gnu GCC against a sysroot
# of Debian's arm64 packages (scripts/arm64-sysroot.sh makes it).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Tests and the command-line host run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})

if(DEFINED ENV{NIMBARA_ARM64_SYSROOT} AND NOT "$ENV{NIMBARA_ARM64_SYSROOT}" STREQUAL "")
  set(_sysroot "$ENV{NIMBARA_ARM64_SYSROOT}")
else()
  set(_sysroot /opt/sysroot-arm64)
endif()
set(NIMBARA_ARM64_SYSROOT "${_sysroot}" CACHE PATH "Sysroot of Debian's arm64 packages")
# The emulator's -L is used from other folders than this one.
get_filename_component(NIMBARA_ARM64_SYSROOT "${NIMBARA_ARM64_SYSROOT}" ABSOLUTE)
# Compiler checks run in projects of their own: they get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBARA_ARM64_SYSROOT)
if(NOT EXISTS "${NIMBARA_ARM64_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "No arm64 sysroot at ${NIMBARA_ARM64_SYSROOT}: run scripts/arm64-sysroot.sh")
endif()
set(CMAKE_SYSROOT "${NIMBARA_ARM64_SYSROOT}")

# Only the sysroot's headers, libraries and CMake packages; programs are the host's.
set(CMAKE_FIND_ROOT_PATH "${NIMBARA_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(NIMBARA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NIMBARA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBARA_QEMU_AARCH64} -L ${NIMBARA_ARM64_SYSROOT})
endif()
