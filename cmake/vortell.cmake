# Helpers that keep each area's CMakeLists.txt to a few lines.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(VORTELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(VORTELL_SHARED_DATA_DIR "${PROJECT_SOURCE_DIR}/../shared/data" CACHE PATH
    "Folder of the shared data files the build may embed")

function(vortell_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# vortell_area(<name> [RECURSE] [DEPS <targets>...])
# Builds every .cpp of the calling folder (and its subfolders with RECURSE) into the static
# library vortell_<name>, which the vortell executable links.
function(vortell_area name)
  cmake_parse_arguments(A "RECURSE" "" "DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    # An area of headers only (or one whose first source is not written yet).
    add_library(vortell_${name} INTERFACE)
    target_include_directories(vortell_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vortell_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(vortell_${name} STATIC ${srcs})
  vortell_target_defaults(vortell_${name})
  target_link_libraries(vortell_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORTELL_AREAS vortell_${name})
endfunction()

# vortell_tests(<name> [DEPS <targets>...] [LABELS <labels>...])
# Builds every *_test.cpp of the calling folder into the test program test_<name>, registered
# with CTest as the test <name> under the label <name> (plus LABELS).
function(vortell_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  add_executable(test_${name} ${srcs} ${PROJECT_SOURCE_DIR}/tests/lsan_suppressions.cpp)
  vortell_target_defaults(test_${name})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    VORTELL_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    VORTELL_SHARED_DATA="${VORTELL_SHARED_DATA_DIR}")
  # One CTest entry per program: a process per test case would pay the sanitizer start-up
  # thousands of times. `test_<name> --gtest_filter=...` runs a single case.
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${name};${T_LABELS}")
endfunction()
