# An ordinary host application acquiring through Wine's own TWAIN_32.dll, a
# manager we did not write. The program installs the shipped DLL into the
# prefix's twain_32 folder itself; the lock keeps any other test that uses
# that folder from running at the same time.
if(WIN32)
  add_executable(wine_twain32_host ${CMAKE_SOURCE_DIR}/tests/programs/wine_twain32_host.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/transfer_image_fixtures.cpp)
  target_include_directories(wine_twain32_host PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(wine_twain32_host PRIVATE user32 shell32 ole32 uuid)
  target_link_options(wine_twain32_host PRIVATE ${LUMENFEED_TEST_LINK_OPTIONS} -municode)
  add_dependencies(wine_twain32_host lumenfeed)
  add_test(NAME interop_wine_twain32 COMMAND wine_twain32_host)
  set_tests_properties(interop_wine_twain32 PROPERTIES ENVIRONMENT "${LUMENFEED_TEST_ENV}" TIMEOUT 180
    RESOURCE_LOCK wine_twain_32_folder)
endif()
