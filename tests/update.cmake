# The update engine: number, version, INI and manifest rules; downloads and file copies
# against a real loopback HTTP server.
find_package(Threads REQUIRED)

# The loopback HTTP server, also used by other areas' tests and by the benchmarks.
add_library(zb_test_http_server STATIC ${ZB_TEST_DIR}/support/test_http_server.cc)
target_include_directories(zb_test_http_server PUBLIC ${ZB_TEST_DIR}/support)
target_link_libraries(zb_test_http_server PUBLIC Threads::Threads)

# Prints its own version text; the restamp test gives copies of it other FileVersions.
add_executable(zb_print_version ${ZB_TEST_DIR}/support/print_version.cc
                                $<TARGET_OBJECTS:zb_version_stamp>)
target_link_libraries(zb_print_version PRIVATE zb_update)

add_executable(update_unit_tests
  ${ZB_TEST_DIR}/unit/float_test.cc
  ${ZB_TEST_DIR}/unit/ini_test.cc
  ${ZB_TEST_DIR}/unit/manifest_test.cc
  ${ZB_TEST_DIR}/unit/version_test.cc
  $<TARGET_OBJECTS:zb_version_stamp>)
target_include_directories(update_unit_tests PRIVATE ${ZB_TEST_DIR}/support)
target_link_libraries(update_unit_tests PRIVATE zb_update GTest::gtest_main)
target_compile_definitions(update_unit_tests PRIVATE
  ZB_FILE_VERSION="${ZEMBRANT_FILE_VERSION}"
  ZB_PRINT_VERSION="$<TARGET_FILE:zb_print_version>"
  ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh")
add_dependencies(update_unit_tests zb_print_version)
gtest_discover_tests(update_unit_tests)

add_executable(download_tests ${ZB_TEST_DIR}/integration/download_test.cc)
target_link_libraries(download_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_tests)
