# The update engine: number, version, INI and manifest rules; minisign signatures, judged by
# the real minisign command; downloads and file copies against a real loopback HTTP server.
find_package(Threads REQUIRED)

find_package(OpenSSL REQUIRED)

# The loopback HTTP(S) server, also used by other areas' tests and by the benchmarks, the
# test CA for its certificates, and the real proxies (tinyproxy, microsocks) on loopback.
# Only this test library uses OpenSSL.
add_library(zb_test_http_server STATIC
  ${ZB_TEST_DIR}/support/run_program.cc
  ${ZB_TEST_DIR}/support/test_http_server.cc
  ${ZB_TEST_DIR}/support/test_nginx.cc
  ${ZB_TEST_DIR}/support/test_pki.cc
  ${ZB_TEST_DIR}/support/test_proxies.cc)
target_link_libraries(zb_test_http_server PUBLIC Threads::Threads PRIVATE OpenSSL::SSL)

# Prints its own version text; the restamp test gives copies of it other FileVersions.
add_executable(zb_print_version ${ZB_TEST_DIR}/support/print_version.cc
                                $<TARGET_OBJECTS:zb_version_stamp>)
target_link_libraries(zb_print_version PRIVATE zb_update)

add_executable(update_unit_tests
  ${ZB_TEST_DIR}/unit/ca_bundle_test.cc
  ${ZB_TEST_DIR}/unit/float_test.cc
  ${ZB_TEST_DIR}/unit/ini_test.cc
  ${ZB_TEST_DIR}/unit/manifest_test.cc
  ${ZB_TEST_DIR}/unit/manifest_trust_test.cc
  ${ZB_TEST_DIR}/unit/proxy_test.cc
  ${ZB_TEST_DIR}/unit/release_sections_test.cc
  ${ZB_TEST_DIR}/unit/signature_test.cc
  ${ZB_TEST_DIR}/unit/version_test.cc
  $<TARGET_OBJECTS:zb_version_stamp>)
target_link_libraries(update_unit_tests PRIVATE zb_update zb_publish GTest::gtest_main)
target_compile_definitions(update_unit_tests PRIVATE
  ZB_FILE_VERSION="${ZEMBRANT_FILE_VERSION}"
  ZB_PRINT_VERSION="$<TARGET_FILE:zb_print_version>"
  ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh")
add_dependencies(update_unit_tests zb_print_version)
gtest_discover_tests(update_unit_tests)

add_executable(download_tests ${ZB_TEST_DIR}/integration/download_test.cc)
target_link_libraries(download_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_tests)

# DownloadFile and HttpGet over HTTPS with the test CA's certificates.
add_executable(download_https_tests ${ZB_TEST_DIR}/integration/download_https_test.cc)
target_link_libraries(download_https_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_https_tests)

# Redirects followed, refused and judged by the signed digest, across loopback servers.
add_executable(download_redirect_tests ${ZB_TEST_DIR}/integration/download_redirect_test.cc)
target_link_libraries(download_redirect_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_redirect_tests)

# The HTTPS side of the loopback server and the test CA, judged by the real curl.
add_executable(https_server_tests ${ZB_TEST_DIR}/integration/https_server_test.cc)
target_link_libraries(https_server_tests PRIVATE zb_test_http_server GTest::gtest_main)
gtest_discover_tests(https_server_tests)


# Downloads over HTTPS from the system's real Apache httpd (Debian's apache2, mod_ssl) on
# loopback; skipped where it is not installed.
add_executable(download_apache_tests ${ZB_TEST_DIR}/integration/download_apache_test.cc)
target_link_libraries(download_apache_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_apache_tests)

# Downloads from the system's nginx over https with HTTP/2 on, on loopback; skipped where it
# is not installed.
add_executable(download_nginx_tests ${ZB_TEST_DIR}/integration/download_nginx_test.cc)
target_link_libraries(download_nginx_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_nginx_tests)

# Downloads asked of several loopback servers in turn (mirrors), and the rate cap that a
# run's transfers share.
add_executable(download_mirrors_tests ${ZB_TEST_DIR}/integration/download_mirrors_test.cc)
target_link_libraries(download_mirrors_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
gtest_discover_tests(download_mirrors_tests)
