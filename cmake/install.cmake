# Install rules and the Debian package (included by the top-level CMakeLists
# once every target exists).
#
#   bin/                      the programs (RPATH $ORIGIN/../LIBDIR)
#   LIBDIR/libkxkernel.so.1   the C library (SONAME libkxkernel.so.1)
#   include/kxkernel.h        the tasks' header
#   LIBDIR/pkgconfig/kxkernel.pc, LIBDIR/cmake/kxkernel/   for tasks built elsewhere
#   share/duoplot/msg/        the message catalogues (kxplatform's KXPATH)
#   share/duoplot/examples/   the demo platform
#   share/doc/duoplot/        the guides
#   lib/systemd/system/kxplatform@.service
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kxkernel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(_programs duoplot kxkernel_daemon kxplatform kxctl kxgraph ctbuild ctdump demofeeder kxmqtt kxbridge)
set(_installed)
foreach(_p ${_programs})
  if(TARGET ${_p})
    list(APPEND _installed ${_p})
  endif()
endforeach()
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${_installed} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
install(TARGETS ${_installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS kxkernel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/include/kxkernel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT runtime)

# pkg-config and CMake package files, with paths relative to where they lie
# so that a moved prefix still works.
file(RELATIVE_PATH KXKERNEL_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/kxkernel.pc.in ${CMAKE_BINARY_DIR}/install/kxkernel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/kxkernel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT runtime)
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kxkernel)
file(RELATIVE_PATH KXKERNEL_CONFIG_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${_cmake_dir} ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/kxkernelConfig.cmake.in ${CMAKE_BINARY_DIR}/install/kxkernelConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/kxkernelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/kxkernelConfig.cmake ${CMAKE_BINARY_DIR}/install/kxkernelConfigVersion.cmake
  DESTINATION ${_cmake_dir} COMPONENT runtime)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/msg/ DESTINATION ${CMAKE_INSTALL_DATADIR}/duoplot/msg COMPONENT runtime)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/duoplot/examples
  COMPONENT runtime PATTERN ".gitignore" EXCLUDE PATTERN "app" EXCLUDE PATTERN "run" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
# The unit names the programs of the prefix it is installed to (a cpack
# staging install too), so it is written at install time.
install(CODE "
  set(KXPLATFORM_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KXPLATFORM_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(${CMAKE_SOURCE_DIR}/scripts/systemd/kxplatform@.service.in
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kxplatform@.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kxplatform@.service\")
" COMPONENT runtime)

# cpack -G DEB: the package duoplot with its runtime libraries as dependencies.
set(CPACK_PACKAGE_NAME duoplot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DUOPLOT maintainers <duoplot@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "X/Y chart server task with its real-time kernel, tools and web viewer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
