# name -> components; see bench/CMakeLists.txt
function(tosk_bench name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
endfunction()
tosk_bench(bench_codec tosk-protocol)
