# One library per area of src/, linked in the direction of the layering.
#
# An area's sources include other areas' headers as "<area>/Header.h". Each
# area gets an include root of its own in the build tree that holds a single
# entry, <area>, linking to src/<area>; an area library publishes only that
# root, so the include path of an area's code holds the roots of the areas it
# USES (and theirs, transitively) and nothing else: an include of a higher
# area's header fails to compile. tests/package/Layering.cmake proves it.
#
# Each src/<area>/CMakeLists.txt registers its files:
#   pelorin_sources(COMMON ...)  byte-interpreting code, no windows.h: built into
#                                Pelorin.dll and into the native host libraries
#   pelorin_sources(WIN32 ...)   code that calls the platform: Pelorin.dll only
#   pelorin_sources(HOST ...)    the host build's stand-ins for platform code
#
# Libraries: win32 build   pelorin_<area>       (objects of Pelorin.dll)
#            host build    pelorin_<area>       sanitized, for tests and fuzzers
#                          pelorin_<area>_opt   optimised, for benchmarks
# An area with no sources in a build is an interface library there (its
# headers and its links only).

function(pelorin_sources)
  cmake_parse_arguments(P "" "" "COMMON;WIN32;HOST" ${ARGN})
  foreach(kind COMMON WIN32 HOST)
    foreach(f IN LISTS P_${kind})
      get_filename_component(a "${f}" ABSOLUTE)
      set_property(DIRECTORY APPEND PROPERTY PELORIN_${kind}_SOURCES "${a}")
    endforeach()
  endforeach()
endfunction()

set(PELORIN_DLL_FLAGS ${PELORIN_WARNINGS} -fno-exceptions -fno-rtti -fno-omit-frame-pointer)
set(PELORIN_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(PELORIN_AREAS)

# The public header and the generated version header beside it.
configure_file(${PELORIN_ROOT}/cmake/PelorinVersion.h.in ${PROJECT_BINARY_DIR}/include/PelorinVersion.h @ONLY)
set(PELORIN_PUBLIC_INCLUDES ${PELORIN_ROOT}/include ${PROJECT_BINARY_DIR}/include)

# pelorin_area(<name> [USES <areas>...] [SYSTEM_LIBS <system DLLs' import libraries>...])
function(pelorin_area name)
  cmake_parse_arguments(P "" "" "USES;SYSTEM_LIBS" ${ARGN})
  set(dir ${PELORIN_ROOT}/src/${name})
  add_subdirectory(${dir})
  foreach(kind COMMON WIN32 HOST)
    get_property(${kind} DIRECTORY ${dir} PROPERTY PELORIN_${kind}_SOURCES)
  endforeach()

  set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  file(REMOVE ${root}/${name})  # a link left by a checkout elsewhere
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)

  if(PELORIN_HOST)
    set(variants base opt)
    set(sources ${COMMON} ${HOST})
  else()
    set(variants base)
    set(sources ${COMMON} ${WIN32})
  endif()
  foreach(variant IN LISTS variants)
    set(suffix "")
    if(variant STREQUAL "opt")
      set(suffix _opt)
    endif()
    set(target pelorin_${name}${suffix})
    list(TRANSFORM P_USES REPLACE "(.+)" "pelorin_\\1${suffix}" OUTPUT_VARIABLE uses)
    if(sources)
      add_library(${target} OBJECT ${sources})
      set(scope PUBLIC)
    else()
      add_library(${target} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(${target} ${scope} ${root})
    if(name STREQUAL "handler")
      target_include_directories(${target} ${scope} ${PELORIN_PUBLIC_INCLUDES})
    endif()
    target_link_libraries(${target} ${scope} ${uses})
    if(PELORIN_HOST)
      target_compile_definitions(${target} ${scope} PELORIN_HOST=1)
    else()
      target_compile_definitions(${target} ${scope} WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
      target_link_libraries(${target} ${scope} ${P_SYSTEM_LIBS})
    endif()
    if(NOT sources)
      continue()
    endif()
    if(suffix STREQUAL "_opt")
      target_compile_options(${target} PRIVATE ${PELORIN_WARNINGS} -O2)
    elseif(PELORIN_HOST)
      target_compile_options(${target} PRIVATE ${PELORIN_WARNINGS} ${PELORIN_SAN_FLAGS} -fsanitize=fuzzer-no-link)
    else()
      target_compile_definitions(${target} PRIVATE PELORIN_BUILDING)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELORIN_DLL_FLAGS}>)
    endif()
  endforeach()
  set(PELORIN_AREAS ${PELORIN_AREAS} ${name} PARENT_SCOPE)
endfunction()
