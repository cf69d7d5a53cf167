# The speech network on the CUDA back end, against the stand-in driver of the GPU
# discovery tests (Linux only, as those are).
if(WIN32)
  return()
endif()
talmoro_test(whisper_cuda_network_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cuda_network_test.cpp
  DEPS talmoro_whisper talmoro_tensor ${CMAKE_DL_LIBS}
  LABEL unit)
add_dependencies(whisper_cuda_network_tests talmoro_test_models fake_cuda_full)
target_compile_definitions(whisper_cuda_network_tests PRIVATE FAKE_CUDA_DIR="$<TARGET_FILE_DIR:fake_cuda_full>")
