# The decoding benchmark of scripts/bench.sh, over the shipped code (not
# built by default).
if(WIN32)
  add_executable(image_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/image_bench.cpp)
  target_link_libraries(image_bench PRIVATE lumenfeed_core psapi)
  target_link_options(image_bench PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(image_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
