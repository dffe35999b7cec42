# kestrova_add_fuzzer(NAME SOURCES <files...> [LIBS <linker flags...>])
# Builds the libFuzzer program NAME_fuzzer (the target NAME_fuzz_target:
# Ninja allows no target named as a file it builds) from toolkit-free sources with
# clang++-14 (the project itself builds with g++), under ASan and UBSan, and
# adds the CTest test NAME_fuzz that runs it for KESTROVA_FUZZ_SECONDS over
# the seeds/ beside the calling CMakeLists.txt and a corpus in the build tree.
# Sources are given relative to the source tree's root.
set(KESTROVA_FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzz target, in seconds")
find_program(KESTROVA_CLANGXX_14 clang++-14)

function(kestrova_add_fuzzer NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  if(NOT KESTROVA_CLANGXX_14)
    message(STATUS "clang++-14 not found: the fuzz target ${NAME} is not built")
    return()
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_fuzzer)
  set(sources)
  set(depends)
  foreach(source ${ARG_SOURCES})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
    list(APPEND sources ${source})
    list(APPEND depends ${source})
    # A source's own header, where it has one, is a dependency too.
    cmake_path(REPLACE_EXTENSION source .hpp OUTPUT_VARIABLE header)
    if(EXISTS ${header})
      list(APPEND depends ${header})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${KESTROVA_CLANGXX_14} -std=c++20 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -I${CMAKE_SOURCE_DIR}/src ${sources} ${ARG_LIBS} -o ${fuzzer}
    DEPENDS ${depends}
    COMMENT "Building the fuzz target ${NAME} with clang++-14"
    VERBATIM)
  add_custom_target(${NAME}_fuzz_target ALL DEPENDS ${fuzzer})

  # New inputs go to the corpus in the build tree; the seeds stay as they are.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${NAME}_fuzz
    COMMAND ${fuzzer} -max_total_time=${KESTROVA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=8192
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
  math(EXPR limit "${KESTROVA_FUZZ_SECONDS} * 4 + 60")
  set_tests_properties(${NAME}_fuzz PROPERTIES LABELS unit TIMEOUT ${limit})
endfunction()
