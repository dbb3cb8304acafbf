#include "picture/picture_access.h"

#include "picture/tiff_reader.h"
#include "platform/platform.h"

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include <tiffio.h>
#ifdef KVADRAKART_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace {

std::FILE* file_of(fi_handle handle) { return static_cast<std::FILE*>(handle); }

int clamp_to_int(unsigned value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

void DLL_CALLCONV ignore_library_message(FREE_IMAGE_FORMAT, const char*) {}

// Debian's build of the library keeps its assertions, and its decoders have a
// history of crashing on malformed files: calls on outside input are made
// with its faults contained and standard error silenced (an assertion's
// text is not the tool's). A fault makes the call count as failed.
template <typename Call>
bool call_library_contained(Call&& call) {
  return call_with_faults_contained([](void* context) { (*static_cast<Call*>(context))(); }, &call);
}

#ifdef KVADRAKART_HAVE_LIBJPEG
// The JPEG decoder's own reading of the markers up to the image data, which
// gives the frame's size without setting up the decoder. Errors jump back
// here instead of ending the process, and its messages are dropped.
struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

extern "C" void on_jpeg_error(j_common_ptr decoder) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(decoder->err)->back, 1);
}

extern "C" void on_jpeg_message(j_common_ptr, int) {}

bool read_jpeg_frame_size(std::FILE* stream, int& width, int& height) {
  jpeg_decompress_struct decoder{};
  jpeg_failure failure{};
  decoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_jpeg_error;
  failure.manager.emit_message = on_jpeg_message;
  if (setjmp(failure.back) != 0) {
    jpeg_destroy_decompress(&decoder);
    return false;
  }
  jpeg_create_decompress(&decoder);
  jpeg_stdio_src(&decoder, stream);
  const bool read = jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK;
  if (read) {
    width = clamp_to_int(decoder.image_width);
    height = clamp_to_int(decoder.image_height);
  }
  jpeg_destroy_decompress(&decoder);
  return read;
}
#endif

// Converts a decoded picture of any supported pixel type to 24-bit colour,
// releasing the original. nullptr when the type has no such conversion.
FIBITMAP* as_24_bit_colour(FIBITMAP* decoded) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(decoded);
  if (type == FIT_BITMAP && FreeImage_GetBPP(decoded) == 24) {
    return decoded;
  }
  FIBITMAP* converted = nullptr;
  if (type == FIT_UINT16) {
    // 16-bit greyscale goes through the library's 8-bit greyscale.
    FIBITMAP* grey = FreeImage_ConvertTo8Bits(decoded);
    if (grey != nullptr) {
      converted = FreeImage_ConvertTo24Bits(grey);
      FreeImage_Unload(grey);
    }
  } else if (type == FIT_BITMAP || type == FIT_RGB16 || type == FIT_RGBA16) {
    converted = FreeImage_ConvertTo24Bits(decoded);
  }
  FreeImage_Unload(decoded);
  return converted;
}

}  // namespace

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

FreeImageIO stream_io() {
  FreeImageIO io{};
  io.read_proc = stream_read;
  io.write_proc = stream_write;
  io.seek_proc = stream_seek;
  io.tell_proc = stream_tell;
  return io;
}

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
  // The TIFF codec writes its errors and warnings (among them some sixty
  // "unknown tag" lines per TIFF) to standard error unless told otherwise.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

FREE_IMAGE_FORMAT identify_picture(FreeImageIO& io, std::FILE* stream) {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  if (!call_library_contained([&] { format = FreeImage_GetFileTypeFromHandle(&io, static_cast<fi_handle>(stream), 0); })) {
    return FIF_UNKNOWN;
  }
  return format;
}

bool read_picture_size(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream, int& width, int& height) {
  const long start = std::ftell(stream);
#ifdef KVADRAKART_HAVE_LIBJPEG
  if (format == FIF_JPEG) {
    // The library's header-only JPEG load sets up (and zeroes) the whole
    // decoder for progressive files: gigabytes for a hostile header.
    const bool read = read_jpeg_frame_size(stream, width, height);
    return read && start >= 0 && std::fseek(stream, start, SEEK_SET) == 0;
  }
#endif
  FIBITMAP* header = nullptr;
  const bool completed = call_library_contained(
      [&] { header = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), FIF_LOAD_NOPIXELS); });
  if (!completed || header == nullptr) {
    // A layout the library does not read may still be one libtiff reads.
    bool read = false;
    if (format == FIF_TIFF && start >= 0 && std::fseek(stream, start, SEEK_SET) == 0) {
      call_library_contained([&] { read = read_tiff_size_with_libtiff(stream, width, height); });
    }
    return read;
  }
  width = clamp_to_int(FreeImage_GetWidth(header));
  height = clamp_to_int(FreeImage_GetHeight(header));
  FreeImage_Unload(header);
  return start >= 0 && std::fseek(stream, start, SEEK_SET) == 0;
}

bool memory_can_hold_picture(int W, int H) {
  if (W <= 0 || H <= 0) {
    return true;
  }
  const std::uint64_t pitch = (3 * static_cast<std::uint64_t>(W) + 3) / 4 * 4;
  const std::uint64_t bytes = pitch * static_cast<std::uint64_t>(H);
  if (bytes > SIZE_MAX) {
    return false;
  }
  void* probe = std::malloc(static_cast<std::size_t>(bytes));
  std::free(probe);
  return probe != nullptr;
}

FIBITMAP* load_picture(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream) {
  const long start = std::ftell(stream);
  FIBITMAP* picture = nullptr;
  bool decoded_by_library = false;
  const bool completed = call_library_contained([&] {
    FIBITMAP* decoded = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), 0);
    if (decoded != nullptr && !FreeImage_HasPixels(decoded)) {
      FreeImage_Unload(decoded);
      decoded = nullptr;
    }
    decoded_by_library = decoded != nullptr;
    picture = decoded == nullptr ? nullptr : as_24_bit_colour(decoded);
  });
  if (completed && picture != nullptr) {
    return picture;
  }
  // No bitmap from the library for a TIFF: tiles, separate planes or a
  // sample size it does not read may still be decoded through libtiff. (A
  // bitmap of a pixel type with no 24-bit reading stays refused.)
  if (format != FIF_TIFF || (completed && decoded_by_library) || start < 0 || std::fseek(stream, start, SEEK_SET) != 0) {
    return nullptr;
  }
  FIBITMAP* fallback = nullptr;
  const bool fallback_completed =
      call_library_contained([&] { fallback = load_tiff_with_libtiff(stream, as_24_bit_colour); });
  return fallback_completed ? fallback : nullptr;
}

int picture_width(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetWidth(picture)); }

int picture_height(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetHeight(picture)); }

std::uint8_t* picture_bits(FIBITMAP* picture) { return FreeImage_GetBits(picture); }

int row_padding(FIBITMAP* picture) {
  return static_cast<int>(FreeImage_GetPitch(picture) - 3 * FreeImage_GetWidth(picture));
}

void release_picture(FIBITMAP* picture) {
  if (picture != nullptr) {
    FreeImage_Unload(picture);
  }
}
