# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -P Layering.cmake
# The include paths of the areas match the layering (every probe compiles), an
# include against it fails in the compiler, naming the header, and no source
# steps around the include paths with a relative "../" include.
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.c)
foreach(f IN LISTS sources)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\./")
  if(lines)
    message(SEND_ERROR "${f} includes through a relative path: ${lines}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_probes
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "an area's include path does not match the layering:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_wrong_way
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "image code including stack/CallStack.h compiled:\n${out}")
endif()
if(NOT out MATCHES "stack/CallStack.h: No such file|'stack/CallStack.h' file not found")
  message(FATAL_ERROR "the wrong-way include failed for another reason:\n${out}")
endif()
