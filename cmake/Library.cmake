# Pelorin.dll (win32 build). The sources are compiled once, as an object library,
# and go both into the DLL and into pelorin_core, the static library the test
# programs link so that they can call internal functions directly.
set(PELORIN_DLL_FLAGS ${PELORIN_WARNINGS} -fno-exceptions -fno-rtti -fno-omit-frame-pointer)

add_library(pelorin_objects OBJECT ${PELORIN_COMMON_SOURCES} ${PELORIN_WIN32_SOURCES})
target_include_directories(pelorin_objects PUBLIC ${PELORIN_ROOT}/include ${PELORIN_ROOT}/src)
target_compile_options(pelorin_objects PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PELORIN_DLL_FLAGS}>)
target_compile_definitions(pelorin_objects PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 PELORIN_BUILDING)

add_library(pelorin_core STATIC $<TARGET_OBJECTS:pelorin_objects>)
target_include_directories(pelorin_core PUBLIC ${PELORIN_ROOT}/include ${PELORIN_ROOT}/src)
target_compile_definitions(pelorin_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(pelorin_core PUBLIC user32 oleaut32 version)

add_library(Pelorin SHARED
  $<TARGET_OBJECTS:pelorin_objects>
  ${PELORIN_ROOT}/src/handler/Pelorin.def
  ${PELORIN_ROOT}/src/handler/Pelorin.rc)
set_target_properties(Pelorin PROPERTIES PREFIX "" OUTPUT_NAME Pelorin)
target_link_libraries(Pelorin PRIVATE user32 oleaut32 version)
target_link_options(Pelorin PRIVATE -static -static-libgcc -static-libstdc++)

# Import library for MSVC users, made from the same export definitions.
add_custom_command(TARGET Pelorin POST_BUILD
  COMMAND i686-w64-mingw32-dlltool -d ${PELORIN_ROOT}/src/handler/Pelorin.def
          -D Pelorin.dll -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/Pelorin.lib
  VERBATIM)
