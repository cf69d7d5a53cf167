# The speech network on the CUDA back end, against the stand-in driver of the GPU
# discovery tests.
include(${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cmake)
if(NOT TALMORO_FAKE_CUDA)
  return()
endif()
talmoro_fake_cuda_test(whisper_cuda_network_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuda_network_test.cpp
  DEPS talmoro_whisper talmoro_tensor
  LABEL unit)
add_dependencies(whisper_cuda_network_tests talmoro_test_models)
