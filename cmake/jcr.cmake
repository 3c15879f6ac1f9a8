# The project's helpers: one way to add a test, one way to link like the shim.

# jcr_link_like_shim(TARGET): the C++ runtime linked in statically and libm's two rounding-mode
# functions taken from the static libm, so that the target loads nothing but the C library
# (libstdc++'s floating-point from_chars/to_chars call fegetround/fesetround, which glibc keeps in
# libm). Sanitizer builds keep the shared runtimes.
find_library(JCR_LIBM_STATIC NAMES libm.a)
function(jcr_link_like_shim target)
  if(JCR_SANITIZE OR JCR_TSAN)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(JCR_LIBM_STATIC)
    target_link_options(${target} PRIVATE -Wl,-u,fegetround -Wl,-u,fesetround)
    target_link_libraries(${target} PRIVATE ${JCR_LIBM_STATIC})
  endif()
endfunction()

# jcr_add_test(NAME SOURCES... LIBS ... [DEPENDS targets...] [TIMEOUT seconds]): one gtest
# executable per concern, registered with CTest; TIMEOUT bounds each of its cases. Every test runs
# with the simulated management library on the loader path and finds the sources' test data.
function(jcr_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    JCR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" JCR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim" SKIP_RETURN_CODE 77
               ${timeout})
endfunction()

# jcr_add_script_test(NAME LABEL label... TIMEOUT seconds COMMAND ...): a test that runs a program or
# script; exit status 77 means skipped (no root, no unshare, no engine), with the reason printed.
function(jcr_add_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;ENVIRONMENT;LABEL" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set(props SKIP_RETURN_CODE 77)
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
  if(T_LABEL)
    # One property of several values: passed whole, not spread into the list above.
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}")
  endif()
endfunction()
