find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# Server reflection ships without a pkg-config file.
# Its archive, linked in: see gw_link_static below.
find_library(GRPCPP_REFLECTION_ARCHIVE NAMES libgrpc++_reflection.a grpc++_reflection REQUIRED)
set(GRPCPP_REFLECTION_LIB ${GRPCPP_REFLECTION_ARCHIVE})
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
include(GoogleTest)
# libbacktrace comes with GCC (libgcc-12-dev); it symbolises stack traces from
# the debug information.
find_library(GW_BACKTRACE_LIB backtrace HINTS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} REQUIRED)
add_library(gw::backtrace UNKNOWN IMPORTED)
set_target_properties(gw::backtrace PROPERTIES IMPORTED_LOCATION ${GW_BACKTRACE_LIB})
# Its header sits in GCC's own include directory, which clang does not search.
# Only backtrace.h and backtrace-supported.h are exposed to such a compiler:
# the rest of that directory (stddef.h, the intrinsics) would shadow its own.
include(CheckIncludeFileCXX)
check_include_file_cxx(backtrace.h GW_HAVE_BACKTRACE_H)
if(NOT GW_HAVE_BACKTRACE_H)
  find_program(GW_GCC NAMES gcc gcc-12)
  set(_gw_gcc_include "")
  if(GW_GCC)
    execute_process(COMMAND ${GW_GCC} -print-file-name=include
      OUTPUT_VARIABLE _gw_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  get_filename_component(_gw_backtrace_libdir ${GW_BACKTRACE_LIB} DIRECTORY)
  find_path(GW_BACKTRACE_INCLUDE_DIR backtrace.h
    HINTS ${_gw_gcc_include} ${_gw_backtrace_libdir}/include NO_DEFAULT_PATH REQUIRED)
  set(_gw_backtrace_include ${PROJECT_BINARY_DIR}/backtrace-include)
  file(MAKE_DIRECTORY ${_gw_backtrace_include})
  foreach(_h backtrace.h backtrace-supported.h)
    file(CREATE_LINK ${GW_BACKTRACE_INCLUDE_DIR}/${_h} ${_gw_backtrace_include}/${_h} SYMBOLIC)
  endforeach()
  set_target_properties(gw::backtrace PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_gw_backtrace_include})
endif()
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl and its two dozen libraries load on first use (foundation/lazycurl):
# the plugin starts without them.
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES foundation_lazycurl)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
# Boost.Beast/Asio, headers only.
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The same for libsystemd's D-Bus client (foundation/lazysdbus).
set_target_properties(PkgConfig::SYSTEMD PROPERTIES INTERFACE_LINK_LIBRARIES foundation_lazysdbus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# The same for libpsl (foundation/lazypsl).
set_target_properties(PkgConfig::PSL PROPERTIES INTERFACE_LINK_LIBRARIES foundation_lazypsl)

# Small libraries that only this code base loads are linked in: every shared
# library costs each start of the plugin its loading and relocation. (Not
# libunwind: its archive is not position-independent; not the large ones:
# they would grow the installed executable.)
function(gw_link_static target)
  set(libs)
  foreach(name IN LISTS ARGN)
    if(TARGET ${name} OR name MATCHES "^-l")
      list(APPEND libs ${name})
    else()
      find_library(_gw_static NAMES lib${name}.a ${name} REQUIRED NO_CACHE)
      list(APPEND libs ${_gw_static})
      unset(_gw_static)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()
gw_link_static(PkgConfig::LMDB lmdb Threads::Threads)
gw_link_static(PkgConfig::MAXMINDDB maxminddb)
gw_link_static(PkgConfig::UUID uuid)
gw_link_static(PkgConfig::PROFILER profiler -lunwind Threads::Threads)
