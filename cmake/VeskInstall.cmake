# Install rules: the core library, its public headers, a CMake package (find_package(vesk)
# gives vesk::vesk) and a pkg-config file. Included by the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vesk"
    CACHE STRING "Where the CMake package files of vesk are installed, below the prefix")

install(TARGETS vesk_core EXPORT vesk-targets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/vesk"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h")
install(EXPORT vesk-targets NAMESPACE vesk:: DESTINATION "${VESK_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/vesk-config.cmake.in"
  "${PROJECT_BINARY_DIR}/vesk-config.cmake"
  INSTALL_DESTINATION "${VESK_INSTALL_CMAKEDIR}")
# 0.x: a new minor version may change the API.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vesk-config-version.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/vesk-config.cmake" "${PROJECT_BINARY_DIR}/vesk-config-version.cmake"
  DESTINATION "${VESK_INSTALL_CMAKEDIR}")

# pkg-config: the library is static, so ICU is a plain requirement of every link. The prefix is
# found from the file's own place, so that `cmake --install --prefix` anywhere gives a right file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "vesk installs below its prefix: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative")
endif()
file(RELATIVE_PATH VESK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VESK_PC_TO_PREFIX "${VESK_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/vesk.pc.in" "${PROJECT_BINARY_DIR}/vesk.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/vesk.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
