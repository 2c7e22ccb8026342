# fuzz_without_cmp_hooks(<target> <area>...): builds the areas' sources again
# for one fuzz target, without libFuzzer's comparison hooks (trace-cmp), and
# links those objects into the target ahead of the sanitized library, whose
# copies of them are then never pulled in. Edge coverage, ASan and UBSan stay.
# Targets of the same areas share one build of them.
#
# For readers whose comparisons are bounds and byte values that the seeds and
# mutation already reach, the hooks cost about half of each execution and
# bought no edges in side-by-side runs (numbers in docs/fuzzing.md).
function(fuzz_without_cmp_hooks target)
  list(JOIN ARGN _ areas)
  set(objects fuzz_${areas}_without_cmp_hooks)
  if(TARGET ${objects})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
    return()
  endif()
  set(sources "")
  foreach(area IN LISTS ARGN)
    get_target_property(area_sources pelorin_${area} SOURCES)
    get_target_property(area_dir pelorin_${area} SOURCE_DIR)
    list(TRANSFORM area_sources PREPEND ${area_dir}/ REGEX "^[^/]")
    list(APPEND sources ${area_sources})
  endforeach()
  add_library(${objects} OBJECT ${sources})
  target_compile_options(${objects} PRIVATE ${PELORIN_WARNINGS} ${PELORIN_SAN_FLAGS}
    -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp)
  foreach(area IN LISTS ARGN)
    target_include_directories(${objects} PRIVATE
      $<TARGET_PROPERTY:pelorin_${area},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${objects} PRIVATE
      $<TARGET_PROPERTY:pelorin_${area},COMPILE_DEFINITIONS>)
  endforeach()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
endfunction()
