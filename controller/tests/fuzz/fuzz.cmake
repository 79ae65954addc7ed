# The request fuzzer: raw bytes through the server as the program runs it,
# under libFuzzer, which wants clang and its runtime; the rest of the build
# stays with the project's compiler. Each source is compiled on its own with
# clang, so the objects build in parallel. The test fuzzes for
# MIRRO_FUZZ_SECONDS from the seeds, with the dictionary. A sanitizer build
# leaves it out: the fuzzer carries its own sanitizers. The dynamic-type
# check is left out of them: it probes memory through a pipe on every
# virtual call, which would slow the fuzzer tenfold. The per-input timeout
# is twice the harness's own wait for a hung server, which reports first; an
# input takes milliseconds. The memory bound is the fuzzer's size with its
# sanitizers, which load does not change.
find_program(MIRRO_CLANGXX NAMES clang++-14 clang++)
set(MIRRO_FUZZ_SECONDS 30 CACHE STRING "How long the controller's request fuzzer runs as a test")
if(MIRRO_CLANGXX AND QOR_SANITIZER STREQUAL "")
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz)
  set(fuzz_objects_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-objects)
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/mirro-request-fuzzer)
  set(fuzz_sources ${fuzz_dir}/request_fuzzer.cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_spec.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/../platform/controller/standin/ppt_standin.cpp)
  foreach(source ${MIRRO_CORE_SOURCES} ${MIRRO_PATHS_SOURCES} ${MIRRO_HTTP_SOURCES})
    list(APPEND fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
  set(fuzz_flags -std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-sanitize=vptr -pthread
      -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/../platform/controller/include
      -I${CMAKE_CURRENT_SOURCE_DIR}/../platform/controller/standin
      -DMIRRO_VERSION="${MIRRO_VERSION}" -DMIRRO_GIT_COMMIT="${MIRRO_GIT_COMMIT}")
  set(fuzz_objects)
  foreach(source ${fuzz_sources})
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${source})
    string(MAKE_C_IDENTIFIER "${name}" name)
    set(object ${fuzz_objects_dir}/${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_objects_dir}
      COMMAND ${MIRRO_CLANGXX} ${fuzz_flags} -fsanitize=fuzzer-no-link -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name} for the controller's request fuzzer"
      VERBATIM)
    list(APPEND fuzz_objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${MIRRO_CLANGXX} ${fuzz_flags} -fsanitize=fuzzer ${fuzz_objects} -lz -o ${fuzzer}
    DEPENDS ${fuzz_objects}
    COMMENT "Linking the controller's request fuzzer"
    VERBATIM)
  add_custom_target(mirro-request-fuzzer ALL DEPENDS ${fuzzer})
  add_dependencies(controller_tests mirro-request-fuzzer)
  # The API document is embedded by mirro_http's rule, which must run first.
  add_dependencies(mirro-request-fuzzer mirro_http)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus)
  add_test(NAME controller.fuzz.RequestPath
    COMMAND sh -c "mkdir -p \"$1\" && exec \"$2\" -max_total_time=$3 -timeout=60 -rss_limit_mb=4096 -max_len=4096 -artifact_prefix=\"$1\"/../fuzz- -dict=\"$4\" \"$1\" \"$5\""
            fuzz ${corpus} ${fuzzer} ${MIRRO_FUZZ_SECONDS} ${fuzz_dir}/request.dict ${fuzz_dir}/seeds)
  set_tests_properties(controller.fuzz.RequestPath PROPERTIES TIMEOUT 300 LABELS fuzz)
elseif(NOT MIRRO_CLANGXX)
  message(WARNING "No clang++: the controller's request fuzzer is not built (install the packages of scripts/packages/fuzz.txt)")
endif()
