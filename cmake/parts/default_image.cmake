# The built-in picture is rendered at build time by a small tool built with the
# build machine's own compiler (the library itself is cross-compiled), then
# embedded into the library's read-only data by src/default_image.cpp.
find_program(LUMENFEED_HOST_CXX NAMES c++ g++ REQUIRED)
set(LUMENFEED_DEFAULT_IMAGE_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
  CACHE FILEPATH "Bold sans-serif font the built-in picture is drawn with")
if(NOT EXISTS ${LUMENFEED_DEFAULT_IMAGE_FONT})
  message(FATAL_ERROR "Font ${LUMENFEED_DEFAULT_IMAGE_FONT} not found (Debian package fonts-dejavu-core)")
endif()
if(NOT EXISTS /usr/include/stb/stb_truetype.h)
  message(FATAL_ERROR "stb/stb_truetype.h not found (Debian package libstb-dev)")
endif()

set(LUMENFEED_DEFAULT_IMAGE_TOOL_SOURCE ${CMAKE_SOURCE_DIR}/tools/make_default_image.cpp)
set(LUMENFEED_DEFAULT_IMAGE_TOOL ${CMAKE_BINARY_DIR}/host-tools/make_default_image)
set(LUMENFEED_DEFAULT_IMAGE_BMP ${CMAKE_BINARY_DIR}/generated/default_image.bmp)

add_custom_command(
  OUTPUT ${LUMENFEED_DEFAULT_IMAGE_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${LUMENFEED_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -o ${LUMENFEED_DEFAULT_IMAGE_TOOL}
          ${LUMENFEED_DEFAULT_IMAGE_TOOL_SOURCE}
  DEPENDS ${LUMENFEED_DEFAULT_IMAGE_TOOL_SOURCE}
  COMMENT "Building make_default_image for the build machine"
  VERBATIM)

add_custom_command(
  OUTPUT ${LUMENFEED_DEFAULT_IMAGE_BMP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${LUMENFEED_DEFAULT_IMAGE_TOOL} ${LUMENFEED_DEFAULT_IMAGE_FONT} ${LUMENFEED_DEFAULT_IMAGE_BMP}
  DEPENDS ${LUMENFEED_DEFAULT_IMAGE_TOOL} ${LUMENFEED_DEFAULT_IMAGE_FONT}
  COMMENT "Rendering the built-in picture"
  VERBATIM)

# .incbin is invisible to the compiler's dependency scan, so the object names
# the picture itself; listing it as a source attaches the rule to the target.
target_sources(lumenfeed_obj PRIVATE ${LUMENFEED_DEFAULT_IMAGE_BMP})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/default_image.cpp PROPERTIES
  COMPILE_DEFINITIONS "LUMENFEED_DEFAULT_IMAGE_PATH=\"${LUMENFEED_DEFAULT_IMAGE_BMP}\""
  OBJECT_DEPENDS ${LUMENFEED_DEFAULT_IMAGE_BMP})
