# Engine registration (runtime configure|remove): sources of jentor-ctk's runtime command.
set(JCR_CTK_RUNTIME_SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_config.cpp)
