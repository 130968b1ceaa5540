# The scan-window tests move the activation and the keyboard focus between
# windows of the shared display; another test's window taking them meanwhile
# would make them fail, so they run alone.
if(TARGET unit_scan_window_test)
  set_tests_properties(unit_scan_window_test PROPERTIES RUN_SERIAL TRUE)
endif()
