# jcr_cdi: the core's library-using calls in child processes (one library session per process),
# and the CDI spec of this host built from the create's own injection. jentor-ctk and the device
# plugin link it.
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
add_library(jcr_cdi STATIC src/session.cpp src/cdi.cpp)
target_link_libraries(jcr_cdi PUBLIC jcr_create nlohmann_json::nlohmann_json yaml-cpp)

# The CDI spec's text and file; on the fake host (root and unshare, else skipped) every CDI device
# against what a real create adds.
jcr_add_test(cdi_test SOURCES tests/cdi_test.cpp LIBS jcr_cdi)
if(TARGET cdi_test)
  add_dependencies(cdi_test jtml_sim)
  add_test(NAME cdi_test_fake_host
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cdi_fake_host.sh $<TARGET_FILE:cdi_test>)
  set_tests_properties(cdi_test_fake_host PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS cli
                       ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim")
endif()
