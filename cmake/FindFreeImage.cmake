# Finds the FreeImage library and defines the imported target FreeImage::FreeImage.
#
# A CMake config package named freeimage (as vcpkg installs it) is preferred;
# otherwise the header and library are searched for directly, as Debian's
# libfreeimage-dev installs them.

find_package(freeimage CONFIG QUIET)
if(freeimage_FOUND AND TARGET freeimage::FreeImage)
  if(NOT TARGET FreeImage::FreeImage)
    add_library(FreeImage::FreeImage INTERFACE IMPORTED)
    set_target_properties(FreeImage::FreeImage PROPERTIES INTERFACE_LINK_LIBRARIES freeimage::FreeImage)
  endif()
  set(FreeImage_FOUND TRUE)
  return()
endif()

find_path(FreeImage_INCLUDE_DIR NAMES FreeImage.h)
find_library(FreeImage_LIBRARY NAMES freeimage FreeImage)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FreeImage REQUIRED_VARS FreeImage_LIBRARY FreeImage_INCLUDE_DIR)

if(FreeImage_FOUND AND NOT TARGET FreeImage::FreeImage)
  add_library(FreeImage::FreeImage UNKNOWN IMPORTED)
  set_target_properties(FreeImage::FreeImage PROPERTIES
    IMPORTED_LOCATION "${FreeImage_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${FreeImage_INCLUDE_DIR}")
endif()
mark_as_advanced(FreeImage_INCLUDE_DIR FreeImage_LIBRARY)
