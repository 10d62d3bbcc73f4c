# toml++ (Debian: libtomlplusplus-dev), used header-only and without
# exceptions, as the target `toml`. Only its header folder is put on the
# include path, for the cross build's sake as with the JSON header.
add_library(toml INTERFACE)
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h PATHS /usr/include /usr/local/include
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT TOMLPP_INCLUDE_DIR)
  message(FATAL_ERROR "toml++/toml.h not found: install libtomlplusplus-dev")
endif()
set(only_toml ${PROJECT_BINARY_DIR}/include-toml)
file(MAKE_DIRECTORY ${only_toml})
file(CREATE_LINK ${TOMLPP_INCLUDE_DIR}/toml++ ${only_toml}/toml++ SYMBOLIC)
target_include_directories(toml SYSTEM INTERFACE ${only_toml})
target_compile_definitions(toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)
