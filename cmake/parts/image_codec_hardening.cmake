# stb_image (Debian's, used as it is) meets files made to break it; these
# options give its own units defined behaviour where it has none of its own.
# After image_codec.cmake (alphabetical), whose options they add to.
#
# - Signed overflow wraps: the JPEG inverse DCT adds up coefficients and
#   quantisers straight from the file without bounds.
# - Locals start zeroed: the BMP decoder looks up pixels whose index lies
#   past the file's palette in a palette table it never filled, which would
#   put leftover stack bytes into the picture.
set(LUMENFEED_STB_HARDENING -fwrapv)
set(LUMENFEED_STB_ZERO_LOCALS -ftrivial-auto-var-init=zero)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  list(APPEND LUMENFEED_STB_ZERO_LOCALS -enable-trivial-auto-var-init-zero-knowing-it-will-be-removed-from-clang)
endif()
# The native sanitizer build leaves out two checks in these units, for
# faults of stb_image that touch no memory and that no option can define:
# - nonnull-attribute: the PNG decoder copies zero bytes from a null pointer
#   for an empty first IDAT chunk.
# - shift-exponent (JPEG only): when the entropy-coded data ends inside a
#   block, the bit reader's count goes below zero and the next refill shifts
#   a byte by more than 31; x86 takes the count modulo 32, so the corrupt
#   file only decodes to other garbage (or fails).
# Without them every long fuzz run would stop there.
set(LUMENFEED_STB_JPEG_HARDENING)
if(LUMENFEED_NATIVE)
  list(APPEND LUMENFEED_STB_HARDENING -fno-sanitize=nonnull-attribute)
  list(APPEND LUMENFEED_STB_JPEG_HARDENING -fno-sanitize=shift-exponent)
endif()
foreach(unit stb_bmp stb_jpeg stb_png)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/${unit}.cpp APPEND PROPERTY COMPILE_OPTIONS ${LUMENFEED_STB_HARDENING})
endforeach()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/stb_jpeg.cpp APPEND PROPERTY COMPILE_OPTIONS ${LUMENFEED_STB_JPEG_HARDENING})
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/stb_bmp.cpp APPEND PROPERTY COMPILE_OPTIONS ${LUMENFEED_STB_ZERO_LOCALS})
