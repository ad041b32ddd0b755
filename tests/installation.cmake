# The module installation run in a temporary folder against a loopback server, and the
# installer's silent runs and self-replacement end to end.
add_executable(installation_run_tests ${ZB_TEST_DIR}/integration/installation_run_test.cc)
target_link_libraries(installation_run_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(installation_run_tests)

add_executable(silent_run_tests ${ZB_TEST_DIR}/e2e/silent_run_test.cc)
target_link_libraries(silent_run_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
add_dependencies(silent_run_tests Zembrant_installer)
gtest_discover_tests(silent_run_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)

# Silent runs through real proxies on loopback: tinyproxy (plain, CONNECT, Basic
# authentication) and microsocks (socks5h), as ZEMBRANT_PROXY or the environment names them.
add_executable(proxy_tests ${ZB_TEST_DIR}/e2e/proxy_test.cc)
target_link_libraries(proxy_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
add_dependencies(proxy_tests Zembrant_installer)
gtest_discover_tests(proxy_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)

add_executable(self_replacement_tests
  ${ZB_TEST_DIR}/integration/self_replacement_test.cc $<TARGET_OBJECTS:zb_version_stamp>)
target_link_libraries(self_replacement_tests PRIVATE zb_main zb_test_http_server GTest::gtest_main)
gtest_discover_tests(self_replacement_tests)

add_executable(self_replacement_e2e_tests ${ZB_TEST_DIR}/e2e/self_replacement_test.cc)
target_link_libraries(self_replacement_e2e_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(self_replacement_e2e_tests PRIVATE ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh")
add_dependencies(self_replacement_e2e_tests Zembrant_installer)
gtest_discover_tests(self_replacement_e2e_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# The systemd service and timer for unattended runs, as systemd reads them.
add_test(NAME contrib.SystemdUnitsVerify
  COMMAND ${ZB_TEST_DIR}/e2e/systemd_units_test.sh ${PROJECT_SOURCE_DIR}/contrib/systemd ${ZB_INSTALLER})

# Two runs in one folder at once, against a slow server: the run lock, its hand-over across
# the self-update, a killed holder, an interactive run waiting in its window.
add_executable(concurrent_runs_tests ${ZB_TEST_DIR}/e2e/concurrent_runs_test.cc)
target_link_libraries(concurrent_runs_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(concurrent_runs_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(concurrent_runs_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(concurrent_runs_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 600)

# The installer with the system's libcurl, its GnuTLS build alone, or none.
add_executable(system_libraries_tests ${ZB_TEST_DIR}/e2e/system_libraries_test.cc)
target_link_libraries(system_libraries_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
add_dependencies(system_libraries_tests Zembrant_installer)
gtest_discover_tests(system_libraries_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)

# Who may work in a folder: a lock file that cannot be used, root runs in a user's folder and
# in root's own.
add_executable(folder_access_tests ${ZB_TEST_DIR}/e2e/folder_access_test.cc)
target_link_libraries(folder_access_tests PRIVATE zb_platform zb_test_e2e zb_test_http_server GTest::gtest_main)
add_dependencies(folder_access_tests Zembrant_installer)
gtest_discover_tests(folder_access_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# Transfers as the settings shape them: redirects with the key only, and the HTTP version
# against the system's nginx.
add_executable(network_settings_tests ${ZB_TEST_DIR}/e2e/network_settings_test.cc)
target_link_libraries(network_settings_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(network_settings_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(network_settings_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(network_settings_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# The folder's policy.ini (holds, a version prefix) and --revert of a module's last update.
add_executable(folder_policy_tests ${ZB_TEST_DIR}/e2e/folder_policy_test.cc)
target_link_libraries(folder_policy_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(folder_policy_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(folder_policy_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(folder_policy_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# What runs leave for monitoring (the JSON report, the Prometheus textfile) read by Python's
# json and the Prometheus client's parser, and a desk user in a folder of root's.
add_executable(run_report_tests ${ZB_TEST_DIR}/e2e/run_report_test.cc)
target_link_libraries(run_report_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(run_report_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>"
  ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh")
add_dependencies(run_report_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(run_report_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)
