# Finds the serial HDF5 C library as Debian's libhdf5-dev ships it (header
# hdf5/serial/hdf5.h, library libhdf5_serial), without the C compiler
# CMake's own FindHDF5 asks for. Creates the imported target HDF5Serial::hdf5.
#
# Cache variables to point at a custom install: HDF5_SERIAL_INCLUDE_DIR, HDF5_SERIAL_LIBRARY.

find_path(HDF5_SERIAL_INCLUDE_DIR hdf5.h PATH_SUFFIXES hdf5/serial)
find_library(HDF5_SERIAL_LIBRARY NAMES hdf5_serial hdf5 PATH_SUFFIXES hdf5/serial)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF5Serial
  REQUIRED_VARS HDF5_SERIAL_LIBRARY HDF5_SERIAL_INCLUDE_DIR
  FAIL_MESSAGE "HDF5 not found: install Debian's package libhdf5-dev (apt-get install libhdf5-dev), or set HDF5_SERIAL_INCLUDE_DIR and HDF5_SERIAL_LIBRARY")

if(HDF5Serial_FOUND AND NOT TARGET HDF5Serial::hdf5)
  add_library(HDF5Serial::hdf5 UNKNOWN IMPORTED)
  set_target_properties(HDF5Serial::hdf5 PROPERTIES
    IMPORTED_LOCATION "${HDF5_SERIAL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HDF5_SERIAL_INCLUDE_DIR}")
endif()
mark_as_advanced(HDF5_SERIAL_INCLUDE_DIR HDF5_SERIAL_LIBRARY)
