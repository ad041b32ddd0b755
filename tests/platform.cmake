# The platform layer's pure rules.
add_executable(platform_unit_tests
  ${ZB_TEST_DIR}/unit/options_test.cc
  ${ZB_TEST_DIR}/unit/translator_test.cc
  ${ZB_TEST_DIR}/unit/process_test.cc)
target_link_libraries(platform_unit_tests PRIVATE zb_platform GTest::gtest_main)
gtest_discover_tests(platform_unit_tests)
