# gw_library(<target> SOURCES ... [DEPS ...])
#   One static library per component folder; includes are written from the
#   repository root.
function(gw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# gw_test(<target> SOURCES ... [DEPS ...])
#   One GoogleTest executable per component, discovered by ctest.
function(gw_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# gw_benchmark(<target> SOURCES ... [DEPS ...])
function(gw_benchmark name)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# gw_proto_library(<target> PROTO_DIR <dir> PROTOS a.proto ... [GRPC])
#   Compiles schema files with the folder as the proto path, so descriptors
#   carry bare file names. Generated code lands in build/gen/<relative dir>.
function(gw_proto_library name)
  cmake_parse_arguments(A "GRPC" "PROTO_DIR" "PROTOS;DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${A_PROTO_DIR})
  set(out ${PROJECT_BINARY_DIR}/gen/${rel})
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  foreach(p IN LISTS A_PROTOS)
    get_filename_component(base ${p} NAME_WE)
    set(gen ${out}/${base}.pb.cc ${out}/${base}.pb.h)
    set(cmd_args --proto_path=${A_PROTO_DIR} --cpp_out=${out})
    if(A_GRPC)
      list(APPEND gen ${out}/${base}.grpc.pb.cc ${out}/${base}.grpc.pb.h)
      list(APPEND cmd_args --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND protobuf::protoc ${cmd_args} ${A_PROTO_DIR}/${p}
      DEPENDS ${A_PROTO_DIR}/${p} protobuf::protoc
      COMMENT "protoc ${p}")
    list(APPEND srcs ${gen})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${out} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP ${A_DEPS})
endfunction()
