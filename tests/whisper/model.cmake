# The model load onto a GPU meets the stand-in CUDA driver (fake_cuda_driver.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cmake)
talmoro_fake_cuda_test(whisper_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transcribe_test.cpp
  DEPS talmoro_whisper talmoro_tool_support
  LABEL unit)
add_dependencies(whisper_model_tests talmoro_test_models)
