# Tests against a real MariaDB server.
#
# The fixture "mariadb" starts a private server for the test run (tests/support/mariadb.sh)
# and stops it at the end, also when tests fail. zb_test_mariadb reads its parameters and
# its general query log. A test executable that needs the server is registered with
# zb_add_mariadb_tests(<target> [more gtest_discover_tests arguments]): it gets the fixture
# and finds the 5.1 stand-in client library first under the name "libmysqlclient.so".
set(ZB_MARIADB_DIR ${CMAKE_CURRENT_BINARY_DIR}/mariadb)
add_test(NAME mariadb_start COMMAND ${ZB_TEST_DIR}/support/mariadb.sh start ${ZB_MARIADB_DIR})
add_test(NAME mariadb_stop COMMAND ${ZB_TEST_DIR}/support/mariadb.sh stop ${ZB_MARIADB_DIR})
set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP mariadb)
set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP mariadb)

add_library(zb_test_mariadb STATIC ${ZB_TEST_DIR}/support/test_mariadb.cc)
target_compile_definitions(zb_test_mariadb PRIVATE ZB_MARIADB_ENV="${ZB_MARIADB_DIR}/server.env")
target_link_libraries(zb_test_mariadb PUBLIC PkgConfig::MARIADB)

# The system's client library reports a 3.x version, which the program must refuse. This
# stand-in reports 5.1 and leaves everything else to the system's library it depends on.
set(ZB_MYSQLCLIENT51_DIR ${CMAKE_CURRENT_BINARY_DIR}/mysqlclient51)
add_library(mysqlclient_shim SHARED ${ZB_TEST_DIR}/support/mysqlclient_shim.c)
# It uses none of the system library's symbols itself, so the dependency must be kept.
target_link_libraries(mysqlclient_shim PRIVATE -Wl,--no-as-needed PkgConfig::MARIADB)
set_target_properties(mysqlclient_shim PROPERTIES OUTPUT_NAME mysqlclient
  LIBRARY_OUTPUT_DIRECTORY ${ZB_MYSQLCLIENT51_DIR})

# The system's own library under the name the program loads.
set(ZB_MYSQLCLIENT_SYSTEM_DIR ${CMAKE_CURRENT_BINARY_DIR}/mysqlclient_system)
list(GET MARIADB_LINK_LIBRARIES 0 zb_system_mariadb)
file(MAKE_DIRECTORY ${ZB_MYSQLCLIENT_SYSTEM_DIR})
file(CREATE_LINK ${zb_system_mariadb} ${ZB_MYSQLCLIENT_SYSTEM_DIR}/libmysqlclient.so SYMBOLIC)
# A folder with no client library at all.
set(ZB_MYSQLCLIENT_NONE_DIR ${CMAKE_CURRENT_BINARY_DIR}/mysqlclient_none)
file(MAKE_DIRECTORY ${ZB_MYSQLCLIENT_NONE_DIR})

function(zb_add_mariadb_tests target)
  add_dependencies(${target} mysqlclient_shim)
  gtest_discover_tests(${target} ${ARGN} PROPERTIES
    FIXTURES_REQUIRED mariadb
    ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=path_list_prepend:${ZB_MYSQLCLIENT51_DIR}")
endfunction()

# The connection and the connection dialog.
add_executable(connection_integration_tests
  ${ZB_TEST_DIR}/integration/connection_mysql_test.cc
  ${ZB_TEST_DIR}/integration/connection_form_test.cc
  ${ZB_TEST_DIR}/integration/connection_test_main.cc)
target_link_libraries(connection_integration_tests PRIVATE zb_connection zb_test_mariadb PkgConfig::GTK
  GTest::gtest)
zb_add_mariadb_tests(connection_integration_tests TEST_PREFIX connection.)

# Loading the client library: the version rule with the system's library, and the message
# when no library loads. Each runs with a library search path of its own.
add_executable(connection_library_tests ${ZB_TEST_DIR}/integration/connection_library_test.cc)
target_link_libraries(connection_library_tests PRIVATE zb_database GTest::gtest_main)
target_compile_definitions(connection_library_tests PRIVATE
  ZB_MYSQLCLIENT51_DIR="${ZB_MYSQLCLIENT51_DIR}")
add_dependencies(connection_library_tests mysqlclient_shim)
add_test(NAME connection_library.VersionRule
  COMMAND connection_library_tests --gtest_filter=ClientLibrary.RefusesAVersionOtherThan51)
set_tests_properties(connection_library.VersionRule PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=${ZB_MYSQLCLIENT_SYSTEM_DIR}")
add_test(NAME connection_library.LoadMessage
  COMMAND connection_library_tests --gtest_filter=ClientLibrary.ReportsWhenNoLibraryLoads)
set_tests_properties(connection_library.LoadMessage PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=${ZB_MYSQLCLIENT_NONE_DIR}")
