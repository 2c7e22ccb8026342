# What `cmake --install` puts under the prefix: the header (with the generated
# version header), Pelorin.dll, both import libraries (the MinGW one also as
# libPelorin.a, see Library.cmake), the CMake package, a pkg-config file and
# pelorin-send.exe. Internal libraries and test doubles are not installed.
# Components: Pelorin_Runtime (the DLL alone, what an application ships),
# Pelorin_Tools (pelorin-send.exe, shipped beside it when reports are sent)
# and Pelorin_Development (the rest).
include(CMakePackageConfigHelpers)

set(PELORIN_CMAKE_DIR lib/cmake/Pelorin)
install(TARGETS Pelorin
        RUNTIME DESTINATION bin COMPONENT Pelorin_Runtime
        ARCHIVE DESTINATION lib COMPONENT Pelorin_Development)
install(FILES ${PELORIN_MINGW_STATIC_NAME} DESTINATION lib COMPONENT Pelorin_Development)
if(PELORIN_MSVC_IMPORT_LIBRARY)
  install(FILES ${PELORIN_MSVC_IMPORT_LIBRARY} DESTINATION lib COMPONENT Pelorin_Development)
endif()
install(FILES ${PELORIN_ROOT}/include/Pelorin.h ${PROJECT_BINARY_DIR}/include/PelorinVersion.h
        DESTINATION include COMPONENT Pelorin_Development)

set(PELORIN_BIN_DIR bin)
set(PELORIN_LIB_DIR lib)
set(PELORIN_INCLUDE_DIR include)
configure_package_config_file(${PELORIN_ROOT}/cmake/PelorinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/PelorinConfig.cmake
  INSTALL_DESTINATION ${PELORIN_CMAKE_DIR}
  PATH_VARS PELORIN_BIN_DIR PELORIN_LIB_DIR PELORIN_INCLUDE_DIR)
# 1.x accepts a request for any 1.y with y <= x; the version file also turns
# away a consumer whose pointers are not 32 bits wide.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/PelorinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/PelorinConfig.cmake
              ${PROJECT_BINARY_DIR}/package/PelorinConfigVersion.cmake
        DESTINATION ${PELORIN_CMAKE_DIR} COMPONENT Pelorin_Development)

configure_file(${PELORIN_ROOT}/cmake/pelorin.pc.in ${PROJECT_BINARY_DIR}/package/pelorin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/pelorin.pc DESTINATION lib/pkgconfig COMPONENT Pelorin_Development)
