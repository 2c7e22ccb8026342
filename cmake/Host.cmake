# Native build of the byte-interpreting code (no windows.h): every area's
# sanitized library in pelorin_host_san (host tests and fuzz targets), its
# optimised one in pelorin_host (benchmarks).
list(TRANSFORM PELORIN_AREAS PREPEND pelorin_ OUTPUT_VARIABLE PELORIN_AREA_LIBRARIES)
list(TRANSFORM PELORIN_AREA_LIBRARIES APPEND _opt OUTPUT_VARIABLE PELORIN_AREA_OPT_LIBRARIES)

add_library(pelorin_host_san STATIC)
target_link_libraries(pelorin_host_san PUBLIC ${PELORIN_AREA_LIBRARIES})
target_link_options(pelorin_host_san PUBLIC -fsanitize=address,undefined)

add_library(pelorin_host STATIC)
target_link_libraries(pelorin_host PUBLIC ${PELORIN_AREA_OPT_LIBRARIES})

# A fuzz target: built with libFuzzer, run by CTest for a short fixed time over
# its seed corpus (fuzz/<area>/corpus).
function(pelorin_fuzz_target name)
  cmake_parse_arguments(P "" "CORPUS;SECONDS" "SOURCES" ${ARGN})
  if(NOT P_SECONDS)
    set(P_SECONDS 20)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE ${PELORIN_WARNINGS} ${PELORIN_SAN_FLAGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE pelorin_host_san)
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${P_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' '${P_CORPUS}'" $<TARGET_FILE:${name}>)
endfunction()
