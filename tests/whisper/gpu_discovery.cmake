# GPU discovery against the stand-in CUDA driver: each case runs a probe program in a
# child process that loads the stand-in (fake_cuda_driver.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cmake)
if(NOT TALMORO_FAKE_CUDA)
  return()
endif()

add_executable(gpu_discovery_probe ${CMAKE_CURRENT_LIST_DIR}/gpu_discovery_probe.cpp)
target_link_libraries(gpu_discovery_probe PRIVATE talmoro_whisper)
talmoro_warnings(gpu_discovery_probe)

talmoro_fake_cuda_test(gpu_discovery_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_discovery_test.cpp
  DEPS talmoro_tensor
  LABEL unit)
add_dependencies(gpu_discovery_tests gpu_discovery_probe)
target_compile_definitions(gpu_discovery_tests PRIVATE GPU_DISCOVERY_PROBE="$<TARGET_FILE:gpu_discovery_probe>")
if(NOT WIN32)
  add_dependencies(gpu_discovery_tests fake_cuda_minimal)
  target_compile_definitions(gpu_discovery_tests PRIVATE
    FAKE_CUDA_MINIMAL_DIR="$<TARGET_FILE_DIR:fake_cuda_minimal>")
endif()
if(WIN32)
  # Under Wine without the stand-in (the build tree's usual prefix): no driver loads,
  # or Wine's own nvcuda.dll finds no GPU, and discovery says so and lists none.
  add_test(NAME GpuDiscovery.NoDriverInTheUsualWinePrefix COMMAND gpu_discovery_probe)
  talmoro_test_label(unit gpu_discovery_probe)
  set_tests_properties(GpuDiscovery.NoDriverInTheUsualWinePrefix PROPERTIES
    LABELS unit PASS_REGULAR_EXPRESSION "^\\[whisper\\] CUDA driver init failed[^\n]*\r?\n$")
endif()
