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

  # Paths in the .pc file are relative to the file itself (${pcfiledir}), so
  # `cmake --install --prefix` holds and the file is installed like any
  # other: it is listed in install_manifest.txt and removed with the rest.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QW_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(QW_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/quendalith_worker.pc.in
                 ${PROJECT_BINARY_DIR}/quendalith_worker.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quendalith_worker.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
