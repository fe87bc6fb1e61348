# The hardening Debian gives every package it builds: what
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` hands a C++
# build, set here so that any optimised build has it, not only the package.
# orvel parses pictures from the internet all day long, so it should carry
# no less than any other program on the system.
#
# Sanitizer and fuzzer builds go without: their runtimes bring their own
# checks, and fortified libc calls would hide overflows from them. So do
# unoptimised builds, where _FORTIFY_SOURCE does nothing but warn.
option(ORVEL_HARDENING "Build optimised code with the distribution's hardening flags" ON)

if(ORVEL_HARDENING AND NOT ORVEL_SANITIZE AND NOT ORVEL_TSAN AND NOT ORVEL_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(orvel_c_like $<COMPILE_LANGUAGE:C,CXX>)
  add_compile_definitions($<${orvel_c_like}:_FORTIFY_SOURCE=2>)
  add_compile_options(
    $<${orvel_c_like}:-fstack-protector-strong>
    $<${orvel_c_like}:-Wformat> $<${orvel_c_like}:-Werror=format-security>
    # __DATE__ and __TIME__ would make two builds of one commit differ.
    $<${orvel_c_like}:-Wdate-time>)
  # Full RELRO: the relocation tables are read-only once the loader is done,
  # which BIND_NOW makes possible by resolving every symbol up front.
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # A position-independent executable, as Debian's compiler makes by default,
  # said here for compilers that do not. Static libraries are compiled for an
  # executable too (-fPIE, not CMake's -fPIC for libraries): -fPIC code may
  # not inline or bind its own global functions, and reaches its global data
  # through the GOT, which cost every command's start a few per cent.
  # A module the executable loads (orvel-wayland.so) is compiled and linked
  # for a shared object instead.
  set(orvel_in_executable $<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>)
  add_compile_options($<$<AND:${orvel_c_like},${orvel_in_executable}>:-fPIE>)
  add_link_options($<${orvel_in_executable}:-pie>)
endif()

# Source paths are written relative to the tree, so the binary is the same
# whichever directory it was built in.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>)
