# jcr_base: the result type, the line loggers and the error exit; every room links it.
add_library(jcr_base STATIC src/logging.cpp)
target_include_directories(jcr_base PUBLIC ${CMAKE_SOURCE_DIR}/src)
