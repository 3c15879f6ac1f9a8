# jcr_base: the result type, the line loggers, the error exit and text quoting; every room links it.
add_library(jcr_base STATIC src/logging.cpp src/quote.cpp)
target_include_directories(jcr_base PUBLIC ${CMAKE_SOURCE_DIR}/src)
jcr_add_test(logging_test SOURCES tests/logging_test.cpp LIBS jcr_base)
jcr_add_test(quote_test SOURCES tests/quote_test.cpp LIBS jcr_base)
