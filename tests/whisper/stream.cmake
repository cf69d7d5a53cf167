# The streaming transcription's own logic: filters, window, output handling.
talmoro_test(whisper_stream_unit_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stream_filters_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_audio_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_output_test.cpp
  DEPS talmoro_whisper
  LABEL unit)

# The receive loop and its passes against a stand-in model, on the runtime.
talmoro_test(whisper_stream_loop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_loop_test.cpp
  DEPS talmoro_whisper
  LABEL concurrency)

# Whole recordings through the streaming and engine tasks with the scripted test models.
talmoro_test(whisper_stream_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_model_test.cpp
  DEPS talmoro_whisper
  LABEL concurrency)
add_dependencies(whisper_stream_model_tests talmoro_test_models)

# Whole recordings of any length through the loop, with a stand-in model that reads
# coded words back from its windows; single-threaded.
talmoro_test(whisper_stream_long_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_long_test.cpp
  DEPS talmoro_whisper
  LABEL unit)
