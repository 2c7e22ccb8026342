# Native build of the byte-interpreting code (no windows.h). Two libraries of the
# same sources: one with AddressSanitizer and UndefinedBehaviorSanitizer for the
# host tests and fuzz targets, one optimised without them for the benchmarks.
set(PELORIN_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

add_library(pelorin_host_san STATIC ${PELORIN_COMMON_SOURCES} ${PELORIN_HOST_SOURCES})
target_include_directories(pelorin_host_san PUBLIC ${PELORIN_ROOT}/src)
target_compile_definitions(pelorin_host_san PUBLIC PELORIN_HOST=1)
target_compile_options(pelorin_host_san PRIVATE ${PELORIN_WARNINGS} ${PELORIN_SAN_FLAGS} -fsanitize=fuzzer-no-link)
target_link_options(pelorin_host_san PUBLIC -fsanitize=address,undefined)

add_library(pelorin_host STATIC ${PELORIN_COMMON_SOURCES} ${PELORIN_HOST_SOURCES})
target_include_directories(pelorin_host PUBLIC ${PELORIN_ROOT}/src)
target_compile_definitions(pelorin_host PUBLIC PELORIN_HOST=1)
target_compile_options(pelorin_host PRIVATE ${PELORIN_WARNINGS} -O2)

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
