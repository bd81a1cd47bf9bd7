# Project code builds warning-free; third-party headers are included as system headers.
function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Libraries and test programs compile their files in batches of eight (VORN_UNITY): nearly every
# file instantiates the same Asio coroutine, Beast, JSON and GoogleTest templates, and doing that
# once per batch rather than once per file takes well over half off a build. So names of an
# anonymous namespace must differ between the files of one folder; a file that includes the X11
# headers (whose macros clash with our names) compiles alone (SKIP_UNITY_BUILD_INCLUSION). The
# warning about anonymous-namespace types in a batch's coroutine frames says nothing about the
# code: a file alone, where the compiler does not warn, holds the same types.
option(VORN_UNITY "Compile each library and test program in batches of files" ON)
function(vorn_unity target)
  if(VORN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# A room's static library: every .cpp in the folder, headers reached as "<room>/file.hpp".
function(vorn_room name)
  cmake_parse_arguments(R "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(vorn_${name} STATIC ${srcs})
  target_include_directories(vorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vorn_${name} PUBLIC ${R_DEPS})
  vorn_warnings(vorn_${name})
  vorn_unity(vorn_${name})
endfunction()

# A room's test binary: every .cpp in the test folder, cases discovered by CTest.
function(vorn_room_tests name)
  # LOCK: resources (such as a fixed port) that the room's tests take one at a time.
  cmake_parse_arguments(T "" "" "DEPS;LABELS;LOCK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${T_DEPS} vorn_test_support GTest::gmock GTest::gtest_main)
  vorn_warnings(${name}_tests)
  vorn_unity(${name}_tests)
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK "${T_LOCK}")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "VORN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" ${lock})
endfunction()
