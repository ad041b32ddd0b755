# The designed layouts of the three windows, shown under the test's X display; each test
# saves a screenshot of its window into <build>/screenshots.
add_executable(window_layout_tests ${ZB_TEST_DIR}/e2e/window_layout_test.cc)
target_link_libraries(window_layout_tests PRIVATE zb_main PkgConfig::GTK GTest::gtest_main)
gtest_discover_tests(window_layout_tests PROPERTIES
  ENVIRONMENT "ZB_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/screenshots" TIMEOUT 60
  RESOURCE_LOCK shared_display)
