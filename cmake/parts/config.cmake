# toml++ (Debian's libtomlplusplus-dev) is header-only and lives in the host's
# /usr/include, which a cross compiler must not search as a whole: expose just
# the toml++ folder through a link of its own.
set(LUMENFEED_TOMLPP_DIR /usr/include/toml++)
if(NOT EXISTS ${LUMENFEED_TOMLPP_DIR}/toml.h)
  message(FATAL_ERROR "toml++ not found in ${LUMENFEED_TOMLPP_DIR} (install libtomlplusplus-dev)")
endif()
set(LUMENFEED_TOMLPP_INCLUDE ${CMAKE_BINARY_DIR}/generated/tomlpp)
file(MAKE_DIRECTORY ${LUMENFEED_TOMLPP_INCLUDE})
if(NOT EXISTS ${LUMENFEED_TOMLPP_INCLUDE}/toml++)
  file(CREATE_LINK ${LUMENFEED_TOMLPP_DIR} ${LUMENFEED_TOMLPP_INCLUDE}/toml++ SYMBOLIC)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/config_toml.cpp PROPERTIES
  COMPILE_OPTIONS "-isystem;${LUMENFEED_TOMLPP_INCLUDE}")
