# A drive letter of the Wine prefix mapped to an empty folder, for the
# transfer folder at an empty drive root: its listing has no "." or "..".
# The prefix is the run's (WINEPREFIX) or scripts/wine-run.sh's default.
if(CMAKE_CROSSCOMPILING AND TARGET unit_data_source_test)
  add_test(NAME setup_empty_drive
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/map_empty_drive.sh q: ${CMAKE_BINARY_DIR}/empty-drive
      ${CMAKE_SOURCE_DIR}/build/wineprefix)
  set_tests_properties(setup_empty_drive PROPERTIES FIXTURES_SETUP empty_drive)
  set_tests_properties(unit_data_source_test PROPERTIES FIXTURES_REQUIRED empty_drive)
  set_property(TEST unit_data_source_test APPEND PROPERTY ENVIRONMENT "LUMENFEED_EMPTY_DRIVE=Q:")
endif()
