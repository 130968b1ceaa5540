# The transfer-image fixtures write BMP and JPEG files with stb_image_write
# (Debian's libstb-dev), reached through the stb link of
# cmake/parts/image_codec.cmake.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/transfer_image_fixtures.cpp PROPERTIES
  COMPILE_OPTIONS "-isystem;${LUMENFEED_STB_INCLUDE}")

# The reference images of the pixel tests: JPEG and PNG files next to what
# Debian's djpeg and pngtopnm make of them (tests/support/...reference.sh).
set(LUMENFEED_REFERENCE_IMAGES ${CMAKE_BINARY_DIR}/reference-images)
add_custom_command(OUTPUT ${LUMENFEED_REFERENCE_IMAGES}/cases.txt
  COMMAND ${CMAKE_SOURCE_DIR}/tests/support/transfer_image_fixtures_reference.sh ${LUMENFEED_REFERENCE_IMAGES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/transfer_image_fixtures_reference.sh
  COMMENT "Making the reference images of the pixel tests"
  VERBATIM)
add_custom_target(reference_images ALL DEPENDS ${LUMENFEED_REFERENCE_IMAGES}/cases.txt)
