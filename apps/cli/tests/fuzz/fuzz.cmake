# The argument-line fuzzer: bytes as a web API start's "pipelineParams"
# carries them, through the option table, the builder and the launch
# description, with an oracle (argument_line_fuzzer.cpp). libFuzzer wants
# clang and its runtime; the code under test (arguments, builder, pipeline
# library, plug-in registration) is compiled again with clang, one object per
# source so they build in parallel, and linked with the project's own builds
# of the elements it only registers (the scaler, the NDI sources, the
# stand-ins). A sanitizer build leaves it out: the fuzzer carries its own
# sanitizers. The test fuzzes for QOR_ARGUMENT_FUZZ_SECONDS from the seeds,
# with the dictionary; the framework's caches are kept for the process, so
# leaks are not looked for. A second fuzzer is built with the launch values'
# quoting broken on purpose (broken_quoting.cpp): its test runs the seed
# that the oracle must catch and passes only when the oracle does.
find_program(QOR_ARGUMENT_FUZZ_CLANGXX NAMES clang++-14 clang++)
set(QOR_ARGUMENT_FUZZ_SECONDS 30 CACHE STRING "How long the argument-line fuzzer runs as a test")
if(QOR_ARGUMENT_FUZZ_CLANGXX AND QOR_SANITIZER STREQUAL "")
  set(fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  set(fuzz_objects_dir ${CMAKE_CURRENT_BINARY_DIR}/argument-fuzz-objects)
  set(fuzz_sources ${fuzz_dir}/argument_line_fuzzer.cpp)
  set(quoted_source "")
  foreach(library QorStatus PipelineCore PipelineCapture PipelineEncoding PipelineStreaming PipelineMetrics Pipeline
                  QorAppArgs QorPipelineBuilder QorStaticPlugins)
    get_target_property(library_sources ${library} SOURCES)
    get_target_property(library_dir ${library} SOURCE_DIR)
    foreach(source ${library_sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${library_dir}/${source})
      endif()
      if(source MATCHES "/core/QorTextUtils\\.cpp$")
        set(quoted_source ${source})
      else()
        list(APPEND fuzz_sources ${source})
      endif()
    endforeach()
  endforeach()
  # Every include folder the engine's own application sees, the framework's too,
  # and the tests' header-only helpers; the system folder stays where the
  # compiler keeps it.
  set(fuzz_flags -std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-sanitize=vptr -pthread "-I$<JOIN:$<FILTER:$<TARGET_PROPERTY:QorApp,INCLUDE_DIRECTORIES>,EXCLUDE,^/usr/include$>,$<SEMICOLON>-I>"
      "-I$<TARGET_PROPERTY:QorTestCommon,INTERFACE_INCLUDE_DIRECTORIES>")
  function(qor_argument_fuzz_object source out)
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${source})
    string(MAKE_C_IDENTIFIER "${name}" name)
    set(object ${fuzz_objects_dir}/${name}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_objects_dir}
      COMMAND ${QOR_ARGUMENT_FUZZ_CLANGXX} ${fuzz_flags} -fsanitize=fuzzer-no-link -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMAND_EXPAND_LISTS
      COMMENT "Compiling ${name} for the argument-line fuzzer"
      VERBATIM)
    set(${out} ${object} PARENT_SCOPE)
  endfunction()
  set(fuzz_objects)
  foreach(source ${fuzz_sources})
    qor_argument_fuzz_object(${source} object)
    list(APPEND fuzz_objects ${object})
  endforeach()
  qor_argument_fuzz_object(${quoted_source} quoted_object)
  qor_argument_fuzz_object(${fuzz_dir}/broken_quoting.cpp broken_object)
  # Registered, not fuzzed: the project's own builds.
  set(registered_libraries qorvideoscale qorndi QorNdiLoader QorCaptureElements QorWindowsServices QorAacEncoder)
  set(registered_files)
  foreach(library ${registered_libraries})
    list(APPEND registered_files $<TARGET_FILE:${library}>)
  endforeach()
  set(fuzz_link -fsanitize=fuzzer ${registered_files} ${GST_LINK_LIBRARIES} ${GLIB_LINK_LIBRARIES} -ldl)
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/qor-argument-line-fuzzer)
  set(broken_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/qor-argument-line-fuzzer-broken-quoting)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${QOR_ARGUMENT_FUZZ_CLANGXX} ${fuzz_flags} ${fuzz_objects} ${quoted_object} ${fuzz_link} -o ${fuzzer}
    DEPENDS ${fuzz_objects} ${quoted_object} ${registered_libraries}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the argument-line fuzzer"
    VERBATIM)
  add_custom_command(OUTPUT ${broken_fuzzer}
    COMMAND ${QOR_ARGUMENT_FUZZ_CLANGXX} ${fuzz_flags} ${fuzz_objects} ${broken_object} ${fuzz_link} -o ${broken_fuzzer}
    DEPENDS ${fuzz_objects} ${broken_object} ${registered_libraries}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the argument-line fuzzer with the quoting broken on purpose"
    VERBATIM)
  add_custom_target(qor-argument-line-fuzzer ALL DEPENDS ${fuzzer} ${broken_fuzzer})

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/argument-fuzz-corpus)
  add_test(NAME engine.fuzz.ArgumentLines
    COMMAND sh -c "mkdir -p \"$1\" && ASAN_OPTIONS=detect_leaks=0 exec \"$2\" -max_total_time=$3 -timeout=30 -rss_limit_mb=4096 -max_len=4096 -detect_leaks=0 -artifact_prefix=\"$1\"/../argument-fuzz- -dict=\"$4\" \"$1\" \"$5\""
            fuzz ${corpus} ${fuzzer} ${QOR_ARGUMENT_FUZZ_SECONDS} ${fuzz_dir}/arguments.dict ${fuzz_dir}/seeds)
  set_tests_properties(engine.fuzz.ArgumentLines PROPERTIES TIMEOUT 300 LABELS fuzz)
  # The oracle must see through quoting that lets a value add a property.
  add_test(NAME engine.fuzz.ArgumentLinesOracleCatchesBrokenQuoting
    COMMAND sh -c "out=$(ASAN_OPTIONS=detect_leaks=0 \"$1\" -runs=1 -detect_leaks=0 -artifact_prefix=\"$3\"/broken-quoting- \"$2\" 2>&1); status=$?; if [ $status -ne 0 ] && printf '%s' \"$out\" | grep -q 'argument-line oracle: '; then exit 0; fi; printf '%s\\n' \"$out\"; echo \"the oracle did not catch the broken quoting (exit $status)\"; exit 1"
            fuzz ${broken_fuzzer} ${fuzz_dir}/seeds/ndi-name-with-a-property ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(engine.fuzz.ArgumentLinesOracleCatchesBrokenQuoting PROPERTIES TIMEOUT 120 LABELS fuzz)
elseif(NOT QOR_ARGUMENT_FUZZ_CLANGXX)
  message(WARNING "No clang++: the argument-line fuzzer is not built (install the packages of scripts/packages/fuzz.txt)")
endif()
