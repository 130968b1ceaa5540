# The native build (clang on the build machine): only the code that reads
# outside data, under AddressSanitizer and UndefinedBehaviorSanitizer, with
# its unit tests and the libFuzzer targets of fuzz/. Configured by
# scripts/test.d/native.sh:
#
#   cmake -S . -B build/native -G Ninja -DCMAKE_C_COMPILER=clang \
#     -DCMAKE_CXX_COMPILER=clang++ -DLUMENFEED_NATIVE=ON
if(WIN32)
  message(FATAL_ERROR "LUMENFEED_NATIVE is for a native (non-Windows) configuration")
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "LUMENFEED_NATIVE needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# 32-bit like the host process the library runs in: the same record layouts
# (4-byte handles in TWAIN's 2-byte packed records), the same size_t, so that
# a size computation that overflows there overflows here too. Needs Debian's
# gcc-multilib and lib32stdc++-12-dev.
option(LUMENFEED_NATIVE_32 "Build the native tree for 32-bit x86" ON)
if(LUMENFEED_NATIVE_32)
  add_compile_options(-m32)
  add_link_options(-m32)
  # File offsets stay 64-bit, as they are on Windows.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  # SSE2 floating point, as the shipped library computes: x87 intermediates
  # would move TWAIN's float-to-Fix32 rounding.
  add_compile_options(-msse2 -mfpmath=sse)
endif()

# Every object, the tests' and gtest's too, is instrumented: a fault found in
# a test's own use of the library must stop the test as well. A sanitizer
# report always ends the process (no recovery), so a fault cannot scroll by
# unnoticed in a passing run. The coverage instrumentation is what libFuzzer
# steers by; outside a fuzz target it costs little.
set(LUMENFEED_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all CACHE STRING
  "Sanitizer options of the native build")
add_compile_options(${LUMENFEED_SANITIZE} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -g)
add_link_options(${LUMENFEED_SANITIZE})

# The sources compiled natively: the modules that interpret outside data
# (configuration text, transfer images, capability containers the host
# passes, log lines), the engine entry with SimpleDs (whose triplets a host
# sends; the runtime services it calls are the fuzz target's own stand-ins)
# and the portable pieces they stand on. Everything else needs Windows and is
# left to the cross build.
set(LUMENFEED_NATIVE_SOURCES
  src/blake3.cpp
  src/config.cpp
  src/config_toml.cpp
  src/error.cpp
  src/host_log.cpp
  src/image_codec.cpp
  src/image_codec_jpeg.cpp
  src/image_codec_png.cpp
  src/image_file.cpp
  src/image_file_native.cpp
  src/log.cpp
  src/log_platform_native.cpp
  src/stb_bmp.cpp
  src/sys_native.cpp
  engine/entry.cpp
  engine/memory.cpp
  engine/memory_native.cpp
  engine/platform_native.cpp
  engine/simple_ds.cpp
  engine/simple_ds_caps.cpp
  engine/simple_ds_enable.cpp
  engine/simple_ds_image.cpp
  engine/twpp/capability.cpp
  engine/twpp/exception.cpp
  engine/twpp/source.cpp
  engine/twpp/types.cpp)
list(TRANSFORM LUMENFEED_NATIVE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)

# Unit tests (tests/unit/<name>_test.cpp) of those modules.
set(LUMENFEED_NATIVE_UNIT_TESTS
  blake3_test
  config_test
  error_test
  hostile_input_test
  image_codec_test
  log_test
  twpp_containers_test
  twpp_dispatch_test)

# The known folders come from these variables natively (src/sys_native.cpp);
# the tests get folders inside the build tree so that nothing is written to
# the real home folder.
set(LUMENFEED_NATIVE_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${LUMENFEED_NATIVE_TEST_HOME}/local ${LUMENFEED_NATIVE_TEST_HOME}/shared)
set(LUMENFEED_NATIVE_TEST_ENV
  "LOCALAPPDATA=${LUMENFEED_NATIVE_TEST_HOME}/local"
  "PROGRAMDATA=${LUMENFEED_NATIVE_TEST_HOME}/shared"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

