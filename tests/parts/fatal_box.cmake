# Tests that show the fatal start-up box and close it by its caption: every
# process of the Wine session shares the desktop, so one would close the
# other's box. They run one at a time.
foreach(test unit_data_source_escape_test dll_startup_test)
  if(TEST ${test})
    set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK lumenfeed_fatal_box)
  endif()
endforeach()
