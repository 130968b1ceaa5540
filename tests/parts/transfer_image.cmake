# The transfer-image fixtures write BMP and JPEG files with stb_image_write
# (Debian's libstb-dev), reached through the stb link of
# cmake/parts/image_codec.cmake.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/transfer_image_fixtures.cpp PROPERTIES
  COMPILE_OPTIONS "-isystem;${LUMENFEED_STB_INCLUDE}")
