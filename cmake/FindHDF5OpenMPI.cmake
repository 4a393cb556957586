# Finds the HDF5 C library built over OpenMPI as Debian's libhdf5-openmpi-dev
# ships it (header hdf5/openmpi/hdf5.h, library libhdf5_openmpi), for the
# processes of a distributed run to write one file together (MPI-IO). Its
# headers include mpi.h: find_package(MPI COMPONENTS CXX) first. Creates
# the imported target HDF5OpenMPI::hdf5 (linking MPI::MPI_CXX).
#
# Cache variables to point at a custom install: HDF5_OPENMPI_INCLUDE_DIR, HDF5_OPENMPI_LIBRARY.

find_path(HDF5_OPENMPI_INCLUDE_DIR hdf5.h PATH_SUFFIXES hdf5/openmpi)
find_library(HDF5_OPENMPI_LIBRARY NAMES hdf5_openmpi PATH_SUFFIXES hdf5/openmpi)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(HDF5OpenMPI
  REQUIRED_VARS HDF5_OPENMPI_LIBRARY HDF5_OPENMPI_INCLUDE_DIR
  FAIL_MESSAGE "HDF5 for OpenMPI not found: install Debian's package libhdf5-openmpi-dev (apt-get install libhdf5-openmpi-dev), or set HDF5_OPENMPI_INCLUDE_DIR and HDF5_OPENMPI_LIBRARY")

if(HDF5OpenMPI_FOUND AND NOT TARGET HDF5OpenMPI::hdf5)
  add_library(HDF5OpenMPI::hdf5 UNKNOWN IMPORTED)
  set_target_properties(HDF5OpenMPI::hdf5 PROPERTIES
    IMPORTED_LOCATION "${HDF5_OPENMPI_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HDF5_OPENMPI_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES MPI::MPI_CXX)
endif()
mark_as_advanced(HDF5_OPENMPI_INCLUDE_DIR HDF5_OPENMPI_LIBRARY)
