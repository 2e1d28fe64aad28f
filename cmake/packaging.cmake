# What C and C++ users of an installed tree (or of the wheel's copy) find the standard ways:
#   pkg-config:  trove_kvc.pc, vx_hoard.pc in <libdir>/pkgconfig
#   CMake:       find_package(trove_kvc CONFIG) -> trove_kvc::trove_kvc, trove_kvc::cask_sdk,
#                trove_kvc::nds_file; find_package(vx_hoard CONFIG) -> vx_hoard::vx_hoard, whose
#                users compile with _GLIBCXX_USE_CXX11_ABI=0 like the library's class interface.
# Every path is relative to the file's own location, so a tree moved elsewhere (or unpacked from
# the wheel) still works. libtrove_kvc opens the engine and the direct-storage library beside itself
# at run time (its run-time path is $ORIGIN): users link only libtrove_kvc.
include(CMakePackageConfigHelpers)

set(TROVE_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(TROVE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

# ${prefix}-based form of an install directory for a .pc file (an absolute one stays as it is).
function(trove_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${TROVE_PKGCONFIG_INSTALL_DIR}")
  set(TROVE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_to_prefix "/prefix/${TROVE_PKGCONFIG_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(TROVE_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
trove_pc_dir(TROVE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
trove_pc_dir(TROVE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
trove_pc_dir(TROVE_PC_HOARD_LIBDIR "${HOARD_INSTALL_LIBDIR}")

foreach(pc trove_kvc vx_hoard)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${TROVE_PKGCONFIG_INSTALL_DIR})
endforeach()

foreach(package trove_kvc vx_hoard)
  set(dir ${TROVE_CMAKE_INSTALL_DIR}/${package})
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${dir})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/${package}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/${package}Config.cmake
                ${CMAKE_BINARY_DIR}/cmake/${package}ConfigVersion.cmake DESTINATION ${dir})
endforeach()
