# kestrova_add_generated(NAME ORIGIN <origin> PUBKEY <key>)
# Generates the compiled-in values of one application variant from config/,
# icons/, www/ and the given deployment settings into the static library
# ${NAME}_generated, which defines the symbols of src/lib/generated.hpp.
function(kestrova_add_generated NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "ORIGIN;PUBKEY" "")
  # Either setting may be empty (the application refuses an unusable origin
  # when it starts), but both must be given.
  foreach(key ORIGIN PUBKEY)
    if(NOT key IN_LIST ARGN)
      message(FATAL_ERROR "kestrova_add_generated(${NAME}): ${key} is required")
    endif()
  endforeach()
  cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH src)
  file(GLOB inputs CONFIGURE_DEPENDS ${src}/config/* ${src}/www/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_generated.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kestrova-gen --source-dir ${src} --origin "${ARG_ORIGIN}" --pubkey "${ARG_PUBKEY}"
            --output ${out}
    DEPENDS kestrova-gen ${inputs} ${src}/icons/32x32.png
    COMMENT "Generating the built-in values of ${NAME}"
    VERBATIM)
  add_library(${NAME}_generated STATIC ${out})
  target_include_directories(${NAME}_generated PRIVATE $<TARGET_PROPERTY:kestrova_lib,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

# kestrova_add_app(NAME ORIGIN <origin> PUBKEY <key>)
# Builds the application executable NAME for one set of deployment settings.
function(kestrova_add_app NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "ORIGIN;PUBKEY" "")
  kestrova_add_generated(${NAME} ORIGIN "${ARG_ORIGIN}" PUBKEY "${ARG_PUBKEY}")
  cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH src)
  add_executable(${NAME} ${src}/src/entry/main.cpp)
  # kestrova_lib refers to the generated values, so they come after it; they
  # refer to nothing of kestrova_lib.
  target_link_libraries(${NAME} PRIVATE kestrova_lib ${NAME}_generated)
endfunction()
