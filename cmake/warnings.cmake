# Project code builds warning-free; third-party headers are included as system headers.
function(vorn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK "${T_LOCK}")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "VORN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" ${lock})
endfunction()
