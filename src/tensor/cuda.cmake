# The CUDA kernels as PTX embedded in the program. Only nvcc is needed, at build
# time; the program itself needs nothing of CUDA but the NVIDIA driver. Without a
# usable toolkit the program is built without the CUDA back end.
#
# Debian's nvidia-cuda-toolkit (/usr/bin/nvcc) is preferred: its PTX serves GPUs
# from compute capability 5.0 on, while newer toolkits drop the older GPUs. Any
# other nvcc (on PATH, in /usr/local/cuda) is used otherwise. nvcc accepts only host compilers up to a version of its
# own: Debian's 11.8 wants GCC 11 or Clang 14 at most, so older releases are paired
# with the newest such compiler found.
option(TALMORO_CUDA "Build the CUDA back end when a CUDA toolkit is found" ON)
set(TALMORO_CUDA_PTX_SOURCE "")
if(NOT TALMORO_CUDA)
  message(STATUS "CUDA back end: off (TALMORO_CUDA=OFF)")
  return()
endif()

find_program(TALMORO_NVCC nvcc PATHS /usr/bin NO_DEFAULT_PATH)
find_program(TALMORO_NVCC nvcc PATHS /usr/local/cuda/bin ENV CUDA_PATH PATH_SUFFIXES bin)
if(NOT TALMORO_NVCC)
  message(STATUS "CUDA back end: not built (no nvcc found; install Debian's nvidia-cuda-toolkit)")
  return()
endif()
execute_process(COMMAND ${TALMORO_NVCC} --version OUTPUT_VARIABLE nvcc_version_text RESULT_VARIABLE rc)
string(REGEX MATCH "release ([0-9]+)\\.([0-9]+)" _ "${nvcc_version_text}")
set(nvcc_major ${CMAKE_MATCH_1})
set(nvcc_minor ${CMAKE_MATCH_2})
if(NOT rc EQUAL 0 OR NOT nvcc_major)
  message(STATUS "CUDA back end: not built (${TALMORO_NVCC} does not say its version)")
  return()
endif()

# The host compiler nvcc runs.
set(nvcc_host_flags "")
set(nvcc_host_text "its default host compiler")
if(nvcc_major LESS 12)
  find_program(TALMORO_NVCC_HOST NAMES g++-11 g++-10 clang++-14 clang++-13)
  if(NOT TALMORO_NVCC_HOST)
    message(STATUS "CUDA back end: not built (nvcc ${nvcc_major} needs GCC 11 or Clang 14 at most; none found)")
    return()
  endif()
  set(nvcc_host_flags -ccbin ${TALMORO_NVCC_HOST})
  set(nvcc_host_text ${TALMORO_NVCC_HOST})
endif()
# PTX for the oldest GPUs the release still compiles for: compute capability 5.0
# (what GPU discovery accepts) up to CUDA 12; CUDA 13 starts at 7.5.
if(nvcc_major GREATER_EQUAL 13)
  set(ptx_arch compute_75)
else()
  set(ptx_arch compute_50)
endif()
set(nvcc_flags ${nvcc_host_flags} -std=c++17 -ptx -arch=${ptx_arch} -Wno-deprecated-gpu-targets
  -I${PROJECT_SOURCE_DIR}/src)

# A toolkit that cannot compile the kernels here (a host compiler it refuses, a
# broken install) is found out now rather than half-way through the build; once
# per toolkit, as it takes a few seconds.
if(NOT TALMORO_CUDA_PROBED STREQUAL "${TALMORO_NVCC};${nvcc_flags}")
  set(probe_dir ${CMAKE_CURRENT_BINARY_DIR}/cuda_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  execute_process(COMMAND ${TALMORO_NVCC} ${nvcc_flags} ${CMAKE_CURRENT_SOURCE_DIR}/kernels/kernels.cu
    -o ${probe_dir}/kernels.ptx RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "CUDA back end: not built (${TALMORO_NVCC} cannot compile the kernels:\n${err})")
    return()
  endif()
  set(TALMORO_CUDA_PROBED "${TALMORO_NVCC};${nvcc_flags}" CACHE INTERNAL "the nvcc command that compiled the kernels")
endif()
message(STATUS "CUDA back end: built, kernels as ${ptx_arch} PTX by ${TALMORO_NVCC} (CUDA ${nvcc_major}, with ${nvcc_host_text})")
if(nvcc_major GREATER_EQUAL 13)
  message(STATUS "CUDA back end: CUDA ${nvcc_major} makes no PTX for GPUs below compute capability 7.5")
endif()

set(ptx ${CMAKE_CURRENT_BINARY_DIR}/cuda_kernels.ptx)
set(TALMORO_CUDA_PTX_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/cuda_kernels_ptx.cpp)
add_custom_command(OUTPUT ${ptx}
  COMMAND ${TALMORO_NVCC} ${nvcc_flags} ${CMAKE_CURRENT_SOURCE_DIR}/kernels/kernels.cu -o ${ptx}
  DEPENDS kernels/kernels.cu kernels/kernels.h kernels/block.h
  COMMENT "Compiling the CUDA kernels to PTX" VERBATIM)
# The PTX's ISA version is the toolkit's own, which no driver older than the
# toolkit can compile: the program learns that version with the PTX.
add_custom_command(OUTPUT ${TALMORO_CUDA_PTX_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DPTX=${ptx} -DOUT=${TALMORO_CUDA_PTX_SOURCE}
    -DCUDA_RELEASE=${nvcc_major}.${nvcc_minor}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/kernels/embed_ptx.cmake
  DEPENDS ${ptx} kernels/embed_ptx.cmake VERBATIM)
