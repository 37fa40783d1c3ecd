# Precompiled headers shared by the components. Each set is compiled once per
# build, and once more with GoogleTest for the test binaries; every library
# and test binary reuses it instead of precompiling its own copy (each copy
# cost about as much as a heavy source file).
#
# `std`: the standard library and nlohmann-json. `asio`: that plus Asio's
# coroutine and channel headers, compiled with the Asio settings every
# component that drives Asio gets from tosk-rt.
set(TOSK_ASIO_DEFINITIONS BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

set(tosk_pch_std <nlohmann/json.hpp> <string> <string_view> <vector> <map> <optional> <expected>
                 <variant> <tuple> <memory> <filesystem>)
set(tosk_pch_asio ${tosk_pch_std} <boost/asio/awaitable.hpp> <boost/asio/experimental/concurrent_channel.hpp>)
set(tosk_pch_tests <gtest/gtest.h> <gmock/gmock.h>)

find_package(Boost 1.81 REQUIRED CONFIG)

function(tosk_pch_target name headers)
  add_library(${name} OBJECT "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch_anchor.cpp")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

tosk_pch_target(tosk-pch-std "${tosk_pch_std}")
tosk_pch_target(tosk-pch-asio "${tosk_pch_asio}" Boost::headers)
target_compile_definitions(tosk-pch-asio PRIVATE ${TOSK_ASIO_DEFINITIONS})
if(TOSK_BUILD_TESTS)
  tosk_pch_target(tosk-pch-std-tests "${tosk_pch_std};${tosk_pch_tests}" GTest::gtest GTest::gmock)
  tosk_pch_target(tosk-pch-asio-tests "${tosk_pch_asio};${tosk_pch_tests}" Boost::headers GTest::gtest GTest::gmock)
  target_compile_definitions(tosk-pch-asio-tests PRIVATE ${TOSK_ASIO_DEFINITIONS})
  # Built with the test binaries' own level, or they could not use them.
  target_compile_options(tosk-pch-std-tests PRIVATE ${TOSK_TEST_OPT})
  target_compile_options(tosk-pch-asio-tests PRIVATE ${TOSK_TEST_OPT})
endif()
