# The BLAKE3 test compares with digests that Debian's b3sum computes at build
# time (the test itself runs under Wine and cannot call it).
find_program(LUMENFEED_B3SUM b3sum REQUIRED)
find_program(LUMENFEED_PYTHON3 python3 REQUIRED)
set(LUMENFEED_BLAKE3_EXPECTED ${CMAKE_BINARY_DIR}/generated/blake3_expected.h)
add_custom_command(
  OUTPUT ${LUMENFEED_BLAKE3_EXPECTED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${LUMENFEED_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/blake3_expected.py ${LUMENFEED_B3SUM}
          ${LUMENFEED_BLAKE3_EXPECTED}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/blake3_expected.py
  COMMENT "Computing BLAKE3 expectations with b3sum"
  VERBATIM)
add_custom_target(blake3_expected DEPENDS ${LUMENFEED_BLAKE3_EXPECTED})
add_dependencies(unit_blake3_test blake3_expected)
