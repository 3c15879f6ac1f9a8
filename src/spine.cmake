# jcr_spine: command-line scan, settings and debug log, hand-off to runc.
add_library(jcr_spine STATIC src/args.cpp src/settings.cpp src/runc.cpp)
target_link_libraries(jcr_spine PUBLIC jcr_base)

# The shim. It must load nothing but the C library at start, so the C++ runtime is linked in.
add_executable(jentor-container-runtime src/main.cpp)
target_link_libraries(jentor-container-runtime PRIVATE jcr_spine)
if(NOT JCR_SANITIZE)
  target_link_options(jentor-container-runtime PRIVATE -static-libstdc++ -static-libgcc)
  # At a fixed address: a position-independent shim has thousands of relocations to apply at
  # every start, each page of them a copy-on-write fault (about 20 of its 110 start-up faults).
  target_link_options(jentor-container-runtime PRIVATE -no-pie)
  # libstdc++'s floating-point from_chars/to_chars call fegetround/fesetround, which glibc keeps
  # in libm: take those two from the static libm so that libm.so is not loaded at start.
  find_library(JCR_LIBM_STATIC NAMES libm.a)
  if(JCR_LIBM_STATIC)
    target_link_options(jentor-container-runtime PRIVATE -Wl,-u,fegetround -Wl,-u,fesetround)
    target_link_libraries(jentor-container-runtime PRIVATE ${JCR_LIBM_STATIC})
  endif()
endif()

jcr_add_test(args_test SOURCES tests/args_test.cpp LIBS jcr_spine)
jcr_add_test(settings_test SOURCES tests/settings_test.cpp LIBS jcr_spine)
jcr_add_test(runc_test SOURCES tests/runc_test.cpp LIBS jcr_spine)

# The binary as an engine runs it: private mount namespace, settings through an /etc overlay,
# a recording runc first on PATH. Skipped (77) without root or unshare.
if(JCR_TESTS)
  add_executable(fake_runc tests/cli/fake_runc.c)
  add_executable(exec_env tests/cli/exec_env.c)
  set_target_properties(fake_runc exec_env PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  foreach(t spine)
    add_test(NAME cli_${t}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cli/${t}.sh $<TARGET_FILE:jentor-container-runtime>
                     $<TARGET_FILE:fake_runc> $<TARGET_FILE:exec_env>)
    set_tests_properties(cli_${t} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS cli)
  endforeach()
endif()
