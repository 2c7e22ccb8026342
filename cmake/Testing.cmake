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

  # pelorin_pdb_program(target SOURCE file.c [OUTDIR dir] [DEFINES ...]): an
  # MSVC-style crash program with a PDB, bin/[dir/]<file>.exe and .pdb, built by
  # clang and lld-link with import libraries made from .def files and no C
  # runtime (tests/testkit/nocrt).
  find_program(PELORIN_PDB_CLANG NAMES clang-14 clang REQUIRED)
  find_program(PELORIN_PDB_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
  find_program(PELORIN_PDB_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
  function(pelorin_pdb_program target)
    cmake_parse_arguments(P "" "SOURCE;OUTDIR" "DEFINES" ${ARGN})
    get_filename_component(name ${P_SOURCE} NAME_WE)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${target})
    set(out ${CMAKE_BINARY_DIR}/bin)
    if(P_OUTDIR)
      set(out ${out}/${P_OUTDIR})
    endif()
    list(TRANSFORM P_DEFINES PREPEND -D)
    set(nocrt ${PELORIN_ROOT}/tests/testkit/nocrt)
    add_custom_command(OUTPUT ${out}/${name}.exe ${out}/${name}.pdb
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${out}
      COMMAND ${PELORIN_PDB_DLLTOOL} -m i386 -k -d ${nocrt}/kernel32.def -l ${work}/kernel32.lib
      COMMAND ${PELORIN_PDB_DLLTOOL} -m i386 -d ${PELORIN_ROOT}/src/handler/Pelorin.def -l ${work}/Pelorin.lib
      COMMAND ${PELORIN_PDB_CLANG} --target=i686-pc-windows-msvc -g -gcodeview -O0 -Wall -Wextra -Werror ${P_DEFINES}
              -I${PELORIN_ROOT}/include -I${PROJECT_BINARY_DIR}/include -I${PELORIN_ROOT}/tests
              -c ${CMAKE_CURRENT_SOURCE_DIR}/${P_SOURCE} -o ${work}/${name}.obj
      COMMAND ${PELORIN_PDB_LLD_LINK} /nologo /debug /nodefaultlib /entry:Start /subsystem:console
              /out:${out}/${name}.exe /pdb:${out}/${name}.pdb
              ${work}/${name}.obj ${work}/kernel32.lib ${work}/Pelorin.lib
      DEPENDS ${P_SOURCE} ${nocrt}/kernel32.def ${nocrt}/Kernel32.h ${PELORIN_ROOT}/src/handler/Pelorin.def ${PELORIN_ROOT}/include/Pelorin.h
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${out}/${name}.exe)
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
