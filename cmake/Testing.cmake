# GoogleTest and the helpers that declare test programs.
#
# win32: GoogleTest from Debian's source package, cross-built; every test program
#        runs under 32-bit Wine through scripts/wine-run.sh with a private prefix
#        in the build tree. A CTest fixture prepares the prefix (crash debugger off)
#        and keeps a wineserver running for the run, and stops it at the end.
# host:  the system's GoogleTest, native.

# The bound of one unit test program, in seconds (each runs in under a second).
set(PELORIN_UNIT_TIMEOUT 30)

if(NOT PELORIN_HOST)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  set(PELORIN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_ROOT}/scripts/wine-run.sh ${PELORIN_WINEPREFIX})

  add_test(NAME wine_prefix_start COMMAND ${PELORIN_ROOT}/scripts/wine-prefix.sh start ${PELORIN_WINEPREFIX})
  set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_prefix_stop COMMAND ${PELORIN_ROOT}/scripts/wine-prefix.sh stop ${PELORIN_WINEPREFIX})
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine)

  # pelorin_test(name SOURCES ... [LIBS ...] [DEPENDS targets...] [TIMEOUT seconds])
  # A GoogleTest program linked with pelorin_core, run under Wine from bin/.
  # A unit program takes well under a second; its bound (PELORIN_UNIT_TIMEOUT)
  # makes a hang fail in seconds, not minutes. Programs that run crash
  # programs pass a TIMEOUT of their own, a few times what they were measured at.
  function(pelorin_test name)
    cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
    if(NOT P_TIMEOUT)
      set(P_TIMEOUT ${PELORIN_UNIT_TIMEOUT})
    endif()
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE pelorin_core gtest gtest_main ${P_LIBS})
    target_compile_options(${name} PRIVATE ${PELORIN_WARNINGS} -gdwarf-4)
    target_link_options(${name} PRIVATE -static)
    target_include_directories(${name} PRIVATE ${PELORIN_ROOT}/tests)
    add_dependencies(${name} Pelorin ${P_DEPENDS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${P_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endfunction()

  # pelorin_program(name SOURCES ... [LIBS ...]): a helper program a test runs
  # (a crash program, a fixture DLL), built with frame pointers and DWARF 4.
  function(pelorin_program name)
    cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    target_include_directories(${name} PRIVATE ${PELORIN_ROOT}/include ${PELORIN_ROOT}/tests)
    target_compile_options(${name} PRIVATE ${PELORIN_WARNINGS} -gdwarf-4 -fno-omit-frame-pointer -O0)
    target_link_options(${name} PRIVATE -static)
  endfunction()
else()
  find_package(GTest REQUIRED)
  # pelorin_host_test(name SOURCES ... [LIBS ...] [TIMEOUT seconds]): native,
  # sanitized; bounded like pelorin_test.
  function(pelorin_host_test name)
    cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT P_TIMEOUT)
      set(P_TIMEOUT ${PELORIN_UNIT_TIMEOUT})
    endif()
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE pelorin_host_san GTest::gtest GTest::gtest_main ${P_LIBS})
    target_compile_options(${name} PRIVATE ${PELORIN_WARNINGS} -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=address,undefined)
    target_include_directories(${name} PRIVATE ${PELORIN_ROOT}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT})
  endfunction()
endif()
