# Small programs that tests start as child processes.
if(WIN32)
  # Stand-in provider: reports its command line and standard handles.
  add_executable(report_child WIN32 ${CMAKE_SOURCE_DIR}/tests/programs/report_child.cpp)
  target_link_options(report_child PRIVATE ${LUMENFEED_TEST_LINK_OPTIONS})
  add_dependencies(unit_external_provider_test report_child)
  # The default semaphore names are shared by every process of the Wine
  # session; tests that create them must not overlap.
  set_tests_properties(unit_external_provider_test PROPERTIES RESOURCE_LOCK lumenfeed_default_semaphores)
endif()
