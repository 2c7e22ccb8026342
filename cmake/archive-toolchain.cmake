# A cross toolchain for 32-bit Windows with Debian's mingw-w64 (posix threads),
# set up as cross builds usually are: programs from the build machine;
# libraries, headers and packages only from under the find roots. The folder
# named by Pelorin_ROOT (-DPelorin_ROOT=... or the environment) becomes one
# of the roots, so that find_package(Pelorin) finds this archive wherever it
# is unpacked:
#
#   cmake -S app -B build --toolchain <archive>/cmake/mingw-i686.cmake -DPelorin_ROOT=<archive>
#
# In a toolchain file of your own, the same three lines after CMAKE_FIND_ROOT_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(NOT Pelorin_ROOT AND DEFINED ENV{Pelorin_ROOT})
  set(Pelorin_ROOT "$ENV{Pelorin_ROOT}")
endif()
if(Pelorin_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${Pelorin_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
