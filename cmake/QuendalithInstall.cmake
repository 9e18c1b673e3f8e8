# Installation of the shared library: the library with its SONAME, the C
# headers, a CMake package and a pkg-config file. The static modules stay in
# the build tree; the shared library already holds all of them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(qw_install)
  set_target_properties(quendalith_worker PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(quendalith_worker INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS quendalith_worker EXPORT QuendalithWorkerTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quendalith
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QuendalithWorker)
  install(EXPORT QuendalithWorkerTargets NAMESPACE quendalith::
    DESTINATION ${package_dir})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/install/QuendalithWorkerConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuendalithWorkerConfig.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/QuendalithWorkerConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/QuendalithWorkerConfig.cmake
                ${PROJECT_BINARY_DIR}/QuendalithWorkerConfigVersion.cmake
          DESTINATION ${package_dir})

  # The prefix is read at install time, so `cmake --install --prefix` holds.
  install(CODE "
    set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/install/quendalith_worker.pc.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/quendalith_worker.pc\" @ONLY)
  ")
endfunction()
