# The project version is the one place the version is written. The library's version functions
# and the programs' --version read it from a generated private header; the public header spells
# it out for C callers, so it is checked here rather than trusted.
math(EXPR KESTRUM_VERSION_NUMBER
     "${PROJECT_VERSION_MAJOR} * 1000000 + ${PROJECT_VERSION_MINOR} * 1000 + ${PROJECT_VERSION_PATCH}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrum_version.h.in
               ${CMAKE_BINARY_DIR}/generated/kestrum_version.h @ONLY)
add_library(kestrum_version INTERFACE)
target_include_directories(kestrum_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

set(public_header ${CMAKE_SOURCE_DIR}/kestrum/archive.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${public_header})
file(STRINGS ${public_header} version_lines REGEX "^#define ARCHIVE_(VERSION|API)_")
foreach(want IN ITEMS
    "ARCHIVE_VERSION_NUMBER ${KESTRUM_VERSION_NUMBER}"
    "ARCHIVE_VERSION_STRING \"kestrum ${PROJECT_VERSION}\""
    "ARCHIVE_API_VERSION ${PROJECT_VERSION_MAJOR}"
    "ARCHIVE_API_FEATURE ${PROJECT_VERSION_MINOR}")
  if(NOT "#define ${want}" IN_LIST version_lines)
    message(FATAL_ERROR "kestrum/archive.h must say '#define ${want}' to match the project "
                        "version ${PROJECT_VERSION}; it has: ${version_lines}")
  endif()
endforeach()
