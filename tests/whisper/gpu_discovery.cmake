# GPU discovery against a fake CUDA driver: each case runs a probe program in a child
# process whose library path finds the fake "libcuda.so.1" first. Windows loads the
# driver from System32 only, where no test may put a fake one.
if(WIN32)
  return()
endif()
foreach(variant full minimal)
  add_library(fake_cuda_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cpp)
  set_target_properties(fake_cuda_${variant} PROPERTIES
    OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_cuda_${variant})
  # It runs the host build of the CUDA back end's kernels.
  target_include_directories(fake_cuda_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  talmoro_warnings(fake_cuda_${variant})
endforeach()
target_compile_definitions(fake_cuda_minimal PRIVATE FAKE_CUDA_MINIMAL)

add_executable(gpu_discovery_probe ${CMAKE_CURRENT_LIST_DIR}/gpu_discovery_probe.cpp)
target_link_libraries(gpu_discovery_probe PRIVATE talmoro_whisper)
talmoro_warnings(gpu_discovery_probe)

talmoro_test(gpu_discovery_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_discovery_test.cpp
  LABEL unit)
add_dependencies(gpu_discovery_tests gpu_discovery_probe fake_cuda_full fake_cuda_minimal)
target_compile_definitions(gpu_discovery_tests PRIVATE
  GPU_DISCOVERY_PROBE="$<TARGET_FILE:gpu_discovery_probe>"
  FAKE_CUDA_DIR="$<TARGET_FILE_DIR:fake_cuda_full>"
  FAKE_CUDA_MINIMAL_DIR="$<TARGET_FILE_DIR:fake_cuda_minimal>")
