# Pelorin.dll (win32 build): the objects of every area, its export definitions
# and its version resource; pelorin_core holds the same objects as a static
# library for the test programs, which call internal functions directly.
list(TRANSFORM PELORIN_AREAS PREPEND pelorin_ OUTPUT_VARIABLE PELORIN_AREA_LIBRARIES)

configure_file(${PELORIN_ROOT}/src/handler/Pelorin.rc.in ${PROJECT_BINARY_DIR}/Pelorin.rc @ONLY)
add_library(Pelorin SHARED ${PELORIN_ROOT}/src/handler/Pelorin.def ${PROJECT_BINARY_DIR}/Pelorin.rc)
add_library(Pelorin::Pelorin ALIAS Pelorin)
set_target_properties(Pelorin PROPERTIES PREFIX "" OUTPUT_NAME Pelorin)
target_include_directories(Pelorin INTERFACE "$<BUILD_INTERFACE:${PELORIN_PUBLIC_INCLUDES}>")
target_link_libraries(Pelorin PRIVATE ${PELORIN_AREA_LIBRARIES})
target_link_options(Pelorin PRIVATE -static -static-libgcc -static-libstdc++)

if(PELORIN_BUILD_TESTS)
  add_library(pelorin_core STATIC)
  target_link_libraries(pelorin_core PUBLIC ${PELORIN_AREA_LIBRARIES})
  # Not the DLL's: test programs read version resources through the system.
  target_link_libraries(pelorin_core INTERFACE version)
endif()

# With -static, MinGW's ld looks for libPelorin.a and then Pelorin.lib (the
# MSVC one), never libPelorin.dll.a: the MinGW import library is copied to
# libPelorin.a, so that -static -lPelorin finds it first.
set(PELORIN_MINGW_STATIC_NAME $<TARGET_LINKER_FILE_DIR:Pelorin>/libPelorin.a)
add_custom_command(TARGET Pelorin POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:Pelorin> ${PELORIN_MINGW_STATIC_NAME}
  VERBATIM)

# Import library for MSVC users, from the same export definitions. LLVM's
# dlltool writes short import members, which lld-link and link.exe accept with
# their default /SAFESEH; GNU dlltool's members are refused there.
if(PROJECT_IS_TOP_LEVEL)
  find_program(PELORIN_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
else()
  find_program(PELORIN_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
endif()
if(PELORIN_LLVM_DLLTOOL)
  set(PELORIN_MSVC_IMPORT_LIBRARY $<TARGET_LINKER_FILE_DIR:Pelorin>/Pelorin.lib)
  add_custom_command(TARGET Pelorin POST_BUILD
    COMMAND ${PELORIN_LLVM_DLLTOOL} -m i386 -d ${PELORIN_ROOT}/src/handler/Pelorin.def
            -D Pelorin.dll -l ${PELORIN_MSVC_IMPORT_LIBRARY}
    VERBATIM)
else()
  message(WARNING "llvm-dlltool not found: no MSVC import library (Pelorin.lib)")
endif()
