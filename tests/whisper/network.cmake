talmoro_test(whisper_network_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mel_test.cpp
  DEPS talmoro_whisper talmoro_tensor
  LABEL unit)
add_dependencies(whisper_network_tests talmoro_test_models)
