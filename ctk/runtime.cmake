# Engine registration (runtime configure|remove): sources of jentor-ctk's runtime command.
set(JCR_CTK_RUNTIME_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/runtime_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_config_diff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_config_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engines/docker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engines/containerd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engines/podman.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engines/crio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engines/toml_edit.cpp)

# The runtime command without jentor-ctk's entry, for its unit tests.
add_library(jcr_ctk_runtime STATIC ${JCR_CTK_RUNTIME_SOURCES})
target_include_directories(jcr_ctk_runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(jcr_ctk_runtime PUBLIC jcr_base)
jcr_add_test(runtime_config_test SOURCES ${CMAKE_SOURCE_DIR}/tests/runtime_config_test.cpp
             LIBS jcr_ctk_runtime)
