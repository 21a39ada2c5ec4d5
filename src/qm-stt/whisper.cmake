# whisper.cpp and ggml, built once per version by scripts/build-whisper into a cache outside the
# checkout: imported here as libraries, their plug-in folder known to development builds.

# Development builds (anything but a Release build) and benchmark trees, whose programs run where
# they were built, fall back to the cached plug-in folder when no installed one is found; a
# distributed program never looks there.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(qm_ggml_fallback_default OFF)
else()
  set(qm_ggml_fallback_default ON)
endif()
option(QM_GGML_DEV_FALLBACK "Fall back to the cached build's ggml plug-ins" ${qm_ggml_fallback_default})

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-whisper --print-dir
  OUTPUT_VARIABLE qm_whisper_default_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(QM_WHISPER_DIR ${qm_whisper_default_dir} CACHE PATH "The cached whisper.cpp build")
# Follows a rebuilt cache when the pinned version changes.
if(NOT QM_WHISPER_DIR STREQUAL qm_whisper_default_dir AND QM_WHISPER_DIR MATCHES "/whisper-[^/]*-npm[^/]*-r[0-9]+$")
  set(QM_WHISPER_DIR ${qm_whisper_default_dir} CACHE PATH "The cached whisper.cpp build" FORCE)
endif()
if(NOT EXISTS ${QM_WHISPER_DIR}/.complete)
  message(FATAL_ERROR "whisper.cpp is not built in ${QM_WHISPER_DIR}: run scripts/setup (or scripts/build-whisper)")
endif()
file(READ ${QM_WHISPER_DIR}/WHISPER_VERSION qm_whisper_version)
string(STRIP "${qm_whisper_version}" qm_whisper_version)

foreach(lib whisper ggml ggml-base)
  add_library(qm::${lib} SHARED IMPORTED)
  set_target_properties(qm::${lib} PROPERTIES
    IMPORTED_LOCATION ${QM_WHISPER_DIR}/lib/lib${lib}.so
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QM_WHISPER_DIR}/include
    INTERFACE_INCLUDE_DIRECTORIES ${QM_WHISPER_DIR}/include)
endforeach()
set_property(TARGET qm::whisper PROPERTY INTERFACE_LINK_LIBRARIES qm::ggml qm::ggml-base)

target_link_libraries(qm_stt_lib PUBLIC qm::whisper)
target_compile_definitions(qm_stt_lib PRIVATE QM_WHISPER_VERSION="${qm_whisper_version}")
if(QM_GGML_DEV_FALLBACK OR QM_BENCH)
  target_compile_definitions(qm_stt_lib PRIVATE QM_GGML_BUILD_DIR="${QM_WHISPER_DIR}/ggml")
endif()

# The built-in test clip, held in the program.
set(qm_stt_clip ${CMAKE_CURRENT_SOURCE_DIR}/assets/test_clip.wav)
target_compile_definitions(qm_stt_lib PRIVATE QM_STT_TEST_CLIP="${qm_stt_clip}")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/test_clip.cpp APPEND PROPERTY OBJECT_DEPENDS ${qm_stt_clip})

# Tests: tiny random-weight models written by our generator, and plug-ins that fail on purpose.
if(QM_TESTS AND TARGET qm_stt_tests)
  set(qm_stt_models ${CMAKE_CURRENT_BINARY_DIR}/test-models)
  set(qm_stt_model_files ${qm_stt_models}/ggml-tiny-random.en.bin ${qm_stt_models}/ggml-tiny-random.bin
    ${qm_stt_models}/ggml-tiny-random-vad.bin ${qm_stt_models}/ggml-tiny-random-f32.en.bin
    ${qm_stt_models}/ggml-tiny-vad-always.bin ${qm_stt_models}/ggml-tiny-vad-never.bin)
  add_custom_command(OUTPUT ${qm_stt_model_files}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py --english ${qm_stt_models}/ggml-tiny-random.en.bin
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py ${qm_stt_models}/ggml-tiny-random.bin
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py --vad ${qm_stt_models}/ggml-tiny-random-vad.bin
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py --english --f32 ${qm_stt_models}/ggml-tiny-random-f32.en.bin
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py --vad --hear always ${qm_stt_models}/ggml-tiny-vad-always.bin
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py --vad --hear never ${qm_stt_models}/ggml-tiny-vad-never.bin
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/make_whisper_model.py
    COMMENT "Writing tiny whisper models for the tests")
  add_custom_target(qm_stt_test_models DEPENDS ${qm_stt_model_files})

  # Plug-ins for the loader tests: one whose library is missing at run time, one that gives no
  # back end, one without the entry point.
  add_library(qm_stt_gone SHARED tests/plugins/gone.c)
  add_library(qm_stt_plugin_missing_lib MODULE tests/plugins/needs_gone.c)
  target_link_libraries(qm_stt_plugin_missing_lib PRIVATE qm_stt_gone)
  add_library(qm_stt_plugin_null MODULE tests/plugins/init_null.c)
  add_library(qm_stt_plugin_no_entry MODULE tests/plugins/no_entry.c)
  foreach(t qm_stt_gone qm_stt_plugin_missing_lib qm_stt_plugin_null qm_stt_plugin_no_entry)
    set_target_properties(${t} PROPERTIES SKIP_BUILD_RPATH ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-plugins)
  endforeach()
  add_dependencies(qm_stt_tests qm_stt_test_models qm_stt_plugin_missing_lib qm_stt_plugin_null qm_stt_plugin_no_entry)
  target_compile_definitions(qm_stt_tests PRIVATE
    QM_STT_TEST_MODELS="${qm_stt_models}"
    QM_STT_TEST_PLUGINS="${CMAKE_CURRENT_BINARY_DIR}/test-plugins"
    QM_GGML_CACHED_DIR="${QM_WHISPER_DIR}/ggml"
    QM_BUILD_WHISPER="${PROJECT_SOURCE_DIR}/scripts/build-whisper")
endif()
