# jcr_create: the bundle rewrite and device injection, linked into the shim.
add_library(jcr_create STATIC src/bundle.cpp src/inject.cpp src/sys.cpp)
target_link_libraries(jcr_create PUBLIC jcr_spine jcr_oci jcr_selection jcr_base)
target_link_libraries(jentor-container-runtime PRIVATE jcr_create)

jcr_add_test(inject_test SOURCES tests/inject_test.cpp LIBS jcr_create)
jcr_add_test(bundle_test SOURCES tests/bundle_test.cpp LIBS jcr_create)

# The create path through the binary on a simulated host; skipped (77) without root or unshare.
if(JCR_TESTS AND TARGET jtml_sim)
  add_test(NAME cli_create
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cli/create.sh $<TARGET_FILE:jentor-container-runtime>
                   $<TARGET_FILE:fake_runc> $<TARGET_FILE_DIR:jtml_sim>)
  set_tests_properties(cli_create PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS cli)
endif()
