# A test program's own code is checked for memory faults; undefined behaviour is looked for in the code under
# test, which keeps both checks. Both on every test body would cost the sanitized build a quarter more.
function(morvel_test_program_checks target)
  if(MORVEL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# One test program per *_test.cpp file, so suites build and run side by side.
# morvel_add_tests(<prefix> <dir> LIBS <libs...> LABEL <label>)
function(morvel_add_tests prefix dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(name "${source}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    morvel_test_program_checks(${target})
    # Shared test helpers (test_support.h) for every test program.
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/core/tests")
    target_compile_definitions(${target} PRIVATE
      MORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MORVEL_PYTHON="/usr/bin/python3")
    # A *_integration_test.cpp runs real programs (the local publisher double) on loopback.
    set(label "${ARG_LABEL}")
    # A *_netns_test.cpp makes network namespaces of its own (root only; skipped elsewhere with the reason).
    if(name MATCHES "_netns_test$")
      set(label "netns")
    endif()
    if(name MATCHES "_integration_test$")
      set(label "integration")
      target_compile_definitions(${target} PRIVATE
        MORVEL_PUBLISHER_SIM="$<TARGET_FILE:morvel-publisher-sim>")
      add_dependencies(${target} morvel-publisher-sim)
    endif()
    # Programs listed in MORVEL_SERIAL_TEST_PROGRAMS (when a caller sets it) run with no other test beside them.
    set(serial FALSE)
    if(target IN_LIST MORVEL_SERIAL_TEST_PROGRAMS)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${label}" RUN_SERIAL ${serial}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
