#include "picture/picture_access.h"

#include "platform/platform.h"

#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef KVADRAKART_HAVE_LIBTIFF
#include <tiffio.h>
#endif
#ifdef KVADRAKART_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace {

std::FILE* file_of(fi_handle handle) { return static_cast<std::FILE*>(handle); }

int clamp_to_int(unsigned value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

void DLL_CALLCONV ignore_library_message(FREE_IMAGE_FORMAT, const char*) {}

// Creates a new, empty temporary file in the current directory, open for
// reading and writing and registered for removal on interruption, and stores
// its name. The name is short, so it fits the file system even where the
// final name is long.
std::FILE* create_temporary(std::string& name) {
  const auto seed = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    name = ".kvadrakart-" + std::to_string((seed + attempt) % 1000000007ULL) + ".tmp";
    std::FILE* stream = create_file_removed_on_interruption(name.c_str());
    if (stream != nullptr) {
      return stream;
    }
    std::error_code ignored;
    if (!std::filesystem::exists(name, ignored)) {
      break;  // not a name clash: the directory does not take new files
    }
  }
  name.clear();
  return nullptr;
}

// The write callback of a save: as stream_write, and each time the file
// grows past another 4 MiB the disk write of what is there so far is
// started, so that the final flush to the disk has little left to wait for.
unsigned DLL_CALLCONV save_write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  const unsigned written = stream_write(buffer, size, count, handle);
  constexpr long step = 4L << 20;
  std::FILE* stream = file_of(handle);
  const long end = std::ftell(stream);
  const long start = end - static_cast<long>(written) * static_cast<long>(size);
  if (end > 0 && start >= 0 && end / step != start / step) {
    start_writing_to_disk(stream);
  }
  return written;
}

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
#ifdef KVADRAKART_HAVE_LIBTIFF
  // The TIFF codec writes its errors and warnings (among them some sixty
  // "unknown tag" lines per TIFF) to standard error unless told otherwise.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
#endif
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
    return false;
  }
  width = clamp_to_int(FreeImage_GetWidth(header));
  height = clamp_to_int(FreeImage_GetHeight(header));
  FreeImage_Unload(header);
  return start >= 0 && std::fseek(stream, start, SEEK_SET) == 0;
}

FIBITMAP* load_picture(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream) {
  FIBITMAP* picture = nullptr;
  const bool completed = call_library_contained([&] {
    FIBITMAP* decoded = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), 0);
    if (decoded != nullptr && !FreeImage_HasPixels(decoded)) {
      FreeImage_Unload(decoded);
      decoded = nullptr;
    }
    picture = decoded == nullptr ? nullptr : as_24_bit_colour(decoded);
  });
  return completed ? picture : nullptr;
}

int picture_width(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetWidth(picture)); }

int picture_height(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetHeight(picture)); }

std::uint8_t* picture_bits(FIBITMAP* picture) { return FreeImage_GetBits(picture); }

int row_padding(FIBITMAP* picture) {
  return static_cast<int>(FreeImage_GetPitch(picture) - 3 * FreeImage_GetWidth(picture));
}

FIBITMAP* allocate_target(int N) {
  // The pixel memory is left unwritten here: the fill writes every byte, and
  // the pages are then first touched by the fill's threads, in parallel,
  // instead of being zeroed here by one.
  if (N <= 0 || static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(N) > SIZE_MAX / 3) {
    return nullptr;
  }
  const std::size_t pitch = 3 * static_cast<std::size_t>(N);
  auto* bits = static_cast<BYTE*>(std::malloc(pitch * static_cast<std::size_t>(N)));
  if (bits == nullptr) {
    return nullptr;
  }
  FIBITMAP* target = FreeImage_ConvertFromRawBitsEx(FALSE, bits, FIT_BITMAP, N, N, static_cast<int>(pitch), 24,
                                                    FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
  if (target == nullptr || FreeImage_GetBits(target) != bits) {
    release_picture(target);
    std::free(bits);
    return nullptr;
  }
  return target;
}

void release_target(FIBITMAP* target) {
  if (target != nullptr) {
    BYTE* bits = FreeImage_GetBits(target);
    FreeImage_Unload(target);  // frees the header only: the bits are the tool's own
    std::free(bits);
  }
}

bool save_tiff(FIBITMAP* picture, const std::string& name) {
  std::string temporary;
  std::FILE* stream = create_temporary(temporary);
  if (stream == nullptr) {
    return false;
  }
  FreeImageIO io = stream_io();
  io.write_proc = save_write;
  // The library's own verdict is not enough: its TIFF writer has been seen to
  // report success on a file it could not finish. Every write goes through
  // the stream, so the stream's error state tells whether all of them landed.
  bool saved = false;
  const bool completed = call_library_contained(
      [&] { saved = FreeImage_SaveToHandle(FIF_TIFF, picture, &io, static_cast<fi_handle>(stream), 0) != FALSE; });
  saved = saved && completed;
  saved = saved && std::ferror(stream) == 0;
  saved = std::fflush(stream) == 0 && saved;
  saved = saved && flush_file_to_disk(stream);
  saved = std::fclose(stream) == 0 && saved;

  if (!settle_registered_file(temporary.c_str(), name.c_str(), saved)) {
    return false;
  }
  flush_current_directory();
  return true;
}

void release_picture(FIBITMAP* picture) {
  if (picture != nullptr) {
    FreeImage_Unload(picture);
  }
}
