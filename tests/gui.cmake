# The application object and the main window: in-process tests of the platform's windows, and
# end-to-end tests of the real binary, each under a private X server.
add_library(zb_test_e2e STATIC ${ZB_TEST_DIR}/support/e2e.cc)
target_link_libraries(zb_test_e2e PUBLIC GTest::gtest)

add_executable(application_tests ${ZB_TEST_DIR}/integration/application_test.cc)
target_link_libraries(application_tests PRIVATE zb_main zb_test_e2e zb_test_http_server GTest::gtest_main)
gtest_discover_tests(application_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  RESOURCE_LOCK shared_display)

add_executable(main_window_tests ${ZB_TEST_DIR}/e2e/main_window_test.cc)
target_link_libraries(main_window_tests PRIVATE zb_test_e2e GTest::gtest_main)
add_dependencies(main_window_tests Zembrant_installer)
gtest_discover_tests(main_window_tests PROPERTIES
  ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)
