# nlohmann-json for the cross-build: the host's headers, copied into a folder of their own
# (its own package would add -isystem /usr/include and bring in the host's headers).
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_r62_json_include ${CMAKE_BINARY_DIR}/mingw-packages/include)
  file(COPY /usr/include/nlohmann DESTINATION ${_r62_json_include})
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${_r62_json_include})
endif()
set(nlohmann_json_FOUND TRUE)
