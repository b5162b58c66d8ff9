# What `cmake --install` lays out: both forms of the library, the front-end support archive, the
# public headers, a pkg-config file, a CMake package, the programs and their manual pages.
include(CMakePackageConfigHelpers)

install(TARGETS kestrum kestrum_shared kestrum_fe EXPORT kestrumTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/kestrum/archive.h ${CMAKE_SOURCE_DIR}/kestrum/archive_entry.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/ostrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET pumet)
  install(TARGETS pumet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/man/pumet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/man/kestrum.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# CMake package: find_package(kestrum) gives kestrum::kestrum and its siblings.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrum)
install(EXPORT kestrumTargets NAMESPACE kestrum:: DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestrumConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/kestrumConfig.cmake
        DESTINATION ${package_dir})
install(FILES ${CMAKE_BINARY_DIR}/kestrumConfigVersion.cmake DESTINATION ${package_dir})

# pkg-config: the prefix is found from the file's own place, because `cmake --install --prefix`
# chooses it only after configuration. A static link needs what the archive itself links: the
# compression libraries and the C++ runtime.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "kestrum.pc wants CMAKE_INSTALL_LIBDIR relative to the prefix")
endif()
file(RELATIVE_PATH KESTRUM_PC_PREFIX_FROM_PCDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KESTRUM_PC_PREFIX_FROM_PCDIR "${KESTRUM_PC_PREFIX_FROM_PCDIR}")
set(private_libs)
foreach(file IN LISTS KESTRUM_DEPENDENCY_FILES)
  if(file MATCHES "^(optimized|debug|general)$")
    continue()
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "^lib" "" name ${name})
  if(dir AND NOT dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    list(APPEND private_libs -L${dir})
  endif()
  list(APPEND private_libs -l${name})
endforeach()
list(APPEND private_libs -lstdc++ -lm)
list(REMOVE_DUPLICATES private_libs)
string(JOIN " " KESTRUM_PC_LIBS_PRIVATE ${private_libs})
configure_file(${CMAKE_SOURCE_DIR}/cmake/kestrum.pc.in ${CMAKE_BINARY_DIR}/kestrum.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kestrum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
