/* zlib as it is when memory runs out: preloaded into the tool, it takes
   the place of zlib's inflateInit_, which then fails as zlib's own does
   when it cannot allocate its state (Z_MEM_ERROR, no message). */
int inflateInit_(void* stream, const char* version, int stream_size) {
  (void)stream;
  (void)version;
  (void)stream_size;
  return -4;
}
