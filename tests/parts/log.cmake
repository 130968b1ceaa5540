# The log test once more in a zone with a negative half-hour offset and
# daylight saving, so local times and offsets are checked away from UTC.
if(TARGET unit_log_test)
  add_test(NAME unit_log_test_st_johns COMMAND unit_log_test)
  set_tests_properties(unit_log_test_st_johns PROPERTIES
    ENVIRONMENT "${LUMENFEED_TEST_ENV};TZ=America/St_Johns" TIMEOUT 300)
endif()
