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
find_library(GRPCPP_REFLECTION_LIB grpc++_reflection REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
include(GoogleTest)
# libbacktrace comes with GCC (libgcc-12-dev); it symbolises stack traces from
# the debug information.
find_library(GW_BACKTRACE_LIB backtrace HINTS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
# Boost.Beast/Asio, headers only.
find_package(Boost 1.81 REQUIRED)
