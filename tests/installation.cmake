# The module installation run in a temporary folder against a loopback server, and the
# installer's silent runs and self-replacement end to end.
add_executable(installation_run_tests ${ZB_TEST_DIR}/integration/installation_run_test.cc)
target_include_directories(installation_run_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(installation_run_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(installation_run_tests)
