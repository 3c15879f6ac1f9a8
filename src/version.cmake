# The version header, generated from project(VERSION ...). Every target defined after this
# include finds it as "version.hpp".
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${CMAKE_BINARY_DIR}/generated/version.hpp @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
