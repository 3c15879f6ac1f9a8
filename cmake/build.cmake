# Language level, warnings and sanitizers for every target.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
# Plain C++20, not the GNU dialect: the GNU dialect predefines the macro `linux`,
# which is also the name of the OCI config's Linux section.
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# compile_commands.json in the build directory, for clang-tidy and editors.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

add_compile_options(-Wall -Wextra -Werror)
# g++ 12 reports -Wrestrict falsely inside libstdc++'s string operations when optimising (GCC bugs
# 105329 and 105651, fixed in g++ 13): plain concatenations such as "V" + std::to_string(i) trip it
# at -O3. That one warning is off for g++ 12 only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(JCR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(JCR_TSAN)
  if(JCR_SANITIZE)
    message(FATAL_ERROR "JCR_TSAN and JCR_SANITIZE exclude each other: use two build directories")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The programs are built straight into the build directory: tools run build/jentor-container-runtime.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
include(GNUInstallDirs)
if(JCR_TESTS)
  enable_testing()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "The tests need GoogleTest: install libgtest-dev and libgmock-dev (bash "
                        "scripts/setup.sh installs every build dependency), or build without the "
                        "tests: -DJCR_TESTS=OFF -DJCR_BENCH=OFF (docs/install.md)")
  endif()
  include(GoogleTest)
endif()

# Every build checks the layout: no folder includes from one above it (check-layout.sh).
add_custom_target(layout_check ALL
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check-layout.sh ${CMAKE_SOURCE_DIR}
  COMMENT "Checking that no folder includes from a higher one" VERBATIM)
