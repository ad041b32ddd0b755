# The SQL script runner and database creation.
add_executable(sql_script_unit_tests ${ZB_TEST_DIR}/unit/sql_script_test.cc)
target_link_libraries(sql_script_unit_tests PRIVATE zb_install_core GTest::gtest_main)
gtest_discover_tests(sql_script_unit_tests)

# Against the private MariaDB server (fixture "mariadb", tests/database.cmake).
add_executable(install_integration_tests
  ${ZB_TEST_DIR}/integration/database_creation_test.cc
  ${ZB_TEST_DIR}/integration/sql_script_server_test.cc)
target_link_libraries(install_integration_tests PRIVATE zb_install_core zb_test_mariadb
  GTest::gtest_main)
# Database creation in a process of its own, for the client library's defaults.
add_executable(create_database ${ZB_TEST_DIR}/support/create_database.cc)
target_link_libraries(create_database PRIVATE zb_install_core)
add_dependencies(install_integration_tests create_database)
target_compile_definitions(install_integration_tests PRIVATE
  ZB_CREATE_DATABASE="$<TARGET_FILE:create_database>")
zb_add_mariadb_tests(install_integration_tests)

# The installation script window and its editor (widgets under the test's X server).
add_executable(instalation_form_tests ${ZB_TEST_DIR}/integration/instalation_form_test.cc)
target_link_libraries(instalation_form_tests PRIVATE zb_install PkgConfig::GTK GTest::gtest)
gtest_discover_tests(instalation_form_tests PROPERTIES RESOURCE_LOCK shared_display)
