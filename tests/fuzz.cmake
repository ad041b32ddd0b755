# Fuzz targets, one per parser: tests/fuzz/<name>_fuzzer.cc defines LLVMFuzzerTestOneInput.
# In every build each target is linked with a driver that replays files (fuzz_<name>_replay),
# so that its seeds (tests/fuzz/corpus/<name>) and its reproducers of past findings
# (tests/fuzz/regressions/<name>) run as plain tests. With ZB_FUZZ (clang) each is also
# linked with libFuzzer as fuzz_<name>; scripts/fuzz builds the target "fuzzers" and runs them.
set(ZB_FUZZ_DIR ${ZB_TEST_DIR}/fuzz)
add_library(zb_fuzz_replay OBJECT ${ZB_FUZZ_DIR}/replay_main.cc)
if(ZB_FUZZ)
  add_custom_target(fuzzers)
endif()

# zb_add_fuzz_target(<name> <libraries>...)
function(zb_add_fuzz_target name)
  set(source ${ZB_FUZZ_DIR}/${name}_fuzzer.cc)
  set(replay fuzz_${name}_replay)
  add_executable(${replay} ${source} $<TARGET_OBJECTS:zb_fuzz_replay>)
  target_link_libraries(${replay} PRIVATE ${ARGN})
  add_test(NAME fuzz.${name}.seeds COMMAND ${replay} ${ZB_FUZZ_DIR}/corpus/${name})
  # Only folders that hold reproducers (an empty one keeps just its .gitkeep).
  file(GLOB reproducers CONFIGURE_DEPENDS ${ZB_FUZZ_DIR}/regressions/${name}/*)
  list(FILTER reproducers EXCLUDE REGEX "/\\.[^/]*$")
  if(reproducers)
    add_test(NAME fuzz.${name}.regressions COMMAND ${replay} ${ZB_FUZZ_DIR}/regressions/${name})
  endif()

  if(ZB_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
  endif()
endfunction()

zb_add_fuzz_target(ini_file zb_platform)
zb_add_fuzz_target(number zb_platform)
zb_add_fuzz_target(options zb_platform)
zb_add_fuzz_target(catalogue_mo zb_platform)
zb_add_fuzz_target(catalogue_po zb_platform)
zb_add_fuzz_target(version_string zb_update)
zb_add_fuzz_target(version_stamp zb_platform)
zb_add_fuzz_target(module_list zb_update)
zb_add_fuzz_target(release_sections zb_update)
zb_add_fuzz_target(signature zb_update)
zb_add_fuzz_target(sql_script zb_install_core)
