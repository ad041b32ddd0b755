# The SQL script runner and database creation.
add_executable(sql_script_unit_tests ${ZB_TEST_DIR}/unit/sql_script_test.cc)
target_link_libraries(sql_script_unit_tests PRIVATE zb_install_core GTest::gtest_main)
gtest_discover_tests(sql_script_unit_tests)
