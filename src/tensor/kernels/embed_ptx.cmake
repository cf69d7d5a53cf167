# cmake -DPTX=<file> -DOUT=<file.cpp> -P embed_ptx.cmake: writes a C++ source that
# holds the PTX text as a NUL-ended byte array (no string literal, whose length
# compilers limit).
file(READ ${PTX} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from the CUDA kernels' PTX at build time.\n"
  "#include \"tensor/cuda_ptx.h\"\n\n"
  "namespace talmoro::tensor {\n\n"
  "extern const char kCudaKernelsPtx[] = {\n${bytes}0x00};\n\n"
  "} // namespace talmoro::tensor\n")
