# Helpers shared by every folder's CMakeLists.

function(vocalet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VOCALET_NATIVE)
    target_compile_options(${target} PRIVATE -march=native)
  endif()
endfunction()

# vocalet_library(<folder> [DEPS targets...])
# One static library per folder under src/, built from every .cpp in it and in
# its linux/ and fake/ sub-folders. Target name: vocalet_<folder>.
function(vocalet_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/fake/*.cpp)
  if(NOT _sources)
    set(_sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(vocalet_${folder} STATIC ${_sources})
  target_include_directories(vocalet_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vocalet_${folder} PUBLIC ${ARG_DEPS})
  vocalet_warnings(vocalet_${folder})
endfunction()

# vocalet_test(<folder> [LIBS targets...])
# One GoogleTest executable per library, built from tests/<folder>/*.cpp.
# WITHOUT names a GoogleTest filter of tests left out of the plain run (those that only
# run registered again with something of their own, such as a preload).
function(vocalet_test folder)
  cmake_parse_arguments(ARG "" "WITHOUT" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${folder}_tests ${_sources})
  target_link_libraries(${folder}_tests PRIVATE vocalet_test_support vocalet_test_main ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${folder}_tests PRIVATE
    VOCALET_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VOCALET_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VOCALET_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  vocalet_warnings(${folder}_tests)
  # The test files themselves compile at -O1 in Release, the libraries they test at the
  # build type's -O3: the test files are most of what the tree compiles, and a fifth
  # quicker so.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${folder}_tests PRIVATE -O1)
  endif()
  # Models the tests load keep their laid-out weights in a cache folder of each test's
  # own (tests/test_main.cpp), not the user's. Each test is labelled with its program
  # (ctest -L app_tests).
  set(_filter "")
  if(ARG_WITHOUT)
    set(_filter TEST_FILTER "-${ARG_WITHOUT}")
  endif()
  gtest_discover_tests(${folder}_tests ${_filter} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 LABELS ${folder}_tests)
endfunction()
