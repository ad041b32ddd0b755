# The application object and the main window: in-process tests of the platform's windows, and
# end-to-end tests of the real binary, each under a private X server.
add_library(zb_test_e2e STATIC ${ZB_TEST_DIR}/support/e2e.cc)
target_link_libraries(zb_test_e2e PUBLIC GTest::gtest)
# The GTK module that lets the tests read the texts of the real program's progress bars.
add_library(zb_window_text_probe MODULE ${ZB_TEST_DIR}/support/window_text_probe.cc)
target_link_libraries(zb_window_text_probe PRIVATE PkgConfig::GTK)
add_dependencies(zb_test_e2e zb_window_text_probe)
target_compile_definitions(zb_test_e2e PRIVATE
  ZB_WINDOW_TEXT_PROBE="$<TARGET_FILE:zb_window_text_probe>")

add_executable(application_tests ${ZB_TEST_DIR}/integration/application_test.cc)
target_link_libraries(application_tests PRIVATE zb_main zb_test_e2e zb_test_http_server PkgConfig::GTK
  GTest::gtest_main)
gtest_discover_tests(application_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  RESOURCE_LOCK shared_display)

# The texts of the main window's progress bar.
add_executable(main_window_unit_tests ${ZB_TEST_DIR}/unit/progress_text_test.cc)
target_link_libraries(main_window_unit_tests PRIVATE zb_main GTest::gtest_main)
gtest_discover_tests(main_window_unit_tests)

# The run report's outcomes, its JSON strings, reading it back, and the textfile's counts.
add_executable(run_report_unit_tests ${ZB_TEST_DIR}/unit/run_report_test.cc)
target_link_libraries(run_report_unit_tests PRIVATE zb_main GTest::gtest_main)
gtest_discover_tests(run_report_unit_tests)

add_executable(main_window_tests ${ZB_TEST_DIR}/e2e/main_window_test.cc)
target_link_libraries(main_window_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
add_dependencies(main_window_tests Zembrant_installer)
gtest_discover_tests(main_window_tests PROPERTIES
  ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)

# Only the platform's GUI layer reaches the toolkit: a file that includes GTK compiles with the
# layer's flags and cannot find GTK's headers with the flags of the folders of the forms.
foreach(target IN ITEMS zb_platform_gui zb_install zb_connection zb_main)
  add_test(NAME toolkit_headers.${target}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
      "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
      "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>" ${ZB_TEST_DIR}/support/toolkit_include.cc
    COMMAND_EXPAND_LISTS)
endforeach()
set_tests_properties(toolkit_headers.zb_install toolkit_headers.zb_connection
  toolkit_headers.zb_main PROPERTIES PASS_REGULAR_EXPRESSION "gtk/gtk\\.h.*(No such file|not found)")
