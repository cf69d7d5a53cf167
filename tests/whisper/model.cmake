talmoro_test(whisper_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transcribe_test.cpp
  DEPS talmoro_whisper talmoro_tool_support ${CMAKE_DL_LIBS}
  LABEL unit)
add_dependencies(whisper_model_tests talmoro_test_models)
# The stand-in CUDA driver is Linux's only (see gpu_discovery.cmake).
if(NOT WIN32)
  add_dependencies(whisper_model_tests fake_cuda_full)
  target_compile_definitions(whisper_model_tests PRIVATE FAKE_CUDA_DIR="$<TARGET_FILE_DIR:fake_cuda_full>")
endif()
