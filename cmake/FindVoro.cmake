# Finds Voro++ 0.4.6 as Debian's voro++-dev ships it: headers in
# include/voro++ and libvoro++, with no CMake config and no pkg-config file.
# Creates the imported target Voro::voro.
#
# Cache variables to point at a custom install: VORO_INCLUDE_DIR, VORO_LIBRARY.

find_path(VORO_INCLUDE_DIR voro++.hh PATH_SUFFIXES voro++)
find_library(VORO_LIBRARY NAMES voro++)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Voro
  REQUIRED_VARS VORO_LIBRARY VORO_INCLUDE_DIR
  FAIL_MESSAGE "Voro++ not found: install Debian's package voro++-dev (apt-get install voro++-dev), or set VORO_INCLUDE_DIR and VORO_LIBRARY")

if(Voro_FOUND AND NOT TARGET Voro::voro)
  add_library(Voro::voro UNKNOWN IMPORTED)
  set_target_properties(Voro::voro PROPERTIES
    IMPORTED_LOCATION "${VORO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${VORO_INCLUDE_DIR}")
endif()
mark_as_advanced(VORO_INCLUDE_DIR VORO_LIBRARY)
