# The installer killed at chosen moments (strace stops or kills it on entering a chosen
# system call), and power cuts on a loop-mounted ext4 file system (as root; skipped elsewhere).
find_program(ZB_STRACE strace REQUIRED)

add_library(zb_test_interrupted_run STATIC ${ZB_TEST_DIR}/support/interrupted_run.cc)
target_link_libraries(zb_test_interrupted_run PUBLIC zb_test_e2e zb_test_http_server)
target_compile_definitions(zb_test_interrupted_run PRIVATE
  ZB_STRACE="${ZB_STRACE}" ZB_RESTAMP="${ZB_TEST_DIR}/support/restamp.sh"
  ZB_PUBLISH="$<TARGET_FILE:zembrant-publish>")

add_executable(fs_shutdown ${ZB_TEST_DIR}/support/fs_shutdown.cc)

add_executable(crash_tests ${ZB_TEST_DIR}/e2e/crash_test.cc)
target_link_libraries(crash_tests PRIVATE zb_test_interrupted_run GTest::gtest_main)
add_dependencies(crash_tests Zembrant_installer zembrant-publish)
gtest_discover_tests(crash_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}" TIMEOUT 120)

add_executable(power_loss_tests ${ZB_TEST_DIR}/e2e/power_loss_test.cc)
target_link_libraries(power_loss_tests PRIVATE zb_test_interrupted_run GTest::gtest_main)
target_compile_definitions(power_loss_tests PRIVATE ZB_FS_SHUTDOWN="$<TARGET_FILE:fs_shutdown>")
add_dependencies(power_loss_tests Zembrant_installer zembrant-publish fs_shutdown)
# Loop devices are taken one at a time.
gtest_discover_tests(power_loss_tests PROPERTIES ENVIRONMENT "ZB_INSTALLER=${ZB_INSTALLER}"
  TIMEOUT 120 RESOURCE_LOCK loop_device)
