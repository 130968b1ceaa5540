# stb_image's BMP decoder (Debian's, used as it is) meets files made to break
# it; these options give its unit defined behaviour where it has none of its
# own. After image_codec.cmake (alphabetical), whose options they add to.
#
# - Signed overflow wraps: it computes with header fields in int.
# - Locals start zeroed: the decoder looks up pixels whose index lies past
#   the file's palette in a palette table it never filled, which would put
#   leftover stack bytes into the picture.
set(LUMENFEED_STB_HARDENING -fwrapv -ftrivial-auto-var-init=zero)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  list(APPEND LUMENFEED_STB_HARDENING -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang)
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/stb_bmp.cpp APPEND PROPERTY COMPILE_OPTIONS ${LUMENFEED_STB_HARDENING})
