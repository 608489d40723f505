# Read by zig.cmake after CMake's Darwin rules: the bundle is linked by ld64.lld through
# clang's driver instead of by Zig, with the options of the target (cmake/apple-bundle.cmake)
# as written, against the libSystem stubs of NIMBARA_ZIG_LIBROOT, with Zig's libc++ and
# libc++abi for the target linked in. Compile flags are Zig's affair and stay out.
# The driver takes lld (ld64.lld) from its own installation. lld 14 hashes the output in as
# many pieces as it has threads for the UUID: with one, every machine gives the same bytes.
set(CMAKE_CXX_CREATE_SHARED_MODULE
  "\"${NIMBARA_CLANGXX}\" --target=${NIMBARA_ZIG_LINK_TRIPLE} -fuse-ld=lld -Wl,--threads=1
  -isysroot \"${NIMBARA_ZIG_LIBROOT}\" -nostdlib++ <CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS>
  <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>
  \"${NIMBARA_ZIG_LIBCXX}/libc++.a\" \"${NIMBARA_ZIG_LIBCXX}/libc++abi.a\"")
string(REPLACE "\n" " " CMAKE_CXX_CREATE_SHARED_MODULE "${CMAKE_CXX_CREATE_SHARED_MODULE}")
# Zig takes no linker options when it only compiles, as the checks of the compiler do.
set(CMAKE_CXX_VERBOSE_FLAG "-v")
