# tosk_component(<folder> DEPS <targets...> [PCH std|asio] [UNITY <batch size>]
#                [TEST_UNITY <batch size>])
#
# PCH names a shared set of precompiled headers (ToskPch.cmake); the test
# binary reuses the same set with GoogleTest added.
#
# UNITY compiles the library's sources in batches of that many files: where
# most of a file's cost is parsing the headers it shares with its neighbours, a
# batch pays it once. TEST_UNITY does the same for the test binary. With
# TOSK_UNITY_WHOLE every target is one batch, so no two files of a target may
# define the same internal name: helpers two files share go in a shared
# header, not in a copy in each file.
#
# One library per component folder: sources under src/ (recursively), public
# headers under include/, and one GoogleTest binary built from tests/*_test.cpp.
# Sources are globbed so that adding a file never means touching this list.
function(tosk_component name)
  cmake_parse_arguments(ARG "" "UNITY;TEST_UNITY;PCH" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM tosk-pch-${ARG_PCH})
  endif()
  if(TOSK_UNITY_WHOLE)
    # Batch size 0: every source of the target in one unit.
    set(ARG_UNITY 0)
    set(ARG_TEST_UNITY 0)
  endif()
  if(DEFINED ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_UNITY})
  endif()

  if(TOSK_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src"
                                                       "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}-tests PRIVATE
        TOSK_TESTDATA_DIR="${TOSK_TESTDATA_DIR}"
        TOSK_BINARY_DIR="${CMAKE_BINARY_DIR}")
      target_compile_options(${name}-tests PRIVATE ${TOSK_TEST_OPT})
      if(ARG_PCH)
        target_precompile_headers(${name}-tests REUSE_FROM tosk-pch-${ARG_PCH}-tests)
      endif()
      if(DEFINED ARG_TEST_UNITY)
        set_target_properties(${name}-tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_TEST_UNITY})
      endif()
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "TOSK_NO_SPAWN=1")
    endif()
  endif()
endfunction()
