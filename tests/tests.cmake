# GoogleTest from Debian's source package, built with this tree's compiler.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(LUMENFEED_TEST_LINK_OPTIONS)
if(WIN32)
  set(LUMENFEED_TEST_LINK_OPTIONS -static -static-libgcc -static-libstdc++)
endif()

# Shared helpers of the tests (test host double, temp folders, log reading).
file(GLOB LUMENFEED_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(WIN32)
  list(FILTER LUMENFEED_TEST_SUPPORT EXCLUDE REGEX "_native\\.cpp$")
else()
  list(FILTER LUMENFEED_TEST_SUPPORT EXCLUDE REGEX "_win\\.cpp$")
endif()
# BLAKE3 too: the test host computes the log file name the DLL uses.
add_library(lumenfeed_test_support STATIC ${LUMENFEED_TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/src/blake3.cpp)
target_include_directories(lumenfeed_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/engine ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(lumenfeed_test_support PUBLIC gtest ${LUMENFEED_SYSTEM_LIBS})

set(LUMENFEED_TEST_ENV
  "LUMENFEED_OUT_DIR=${LUMENFEED_OUT_DIR}"
  "LUMENFEED_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "LUMENFEED_BINARY_DIR=${CMAKE_BINARY_DIR}")
if(LUMENFEED_NATIVE)
  list(APPEND LUMENFEED_TEST_ENV ${LUMENFEED_NATIVE_TEST_ENV})
endif()

# tests/unit/<name>_test.cpp: linked against the library's code in-process.
file(GLOB LUMENFEED_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
if(LUMENFEED_NATIVE)
  # Natively only the tests of the modules built there (cmake/native.cmake).
  list(JOIN LUMENFEED_NATIVE_UNIT_TESTS "|" native_tests)
  list(FILTER LUMENFEED_UNIT_TESTS INCLUDE REGEX "/(${native_tests})\\.cpp$")
endif()
foreach(test_source ${LUMENFEED_UNIT_TESTS})
  get_filename_component(name ${test_source} NAME_WE)
  add_executable(unit_${name} ${test_source})
  target_link_libraries(unit_${name} PRIVATE lumenfeed_core lumenfeed_test_support gtest_main)
  target_link_options(unit_${name} PRIVATE ${LUMENFEED_TEST_LINK_OPTIONS})
  add_test(NAME unit_${name} COMMAND unit_${name})
  set_tests_properties(unit_${name} PROPERTIES ENVIRONMENT "${LUMENFEED_TEST_ENV}" TIMEOUT 300)
endforeach()

# tests/dll/<name>_test.cpp: load the shipped lumenfeed.dll as a host would.
if(WIN32)
  file(GLOB LUMENFEED_DLL_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/dll/*_test.cpp)
  foreach(test_source ${LUMENFEED_DLL_TESTS})
    get_filename_component(name ${test_source} NAME_WE)
    add_executable(dll_${name} ${test_source})
    target_link_libraries(dll_${name} PRIVATE lumenfeed_test_support gtest_main)
    target_link_options(dll_${name} PRIVATE ${LUMENFEED_TEST_LINK_OPTIONS})
    add_dependencies(dll_${name} lumenfeed)
    add_test(NAME dll_${name} COMMAND dll_${name})
    set_tests_properties(dll_${name} PROPERTIES ENVIRONMENT "${LUMENFEED_TEST_ENV}" TIMEOUT 300)
  endforeach()
endif()

file(GLOB LUMENFEED_TEST_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/parts/*.cmake)
foreach(part ${LUMENFEED_TEST_PARTS})
  include(${part})
endforeach()
