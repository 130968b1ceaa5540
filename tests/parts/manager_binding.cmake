# A TWAINDSM.dll of our own in a folder of its own, and a test binary run with
# Wine's built-in TWAIN_32.dll switched off, so that the test decides which
# manager the source can find.
if(WIN32)
  add_library(fake_twaindsm SHARED ${CMAKE_SOURCE_DIR}/tests/programs/fake_twaindsm.cpp
    ${CMAKE_SOURCE_DIR}/tests/programs/fake_twaindsm.def)
  target_include_directories(fake_twaindsm PRIVATE ${CMAKE_SOURCE_DIR}/engine)
  set_target_properties(fake_twaindsm PROPERTIES PREFIX "" OUTPUT_NAME TWAINDSM
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-dsm)
  target_link_options(fake_twaindsm PRIVATE -static -static-libgcc -Wl,--kill-at)

  # Both names in one folder: the stand-in once more as "TWAINDSM.dll" and as
  # "TWAIN_32.dll", for the test of which one the source binds.
  foreach(name TWAINDSM TWAIN_32)
    add_library(fake_both_${name} SHARED ${CMAKE_SOURCE_DIR}/tests/programs/fake_twaindsm.cpp
      ${CMAKE_SOURCE_DIR}/tests/programs/fake_twaindsm.def)
    target_include_directories(fake_both_${name} PRIVATE ${CMAKE_SOURCE_DIR}/engine)
    set_target_properties(fake_both_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-both ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-both/lib-${name})
    target_link_options(fake_both_${name} PRIVATE -static -static-libgcc -Wl,--kill-at)
  endforeach()

  add_executable(dll_manager_binding ${CMAKE_SOURCE_DIR}/tests/programs/manager_binding_test.cpp)
  target_link_libraries(dll_manager_binding PRIVATE lumenfeed_test_support gtest_main)
  target_link_options(dll_manager_binding PRIVATE ${LUMENFEED_TEST_LINK_OPTIONS})
  add_dependencies(dll_manager_binding lumenfeed fake_twaindsm fake_both_TWAINDSM fake_both_TWAIN_32)
  set(manager_dirs "LUMENFEED_FAKE_DSM_DIR=${CMAKE_BINARY_DIR}/fake-dsm;LUMENFEED_FAKE_BOTH_DIR=${CMAKE_BINARY_DIR}/fake-both")
  add_test(NAME dll_manager_binding COMMAND dll_manager_binding --gtest_filter=-ManagerChoice.*)
  set_tests_properties(dll_manager_binding PROPERTIES TIMEOUT 300 ENVIRONMENT
    "${LUMENFEED_TEST_ENV};WINEDLLOVERRIDES=twain_32=d;${manager_dirs}")
  # Wine's own TWAIN_32.dll set aside for a native one: the stand-ins decide.
  add_test(NAME dll_manager_choice COMMAND dll_manager_binding --gtest_filter=ManagerChoice.*)
  set_tests_properties(dll_manager_choice PROPERTIES TIMEOUT 300 ENVIRONMENT
    "${LUMENFEED_TEST_ENV};WINEDLLOVERRIDES=twain_32=n;${manager_dirs}")
endif()
