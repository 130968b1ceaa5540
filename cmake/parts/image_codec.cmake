# The transfer-image codecs.
#
# JPEG and PNG: libjpeg-turbo (with its SIMD code) and libpng from Debian's
# source packages, which scripts/install-deps.sh fetches into the dependency
# cache (.deps, or LUMENFEED_DEPS_DIR). They are built here, at configure
# time, as static libraries for this tree's target with this tree's C
# compiler (the native tree: with its sanitizers and fuzzing coverage), once
# per kind: scripts/deps/build-codecs.sh keeps each build in the cache under
# a key of sources, compiler and flags, and later configurations reuse it.
# zlib comes from Debian's libz-mingw-w64-dev for Windows and lib32z1-dev
# (or zlib1g-dev for a 64-bit native tree) natively.
set(LUMENFEED_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "Dependency cache: codec sources and builds")
if(NOT EXISTS ${LUMENFEED_DEPS_DIR}/src/packages.txt)
  message(FATAL_ERROR "No codec sources in ${LUMENFEED_DEPS_DIR} (run scripts/install-deps.sh)")
endif()

if(WIN32)
  set(codec_toolchain ${CMAKE_TOOLCHAIN_FILE})
  find_library(LUMENFEED_ZLIB NAMES libz.a REQUIRED)
  find_path(LUMENFEED_ZLIB_INCLUDE zlib.h REQUIRED)
  set(codec_flags -O2)
else()
  set(codec_toolchain -)
  if(LUMENFEED_NATIVE_32)
    set(LUMENFEED_ZLIB /usr/lib32/libz.a CACHE FILEPATH "32-bit static zlib")
    set(codec_flags -m32)
  else()
    find_library(LUMENFEED_ZLIB NAMES libz.a REQUIRED)
    set(codec_flags)
  endif()
  find_path(LUMENFEED_ZLIB_INCLUDE zlib.h REQUIRED)
  if(LUMENFEED_NATIVE)
    # The same instrumentation as every other object of the native tree.
    list(APPEND codec_flags -O1 -g ${LUMENFEED_SANITIZE} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  else()
    list(APPEND codec_flags -O2)
  endif()
endif()
if(NOT EXISTS ${LUMENFEED_ZLIB})
  message(FATAL_ERROR "zlib not found at ${LUMENFEED_ZLIB} (run scripts/install-deps.sh)")
endif()

message(STATUS "Codec libraries: building or reusing (${codec_flags})")
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/deps/build-codecs.sh ${LUMENFEED_DEPS_DIR} ${codec_toolchain}
    ${CMAKE_C_COMPILER} ${LUMENFEED_ZLIB} ${LUMENFEED_ZLIB_INCLUDE} ${codec_flags}
  OUTPUT_VARIABLE codec_prefix ERROR_VARIABLE codec_errors RESULT_VARIABLE codec_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT codec_result EQUAL 0)
  message(FATAL_ERROR "Building the codec libraries failed:\n${codec_errors}")
endif()
file(READ ${codec_prefix}/versions.txt codec_versions)
string(REPLACE "\n" "; " codec_versions "${codec_versions}")
message(STATUS "Codec libraries: ${codec_versions}in ${codec_prefix}")
set(LUMENFEED_CODEC_PREFIX ${codec_prefix})

target_include_directories(lumenfeed_obj SYSTEM PRIVATE ${codec_prefix}/include)
# libjpeg.a lacks its own memory module: src/image_codec_jpeg.cpp is it.
list(APPEND LUMENFEED_SYSTEM_LIBS ${codec_prefix}/lib/libpng.a ${LUMENFEED_ZLIB} ${codec_prefix}/lib/libjpeg.a)

# BMP: stb_image (Debian's libstb-dev), header-only in the host's
# /usr/include, which a cross compiler must not search as a whole: expose
# just the stb folder through a link of its own, to the BMP decoder unit.
set(LUMENFEED_STB_DIR /usr/include/stb)
if(NOT EXISTS ${LUMENFEED_STB_DIR}/stb_image.h)
  message(FATAL_ERROR "stb_image.h not found in ${LUMENFEED_STB_DIR} (install libstb-dev)")
endif()
set(LUMENFEED_STB_INCLUDE ${CMAKE_BINARY_DIR}/generated/stb-include)
file(MAKE_DIRECTORY ${LUMENFEED_STB_INCLUDE})
if(NOT EXISTS ${LUMENFEED_STB_INCLUDE}/stb)
  file(CREATE_LINK ${LUMENFEED_STB_DIR} ${LUMENFEED_STB_INCLUDE}/stb SYMBOLIC)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/stb_bmp.cpp PROPERTIES
  COMPILE_OPTIONS "-isystem;${LUMENFEED_STB_INCLUDE}")
