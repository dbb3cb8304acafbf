#include "picture/identification.h"

#include "picture/picture_access.h"

#include <FreeImage.h>
#include <tiffio.h>

namespace {

std::FILE* file_of(fi_handle handle) { return static_cast<std::FILE*>(handle); }

unsigned DLL_CALLCONV stream_read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, file_of(handle)));
}

unsigned DLL_CALLCONV stream_write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, file_of(handle)));
}

int DLL_CALLCONV stream_seek(fi_handle handle, long offset, int origin) {
  return std::fseek(file_of(handle), offset, origin);
}

long DLL_CALLCONV stream_tell(fi_handle handle) { return std::ftell(file_of(handle)); }

void DLL_CALLCONV ignore_library_message(FREE_IMAGE_FORMAT, const char*) {}

}  // namespace

void prepare_image_library() {
  static bool prepared = false;
  if (prepared) {
    return;
  }
  prepared = true;
#ifdef FREEIMAGE_LIB
  // A static build of the library has no load-time initialisation of its own.
  FreeImage_Initialise(FALSE);
#endif
  FreeImage_SetOutputMessage(ignore_library_message);
  // libtiff writes the errors and warnings of handles without handlers of
  // their own (the image library's) to standard error unless told
  // otherwise; the tool's own readers and writer give theirs.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

identified_format identify_picture(std::FILE* stream) {
  FreeImageIO io{};
  io.read_proc = stream_read;
  io.write_proc = stream_write;
  io.seek_proc = stream_seek;
  io.tell_proc = stream_tell;
  switch (FreeImage_GetFileTypeFromHandle(&io, static_cast<fi_handle>(stream), 0)) {
    case FIF_JPEG:
      return identified_format::jpeg;
    case FIF_TIFF:
      return identified_format::tiff;
    default:  // the library's other formats, and none
      return identified_format::other;
  }
}
