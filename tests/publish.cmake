# zembrant-publish, the real command: its reports, exit statuses and files, with the real
# minisign as the judge of its signatures.
add_executable(publish_tests ${ZB_TEST_DIR}/e2e/publish_test.cc)
target_link_libraries(publish_tests PRIVATE zb_test_http_server PkgConfig::SODIUM
  GTest::gtest_main)
target_compile_definitions(publish_tests PRIVATE
  ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>"
  ZB_INSTALLER="${ZB_INSTALLER}"
  ZB_PRINT_VERSION="$<TARGET_FILE:zb_print_version>"
  ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh")
add_dependencies(publish_tests zembrant-publish Zembrant_installer zb_print_version)
gtest_discover_tests(publish_tests PROPERTIES TIMEOUT 120)

# A release end to end: a folder built, stamped and signed with the command, served over http
# and https, and the real installer with the vendor's key updating itself and its modules, or
# refusing every kind of attack on the folder; the download cap; the refusal shown in a
# window under a private X server (its text read with xclip).
add_executable(release_tests ${ZB_TEST_DIR}/e2e/release_test.cc)
target_link_libraries(release_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(release_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(release_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(release_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# Both programs read each manifest of a table alike: the real zembrant-publish checks and
# signs it, the installer's run installs from it over loopback.
add_executable(folder_rules_tests ${ZB_TEST_DIR}/e2e/folder_rules_test.cc)
target_link_libraries(folder_rules_tests PRIVATE zb_update zb_test_http_server GTest::gtest_main)
target_compile_definitions(folder_rules_tests PRIVATE
  ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>"
  ZB_INSTALLER="${ZB_INSTALLER}"
  ZB_FILE_VERSION="${ZEMBRANT_FILE_VERSION}")
add_dependencies(folder_rules_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(folder_rules_tests PROPERTIES TIMEOUT 120)

# The installer verifies but holds no signing code: no secret-key reader, no scrypt, no
# Ed25519 signing (zembrant-publish, which has them, shows that the search finds them).
add_test(NAME installer_holds_no_signing_code
  COMMAND sh ${ZB_TEST_DIR}/e2e/signing_code_test.sh $<TARGET_FILE:Zembrant_installer>
          $<TARGET_FILE:zembrant-publish>)

# Delta updates: a release signed with --previous by the real zembrant-publish, taken by the
# real installer over loopback from the release before it, patched or whole.
add_executable(delta_update_tests ${ZB_TEST_DIR}/e2e/delta_update_test.cc)
target_link_libraries(delta_update_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(delta_update_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(delta_update_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(delta_update_tests TEST_PREFIX "release." PROPERTIES
  ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 300)

# The records of an application folder's modules: what a run that could not install everything
# records, damaged modules installed again with the key, unchanged ones not read, --verify.
add_executable(folder_records_tests ${ZB_TEST_DIR}/e2e/folder_records_test.cc)
target_link_libraries(folder_records_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(folder_records_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(folder_records_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(folder_records_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  TIMEOUT 180)

# A module held by a running program: staged with the key and installed by the next run
# without fetching it again; deleted without the key.
add_executable(staged_module_tests ${ZB_TEST_DIR}/e2e/staged_module_test.cc)
target_link_libraries(staged_module_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(staged_module_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(staged_module_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(staged_module_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  TIMEOUT 180)

# Rollouts, content names and the beta channel: folders signed by the real zembrant-publish,
# what check reports of them, and today's installer (which knows no rollout) installing from
# them over loopback.
add_executable(rollout_tests ${ZB_TEST_DIR}/e2e/rollout_test.cc)
target_link_libraries(rollout_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(rollout_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(rollout_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(rollout_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)

# Manifests that expire and announce the next key: signed, checked at a moved clock
# (libfaketime) and refreshed by the real zembrant-publish, verified by minisign, and taken or
# refused by the real installer at a moved clock over loopback.
add_executable(manifest_trust_tests ${ZB_TEST_DIR}/e2e/manifest_trust_test.cc)
target_link_libraries(manifest_trust_tests PRIVATE zb_test_e2e zb_test_http_server
  PkgConfig::SODIUM GTest::gtest_main)
target_compile_definitions(manifest_trust_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(manifest_trust_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(manifest_trust_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  TIMEOUT 180)

# The real installer with several download servers (mirrors), each serving a signed release:
# a dead one, one that fails a file, one that lags; and the rate cap of a whole run.
add_executable(mirrors_tests ${ZB_TEST_DIR}/e2e/mirrors_test.cc)
target_link_libraries(mirrors_tests PRIVATE zb_test_e2e zb_test_http_server GTest::gtest_main)
target_compile_definitions(mirrors_tests PRIVATE ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")
add_dependencies(mirrors_tests zembrant-publish Zembrant_installer)
gtest_discover_tests(mirrors_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 180)
