# gw_netns_test(<target> SOURCES ... [DEPS ...])
#   A gw_test whose cases (and their discovery) run through cmake/netns-run:
#   each in a private network namespace with only loopback up. Cases that
#   need the namespace check GW_NETNS and skip where it could not be made.
function(gw_netns_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/netns-run)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
