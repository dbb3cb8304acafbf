#include "picture/picture_access.h"

#include <chrono>
#include <climits>
#include <filesystem>
#include <system_error>

#ifdef KVADRAKART_HAVE_LIBTIFF
#include <tiffio.h>
#endif

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::FILE* file_of(fi_handle handle) { return static_cast<std::FILE*>(handle); }

void DLL_CALLCONV ignore_library_message(FREE_IMAGE_FORMAT, const char*) {}

// Forces what has been written to `stream` onto the disk.
bool sync_to_disk(std::FILE* stream) {
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return fsync(fileno(stream)) == 0;
#endif
}

// Makes a rename inside the current directory durable.
void sync_current_directory() {
#ifndef _WIN32
  const int directory = open(".", O_RDONLY);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
#endif
}

// Creates a new, empty temporary file in the current directory, open for
// reading and writing, and stores its name. The name is short, so it fits
// the file system even where the final name is long.
std::FILE* create_temporary(std::string& name) {
  const auto seed = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    name = ".kvadrakart-" + std::to_string((seed + attempt) % 1000000007ULL) + ".tmp";
    std::FILE* stream = std::fopen(name.c_str(), "w+bx");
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

int clamp_to_int(unsigned value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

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
  return FreeImage_GetFileTypeFromHandle(&io, static_cast<fi_handle>(stream), 0);
}

FIBITMAP* load_picture(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream) {
  FIBITMAP* decoded = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), 0);
  if (decoded == nullptr) {
    return nullptr;
  }
  if (!FreeImage_HasPixels(decoded)) {
    FreeImage_Unload(decoded);
    return nullptr;
  }
  return as_24_bit_colour(decoded);
}

int picture_width(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetWidth(picture)); }

int picture_height(FIBITMAP* picture) { return clamp_to_int(FreeImage_GetHeight(picture)); }

std::uint8_t* picture_bits(FIBITMAP* picture) { return FreeImage_GetBits(picture); }

int row_padding(FIBITMAP* picture) {
  return static_cast<int>(FreeImage_GetPitch(picture) - 3 * FreeImage_GetWidth(picture));
}

FIBITMAP* allocate_target(int N) {
  FIBITMAP* target = FreeImage_Allocate(N, N, 24, 0, 0, 0);
  if (target != nullptr && FreeImage_GetBits(target) == nullptr) {
    FreeImage_Unload(target);
    return nullptr;
  }
  return target;
}

bool save_tiff(FIBITMAP* picture, const std::string& name) {
  std::string temporary;
  std::FILE* stream = create_temporary(temporary);
  if (stream == nullptr) {
    return false;
  }
  FreeImageIO io = stream_io();
  // The library's own verdict is not enough: its TIFF writer has been seen to
  // report success on a file it could not finish. Every write goes through
  // the stream, so the stream's error state tells whether all of them landed.
  bool saved = FreeImage_SaveToHandle(FIF_TIFF, picture, &io, static_cast<fi_handle>(stream), 0) != FALSE;
  saved = saved && std::ferror(stream) == 0;
  saved = std::fflush(stream) == 0 && saved;
  saved = saved && sync_to_disk(stream);
  saved = std::fclose(stream) == 0 && saved;

  std::error_code error;
  if (saved) {
    std::filesystem::rename(temporary, name, error);
    saved = !error;
  }
  if (!saved) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  sync_current_directory();
  return true;
}

void release_picture(FIBITMAP* picture) {
  if (picture != nullptr) {
    FreeImage_Unload(picture);
  }
}
