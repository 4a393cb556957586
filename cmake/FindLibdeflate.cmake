# Finds libdeflate as Debian's libdeflate-dev ships it (header libdeflate.h,
# library libdeflate, a pkg-config file but no CMake config). Creates the
# imported target Libdeflate::libdeflate.
#
# Cache variables to point at a custom install: LIBDEFLATE_INCLUDE_DIR, LIBDEFLATE_LIBRARY.

find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_library(LIBDEFLATE_LIBRARY NAMES deflate)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libdeflate
  REQUIRED_VARS LIBDEFLATE_LIBRARY LIBDEFLATE_INCLUDE_DIR
  FAIL_MESSAGE "libdeflate not found: install Debian's package libdeflate-dev (apt-get install libdeflate-dev), or set LIBDEFLATE_INCLUDE_DIR and LIBDEFLATE_LIBRARY")

if(Libdeflate_FOUND AND NOT TARGET Libdeflate::libdeflate)
  add_library(Libdeflate::libdeflate UNKNOWN IMPORTED)
  set_target_properties(Libdeflate::libdeflate PROPERTIES
    IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}")
endif()
mark_as_advanced(LIBDEFLATE_INCLUDE_DIR LIBDEFLATE_LIBRARY)
