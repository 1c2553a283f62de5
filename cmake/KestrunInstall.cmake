# Install rules: the header, the shared library with its versioned soname,
# a CMake package (find_package(kestrun) -> kestrun::kestrun) and kestrun.pc.
# Every version number here comes from project(kestrun VERSION ...).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRUN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrun)

install(TARGETS kestrun EXPORT kestrunTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrun.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT kestrunTargets NAMESPACE kestrun::
  DESTINATION ${KESTRUN_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrunConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrunConfig.cmake
  INSTALL_DESTINATION ${KESTRUN_CMAKE_DIR})
# Until 1.0 a minor release may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KESTRUN_COMPATIBILITY SameMinorVersion)
else()
  set(KESTRUN_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrunConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${KESTRUN_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/kestrunConfig.cmake
              ${PROJECT_BINARY_DIR}/kestrunConfigVersion.cmake
  DESTINATION ${KESTRUN_CMAKE_DIR} COMPONENT development)

# kestrun.pc finds its prefix from its own place, so the installed tree can
# be moved (and `cmake --install --prefix` works).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KESTRUN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KESTRUN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH KESTRUN_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" KESTRUN_PC_UP "${KESTRUN_PC_UP}")
  set(KESTRUN_PC_PREFIX "\${pcfiledir}/${KESTRUN_PC_UP}")
  set(KESTRUN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KESTRUN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KESTRUN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrun.pc.in
  ${PROJECT_BINARY_DIR}/kestrun.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrun.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
