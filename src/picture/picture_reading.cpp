#include "picture/reading.h"

#include "picture/data_checks.h"
#include "picture/tiff_reader.h"
#include "platform/platform.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <tiffio.h>

namespace {

std::FILE* file_of(fi_handle handle) { return static_cast<std::FILE*>(handle); }


FreeImageIO stream_io() {
  FreeImageIO io{};
  io.read_proc = stream_read;
  io.write_proc = stream_write;
  io.seek_proc = stream_seek;
  io.tell_proc = stream_tell;
  return io;
}

void DLL_CALLCONV ignore_library_message(FREE_IMAGE_FORMAT, const char*) {}

// Debian's build of the library keeps its assertions, and its decoders have a
// history of crashing on malformed files: calls on outside input are made
// with its faults contained and standard error silenced (an assertion's
// text is not the tool's). A fault makes the call count as failed.
template <typename Call>
contained_call call_library_contained(Call&& call) {
  return call_with_faults_contained([](void* context) { (*static_cast<Call*>(context))(); }, &call);
}


}  // namespace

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

void picture_unloader::operator()(FIBITMAP* picture) const { FreeImage_Unload(picture); }

void file_closer::operator()(std::FILE* stream) const { std::fclose(stream); }

file_ptr open_source(const char* path) { return file_ptr(open_source_file(path)); }

FREE_IMAGE_FORMAT identify_picture(std::FILE* stream) {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  FreeImageIO io = stream_io();
  if (call_library_contained([&] { format = FreeImage_GetFileTypeFromHandle(&io, static_cast<fi_handle>(stream), 0); }) !=
      contained_call::completed) {
    return FIF_UNKNOWN;
  }
  return format;
}

bool read_picture_size(FREE_IMAGE_FORMAT format, std::FILE* stream, int& width, int& height) {
  const long start = std::ftell(stream);
  if (start < 0) {
    return false;
  }
  if (format == FIF_TIFF) {
    // libtiff's reading of the directory: the image library's decoder is
    // not given a TIFF before its directory has been judged.
    const tiff_verdict verdict = judge_tiff(stream);
    width = verdict.width;
    height = verdict.height;
    return verdict.sized;
  }
#ifdef KVADRAKART_HAVE_LIBJPEG
  if (format == FIF_JPEG) {
    return read_jpeg_frame_size(stream, width, height);
  }
#endif
  FreeImageIO io = stream_io();
  FIBITMAP* header = nullptr;
  const contained_call call = call_library_contained(
      [&] { header = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), FIF_LOAD_NOPIXELS); });
  if (call != contained_call::completed || header == nullptr) {
    return false;
  }
  width = clamp_to_int(FreeImage_GetWidth(header));
  height = clamp_to_int(FreeImage_GetHeight(header));
  FreeImage_Unload(header);
  return std::fseek(stream, start, SEEK_SET) == 0;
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

picture_ptr load_picture(FREE_IMAGE_FORMAT format, std::FILE* stream, bool& cut_short) {
  cut_short = false;
  const long start = std::ftell(stream);
  if (start < 0 || (format != FIF_JPEG && format != FIF_TIFF)) {
    return nullptr;
  }
  // The image library draws damaged data without a word: the data is
  // checked first. A JPEG with no picture in it and a TIFF with a strip or
  // tile libtiff cannot decode are refused; a JPEG cut short is noted.
  if (format == FIF_JPEG) {
    const jpeg_data data = check_jpeg_data(stream);
    if (data == jpeg_data::no_data) {
      return nullptr;
    }
    cut_short = data == jpeg_data::cut_short;
  }
  const tiff_verdict verdict = format == FIF_TIFF ? judge_tiff(stream) : tiff_verdict{};
  const auto read_with_tool = [&]() -> picture_ptr {
    FIBITMAP* picture = nullptr;
    if (std::fseek(stream, start, SEEK_SET) != 0 ||
        call_library_contained([&] { picture = load_tiff_with_libtiff(stream); }) !=
            contained_call::completed) {
      return nullptr;
    }
    return picture_ptr(picture);
  };
  if (format == FIF_TIFF && verdict.route == tiff_route::tool_reader) {
    return read_with_tool();
  }
  if (format == FIF_TIFF && (verdict.route == tiff_route::refused || !tiff_blocks_decode(stream))) {
    return nullptr;
  }
  FreeImageIO io = stream_io();
  FIBITMAP* picture = nullptr;
  const contained_call call = call_library_contained([&] {
    FIBITMAP* decoded = FreeImage_LoadFromHandle(format, &io, static_cast<fi_handle>(stream), 0);
    if (decoded != nullptr && !FreeImage_HasPixels(decoded)) {
      FreeImage_Unload(decoded);
      decoded = nullptr;
    }
    picture = decoded == nullptr ? nullptr : as_24_bit_colour(decoded);
  });
  if (call == contained_call::completed) {
    return picture_ptr(picture);
  }
  // A crash may have left the library's state (and libtiff's, under it)
  // half-changed: nothing more is asked of it for this file. When the
  // library merely refused what it read, the tool's reader may still take
  // the file.
  if (call == contained_call::assertion && verdict.reader_takes) {
    return read_with_tool();
  }
  return nullptr;
}

source_raster raster_of(FIBITMAP* picture, std::vector<const std::uint8_t*>& rows) {
  const int H = clamp_to_int(FreeImage_GetHeight(picture));
  rows.resize(static_cast<std::size_t>(H));
  for (int r = 0; r < H; ++r) {
    rows[static_cast<std::size_t>(r)] = FreeImage_GetScanLine(picture, r);
  }
  return source_raster{rows.data(), clamp_to_int(FreeImage_GetWidth(picture)), H};
}
