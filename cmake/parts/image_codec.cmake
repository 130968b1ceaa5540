# stb_image (Debian's libstb-dev) is header-only and lives in the host's
# /usr/include, which a cross compiler must not search as a whole: expose just
# the stb folder through a link of its own, to the per-format decoder units.
set(LUMENFEED_STB_DIR /usr/include/stb)
if(NOT EXISTS ${LUMENFEED_STB_DIR}/stb_image.h)
  message(FATAL_ERROR "stb_image.h not found in ${LUMENFEED_STB_DIR} (install libstb-dev)")
endif()
set(LUMENFEED_STB_INCLUDE ${CMAKE_BINARY_DIR}/generated/stb-include)
file(MAKE_DIRECTORY ${LUMENFEED_STB_INCLUDE})
if(NOT EXISTS ${LUMENFEED_STB_INCLUDE}/stb)
  file(CREATE_LINK ${LUMENFEED_STB_DIR} ${LUMENFEED_STB_INCLUDE}/stb SYMBOLIC)
endif()
foreach(unit stb_bmp stb_jpeg stb_png)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/${unit}.cpp PROPERTIES
    COMPILE_OPTIONS "-isystem;${LUMENFEED_STB_INCLUDE}")
endforeach()
