# The stand-in CUDA driver (fake_cuda_driver.cpp) that the GPU-discovery and CUDA
# back-end tests load in place of the NVIDIA driver, and talmoro_fake_cuda_test(),
# which declares a test program that runs against it.
#
# Linux: "libcuda.so.1" in a folder of its own, found through the library path or
# loaded by the test first; a "minimal" variant lacks the newer entry points.
# Windows, under Wine: the program loads "nvcuda.dll" from System32 only, so these
# tests run in a Wine prefix of their own (wine-cuda beside the build tree's usual
# one) whose system32 holds the stand-in; no other program sees it. A Windows build
# that does not run its tests under Wine has none of them.
#
# Included by each directory whose tests use it; the targets are made once.

# talmoro_fake_cuda_test(NAME <talmoro_test arguments>): a test program that runs
# against the stand-in driver; FAKE_CUDA_DIR names its folder on Linux. Where there
# is no stand-in it is a plain test program.
function(talmoro_fake_cuda_test name)
  if(TALMORO_FAKE_CUDA AND WIN32)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TALMORO_FAKE_CUDA_EMULATOR})
  endif()
  talmoro_test(${name} ${ARGN})
  if(NOT TALMORO_FAKE_CUDA)
    return()
  endif()
  add_dependencies(${name} fake_cuda_full)
  if(NOT WIN32)
    target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    target_compile_definitions(${name} PRIVATE FAKE_CUDA_DIR="$<TARGET_FILE_DIR:fake_cuda_full>")
  endif()
endfunction()

set(TALMORO_FAKE_CUDA OFF)
if(WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()
set(TALMORO_FAKE_CUDA ON)
if(WIN32)
  # The emulator is "wine-run PREFIX DLL_DIR": the same with a prefix of its own.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine_run)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 2 wine_dll_dir)
  set(TALMORO_FAKE_CUDA_PREFIX ${CMAKE_BINARY_DIR}/wine-cuda)
  set(TALMORO_FAKE_CUDA_EMULATOR ${wine_run} ${TALMORO_FAKE_CUDA_PREFIX} ${wine_dll_dir})
endif()

if(TARGET fake_cuda_full)
  return()
endif()
set(fake_cuda_variants full)
if(NOT WIN32)
  list(APPEND fake_cuda_variants minimal)
endif()
foreach(variant IN LISTS fake_cuda_variants)
  add_library(fake_cuda_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cpp)
  set_target_properties(fake_cuda_${variant} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_cuda_${variant}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_cuda_${variant})
  if(WIN32)
    set_target_properties(fake_cuda_${variant} PROPERTIES OUTPUT_NAME nvcuda PREFIX "" SUFFIX .dll)
    target_link_options(fake_cuda_${variant} PRIVATE -static) # no MinGW runtime DLLs beside it
  else()
    set_target_properties(fake_cuda_${variant} PROPERTIES OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1)
  endif()
  # It runs the host build of the CUDA back end's kernels.
  target_include_directories(fake_cuda_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  talmoro_warnings(fake_cuda_${variant})
endforeach()
if(NOT WIN32)
  target_compile_definitions(fake_cuda_minimal PRIVATE FAKE_CUDA_MINIMAL)
endif()

if(WIN32)
  add_custom_command(TARGET fake_cuda_full POST_BUILD
    COMMAND ${TALMORO_FAKE_CUDA_EMULATOR} cmd.exe /c exit
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:fake_cuda_full>
      ${TALMORO_FAKE_CUDA_PREFIX}/drive_c/windows/system32/nvcuda.dll
    COMMENT "Putting the stand-in CUDA driver into the Wine prefix wine-cuda" VERBATIM)
endif()
