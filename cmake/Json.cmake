# nlohmann-json (Debian: nlohmann-json3-dev), header-only, as the target `json`.
# A cross build searches only the target's root, and the host's /usr/include as
# a whole would put glibc's headers before MinGW's: there the target sees a
# folder that holds nothing but a link to the header folder itself.
add_library(json INTERFACE)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.2 QUIET)
endif()
if(TARGET nlohmann_json::nlohmann_json)
  target_link_libraries(json INTERFACE nlohmann_json::nlohmann_json)
else()
  find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT NLOHMANN_JSON_INCLUDE_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
  endif()
  set(only_json ${PROJECT_BINARY_DIR}/include-json)
  file(MAKE_DIRECTORY ${only_json})
  file(CREATE_LINK ${NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${only_json}/nlohmann SYMBOLIC)
  target_include_directories(json SYSTEM INTERFACE ${only_json})
endif()
