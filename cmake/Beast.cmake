# Boost.Beast over Asio (Debian: libboost-dev), header-only, as the target
# `beast`. A cross build gets a folder that holds nothing but a link to the
# host's boost headers: the host's /usr/include as a whole would put glibc's
# headers before MinGW's.
add_library(beast INTERFACE)
find_path(BOOST_BEAST_INCLUDE_DIR boost/beast.hpp PATHS /usr/include /usr/local/include
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT BOOST_BEAST_INCLUDE_DIR)
  message(FATAL_ERROR "boost/beast.hpp not found: install libboost-dev")
endif()
if(CMAKE_CROSSCOMPILING)
  set(only_boost ${PROJECT_BINARY_DIR}/include-boost)
  file(MAKE_DIRECTORY ${only_boost})
  file(CREATE_LINK ${BOOST_BEAST_INCLUDE_DIR}/boost ${only_boost}/boost SYMBOLIC)
  target_include_directories(beast SYSTEM INTERFACE ${only_boost})
else()
  target_include_directories(beast SYSTEM INTERFACE ${BOOST_BEAST_INCLUDE_DIR})
endif()
# Header-only: no Boost library is linked, and no deprecated name is used.
target_compile_definitions(beast INTERFACE BOOST_ERROR_CODE_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED)
find_package(Threads REQUIRED)
target_link_libraries(beast INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(beast INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(beast INTERFACE ws2_32 mswsock)
endif()
