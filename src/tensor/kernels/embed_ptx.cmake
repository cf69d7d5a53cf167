# cmake -DPTX=<file> -DOUT=<file.cpp> -DCUDA_RELEASE=<major.minor> -P embed_ptx.cmake:
# writes a C++ source that holds the PTX text as a NUL-ended byte array (no string
# literal, whose length compilers limit), with what a GPU and its driver need to run
# it: the compute capability of the PTX's target and the driver version of the
# toolkit that wrote it.
file(READ ${PTX} text LIMIT 4096) # the header
if(NOT text MATCHES "\n\\.target[ \t]+sm_([0-9]+)")
  message(FATAL_ERROR "${PTX} names no .target sm_NN")
endif()
math(EXPR compute_major "${CMAKE_MATCH_1} / 10")
math(EXPR compute_minor "${CMAKE_MATCH_1} % 10")
if(NOT CUDA_RELEASE MATCHES "^([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "CUDA_RELEASE is not major.minor: ${CUDA_RELEASE}")
endif()
math(EXPR driver_version "${CMAKE_MATCH_1} * 1000 + ${CMAKE_MATCH_2} * 10")

file(READ ${PTX} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from the CUDA kernels' PTX at build time.\n"
  "#include \"tensor/cuda_ptx.h\"\n\n"
  "namespace talmoro::tensor {\n\n"
  "extern const PtxNeeds kCudaKernelsNeeds{${compute_major}, ${compute_minor}, ${driver_version}};\n\n"
  "extern const char kCudaKernelsPtx[] = {\n${bytes}0x00};\n\n"
  "} // namespace talmoro::tensor\n")
