// JPEG through libjpeg: the error manager, the source read at offsets, the
// header, the rows and how the data ended.
//
// libjpeg reports an error by calling the error manager, which jumps back
// to the setjmp of the call into libjpeg that met it. The frames it jumps
// across are libjpeg's own and the C callbacks below; the frames that call
// setjmp hold only plain C data (pointers, counts, the libjpeg structures
// themselves), and every C++ object of the reader lives above them, so no
// destructor is ever skipped.
#include "picture/jpeg/jpeg_reader.h"

#include "platform/files.h"

#include <csetjmp>
#include <cstddef>
#include <new>

#include <jpeglib.h>
// (after jpeglib.h, which it needs)
#include <jerror.h>

namespace {

// libjpeg's errors jump back through `back` (all but one: see
// on_jpeg_error); of its warnings, the data ending early (at the end of the file, or at a marker inside a scan) is
// noted, with whether the first row of blocks had been read whole by then,
// and so are its warnings of corrupt data. The arithmetic decoder warns of
// no marker it meets: a marker that no scan is followed by, met before its
// scan's last row, is noted by the progress watch below, with where the
// file goes on after it.
struct jpeg_failure {
  jpeg_error_mgr manager;  // first: libjpeg's err points here
  std::jmp_buf back;
  bool hit_marker;
  bool reached_end;
  bool no_data;
  bool out_of_memory;
  bool end_met_early;
  bool corrupt;
  std::uint64_t after_end;  // the file offset just past that marker
};

// The source: the file read at offsets into a buffer of its own.
constexpr std::size_t input_chunk = 64u << 10;
struct jpeg_input {
  jpeg_source_mgr manager;  // first: libjpeg's src points here
  const source_file* file;
  std::uint64_t offset;
  bool started;
  bool stopped;  // the file is read no further: its end stands in for the rest
  JOCTET bytes[input_chunk];
};

// libjpeg calls its progress monitor before each row of blocks it reads
// and each call for rows: the watch looks at what the entropy decoder has
// met meanwhile.
struct jpeg_watch {
  jpeg_progress_mgr manager;  // first: libjpeg's progress points here
  jpeg_failure* failure;
  const jpeg_input* input;
};

enum class jpeg_colours { grey, colour, cmyk };

}  // namespace

struct jpeg_reader {
  jpeg_decompress_struct decoder;
  jpeg_failure failure;
  jpeg_input input;
  jpeg_watch watch;
  bool created;
  bool started;
  jpeg_colours colours;
  int first_scan_components;  // components in the first scan (fewer: a multi-scan sequential file)
  bool direct;                // libjpeg writes the rows in the bitmap's own layout
  JSAMPARRAY line;            // one output row, in libjpeg's own pool, where it does not
  std::size_t state_bytes;
  bool finished;        // read to its end, libjpeg's state of the picture released
  bool cut_when_done;   // whether it was cut short, judged before that release
};

void jpeg_reader_closer::operator()(jpeg_reader* reader) const {
  if (reader->created) {
    jpeg_destroy_decompress(&reader->decoder);
  }
  delete reader;
}

namespace {

extern "C" void on_jpeg_error(j_common_ptr common) {
  auto* failure = reinterpret_cast<jpeg_failure*>(common->err);
  // A marker libjpeg does not know is the one error the image library's
  // load lets pass: libjpeg then goes on past it, as if it were not there.
  // The picture is read the same way, and its data said to be wrong.
  if (common->err->msg_code == JERR_UNKNOWN_MARKER) {
    failure->corrupt = true;
    return;
  }
  failure->out_of_memory = common->err->msg_code == JERR_OUT_OF_MEMORY;
  std::longjmp(failure->back, 1);
}

// The warnings that say the data is wrong, not only short.
bool tells_of_corrupt_data(int code) {
  return code == JWRN_ARITH_BAD_CODE || code == JWRN_BOGUS_PROGRESSION || code == JWRN_EXTRANEOUS_DATA ||
         code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC || code == JWRN_NOT_SEQUENTIAL;
}

extern "C" void on_jpeg_message(j_common_ptr common, int level) {
  if (level != -1) {
    return;  // trace messages
  }
  auto* failure = reinterpret_cast<jpeg_failure*>(common->err);
  const int code = common->err->msg_code;
  failure->corrupt = failure->corrupt || tells_of_corrupt_data(code);
  if (code == JWRN_BOGUS_PROGRESSION) {
    // A scan that repeats or contradicts the ones before it, as the scan
    // begins: the file is read no further, so that a file of many such
    // scans costs no more than its sound part. The decoder meets the end
    // of its data at once (each scan starts from the source's own bytes).
    auto* input = reinterpret_cast<jpeg_input*>(reinterpret_cast<j_decompress_ptr>(common)->src);
    input->stopped = true;
    input->manager.bytes_in_buffer = 0;
    return;
  }
  if (code == JWRN_JPEG_EOF) {
    failure->reached_end = true;
    const auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    // The arithmetic decoder says nothing of the marker that stands in for
    // the missing data either: the file ending in the first row of blocks
    // leaves no row whole.
    if (decoder->arith_code) {
      failure->no_data = failure->no_data || (decoder->input_scan_number <= 1 && decoder->input_iMCU_row == 0);
    }
  } else if (code == JWRN_HIT_MARKER && !failure->hit_marker) {
    const auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
    failure->hit_marker = true;
    failure->no_data = decoder->input_scan_number <= 1 && decoder->input_iMCU_row == 0;
  }
}

// Whether a marker can follow a scan's data: a restart marker, the next
// scan's header and its tables, comments and application data, EOI; any
// other (another file's SOI, a frame header) ends the picture.
bool may_follow_a_scan(int marker) {
  return (marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7) || (marker >= JPEG_APP0 && marker <= JPEG_APP0 + 15) ||
         marker == JPEG_EOI || marker == JPEG_COM || marker == 0xDA /* SOS */ || marker == 0xC4 /* DHT */ ||
         marker == 0xCC /* DAC */ || marker == 0xDB /* DQT */ || marker == 0xDC /* DNL */ || marker == 0xDD /* DRI */;
}

// An EOI, or a marker no scan can be followed by, that the arithmetic
// decoder has met in a scan while more than its last row was still to come
// (for a whole scan it meets the marker after its data within the last
// row, however flat that row is).
extern "C" void watch_progress(j_common_ptr common) {
  const auto* decoder = reinterpret_cast<j_decompress_ptr>(common);
  auto* watch = reinterpret_cast<jpeg_watch*>(common->progress);
  jpeg_failure& failure = *watch->failure;
  const int marker = decoder->unread_marker;
  if (!decoder->arith_code || failure.end_met_early || marker == 0 ||
      (marker != JPEG_EOI && may_follow_a_scan(marker)) || decoder->input_iMCU_row + 1 >= decoder->total_iMCU_rows) {
    return;
  }
  failure.end_met_early = true;
  failure.after_end = watch->input->offset - watch->input->manager.bytes_in_buffer;
}

extern "C" void start_input(j_decompress_ptr) {}

// As libjpeg's own file source does: at the end of the file a warning and
// an EOI marker in place of the missing data; an empty file is an error.
extern "C" boolean fill_input(j_decompress_ptr decoder) {
  auto* input = reinterpret_cast<jpeg_input*>(decoder->src);
  std::size_t got = input->stopped ? 0 : read_file_at(input->file, input->offset, input->bytes, sizeof input->bytes);
  if (got == 0 && input->stopped) {
    input->bytes[0] = 0xFF;
    input->bytes[1] = JPEG_EOI;
    got = 2;
  } else if (got == 0) {
    if (!input->started) {
      ERREXIT(decoder, JERR_INPUT_EMPTY);
    }
    WARNMS(decoder, JWRN_JPEG_EOF);
    input->bytes[0] = 0xFF;
    input->bytes[1] = JPEG_EOI;
    got = 2;
  } else {
    input->offset += got;
  }
  input->started = true;
  input->manager.next_input_byte = input->bytes;
  input->manager.bytes_in_buffer = got;
  return TRUE;
}

extern "C" void skip_input(j_decompress_ptr decoder, long count) {
  if (count <= 0) {
    return;
  }
  auto* input = reinterpret_cast<jpeg_input*>(decoder->src);
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= input->manager.bytes_in_buffer) {
    input->manager.next_input_byte += wanted;
    input->manager.bytes_in_buffer -= wanted;
    return;
  }
  // Past the buffer: the next fill reads from beyond the skipped bytes.
  input->offset += wanted - input->manager.bytes_in_buffer;
  input->manager.bytes_in_buffer = 0;
}

extern "C" void end_input(j_decompress_ptr) {}

void use_input(jpeg_reader& reader, const source_file* file, std::uint64_t start) {
  jpeg_input& input = reader.input;
  input.file = file;
  input.offset = start;
  input.started = false;
  input.stopped = false;
  input.manager.init_source = start_input;
  input.manager.fill_input_buffer = fill_input;
  input.manager.skip_input_data = skip_input;
  input.manager.resync_to_restart = jpeg_resync_to_restart;
  input.manager.term_source = end_input;
  input.manager.bytes_in_buffer = 0;
  input.manager.next_input_byte = nullptr;
  reader.decoder.src = &input.manager;
}

source_outcome failed(const jpeg_reader& reader, source_outcome otherwise) {
  return reader.failure.out_of_memory ? source_outcome::no_memory : otherwise;
}

// The part of the header reading that libjpeg may jump out of.
source_outcome read_header_steps(jpeg_reader& reader, const source_file* file, std::uint64_t start) {
  jpeg_decompress_struct& decoder = reader.decoder;
  if (setjmp(reader.failure.back) != 0) {
    return failed(reader, source_outcome::not_a_picture);
  }
  jpeg_create_decompress(&decoder);
  reader.created = true;
  use_input(reader, file, start);
  reader.watch.manager.progress_monitor = watch_progress;
  reader.watch.failure = &reader.failure;
  reader.watch.input = &reader.input;
  decoder.progress = &reader.watch.manager;
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) {
    return source_outcome::not_a_picture;
  }
  return source_outcome::ready;
}

source_outcome start_steps(jpeg_reader& reader) {
  jpeg_decompress_struct& decoder = reader.decoder;
  if (setjmp(reader.failure.back) != 0) {
    return failed(reader, source_outcome::damaged);
  }
  // The image library's settings for its default load.
  decoder.dct_method = JDCT_IFAST;
  decoder.do_fancy_upsampling = FALSE;
#if defined(JCS_EXTENSIONS)
  // libjpeg-turbo converts colour and grey to the bitmap's blue-green-red
  // itself, with the same values it gives as red-green-blue, straight into
  // the rows.
  if ((reader.colours == jpeg_colours::colour && decoder.out_color_space == JCS_RGB) ||
      (reader.colours == jpeg_colours::grey && decoder.out_color_space == JCS_GRAYSCALE)) {
    decoder.out_color_space = JCS_EXT_BGR;
    reader.direct = true;
  }
#endif
  if (!jpeg_start_decompress(&decoder)) {
    return source_outcome::damaged;
  }
  reader.line = (*decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
                                             decoder.output_width * static_cast<JDIMENSION>(decoder.output_components), 1);
  return source_outcome::ready;
}

// Whether the data ended before the picture did, judged on libjpeg's state
// of the picture (see jpeg_damage).
bool judged_cut_short(const jpeg_reader* reader) {
  const jpeg_failure& failure = reader->failure;
  if (failure.hit_marker) {
    return true;
  }
  const jpeg_decompress_struct& decoder = reader->decoder;
  if (decoder.arith_code && reader->started) {
    // In every scan, whole or not, the arithmetic decoder reads on into the
    // marker after its data and stuffs zeros beyond it: the file ending
    // where the final EOI is due cannot be told from a cut, and counts as
    // one; an EOI it meets before its scan's last row, with more of the
    // file after it, was written into the scan, and so was a marker no
    // scan is followed by.
    std::uint8_t byte = 0;
    if (failure.reached_end ||
        (failure.end_met_early && read_file_at(reader->input.file, failure.after_end, &byte, 1) == 1)) {
      return true;
    }
  }
  if (!failure.reached_end || !reader->started) {
    return false;
  }
  // The file ended where a marker was due: after the last scan (only the
  // EOI missing, which loses nothing) or between two scans.
  if (decoder.progressive_mode) {
    // Every coefficient of every component refined to its last bit.
    for (int c = 0; c < decoder.num_components; ++c) {
      for (int k = 0; k < DCTSIZE2; ++k) {
        if (decoder.coef_bits[c][k] != 0) return true;
      }
    }
    return false;
  }
  if (reader->first_scan_components < decoder.num_components) {
    // A sequential file in several scans: whole once the scan of its last
    // component has been read.
    for (int i = 0; i < decoder.comps_in_scan; ++i) {
      if (decoder.cur_comp_info[i]->component_index == decoder.num_components - 1) return false;
    }
    return true;
  }
  return false;
}

// Reads the file on from the last row to its end, as the library's load
// does, once the cut has been judged on libjpeg's state of the picture,
// which this releases. An error there (a table that cannot be read) makes
// the file damaged, as the library loads no picture of it then; but a
// second file's start after a cut (the SOI libjpeg refuses to see twice)
// leaves the cut as it is.
source_outcome finish_steps(jpeg_reader& reader) {
  jpeg_decompress_struct& decoder = reader.decoder;
  reader.cut_when_done = judged_cut_short(&reader);
  reader.finished = true;
  if (setjmp(reader.failure.back) != 0) {
    if (reader.failure.out_of_memory) return source_outcome::no_memory;
    return decoder.err->msg_code == JERR_SOI_DUPLICATE && reader.cut_when_done ? source_outcome::ready
                                                                                     : source_outcome::damaged;
  }
  jpeg_finish_decompress(&decoder);
  return source_outcome::ready;
}

// Decodes `count` rows into libjpeg's line and converts each; plain data only.
source_outcome row_steps(jpeg_reader& reader, int count, std::uint8_t* const* rows) {
  jpeg_decompress_struct& decoder = reader.decoder;
  if (setjmp(reader.failure.back) != 0) {
    return failed(reader, source_outcome::damaged);
  }
  const JDIMENSION W = decoder.output_width;
  if (reader.direct) {
    for (int r = 0; r < count;) {
      const JDIMENSION got =
          jpeg_read_scanlines(&decoder, const_cast<JSAMPARRAY>(rows + r), static_cast<JDIMENSION>(count - r));
      if (got == 0) {
        return source_outcome::damaged;
      }
      r += static_cast<int>(got);
    }
    return reader.failure.no_data ? source_outcome::damaged : source_outcome::ready;
  }
  for (int r = 0; r < count; ++r) {
    if (jpeg_read_scanlines(&decoder, reader.line, 1) != 1) {
      return source_outcome::damaged;
    }
    const JSAMPLE* in = reader.line[0];
    std::uint8_t* out = rows[r];
    switch (reader.colours) {
      case jpeg_colours::grey:
        for (JDIMENSION x = 0; x < W; ++x) {
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
        }
        break;
      case jpeg_colours::colour: {
        const int step = decoder.output_components;
        for (JDIMENSION x = 0; x < W; ++x, in += step) {
          out[3 * x] = in[2];
          out[3 * x + 1] = in[1];
          out[3 * x + 2] = in[0];
        }
        break;
      }
      case jpeg_colours::cmyk:
        for (JDIMENSION x = 0; x < W; ++x, in += 4) {
          const unsigned K = in[3];
          out[3 * x] = static_cast<std::uint8_t>(K * in[2] / 255);
          out[3 * x + 1] = static_cast<std::uint8_t>(K * in[1] / 255);
          out[3 * x + 2] = static_cast<std::uint8_t>(K * in[0] / 255);
        }
        break;
    }
  }
  return reader.failure.no_data ? source_outcome::damaged : source_outcome::ready;
}

// The bytes libjpeg holds for a picture decoded through coefficient arrays
// (progressive and multi-scan files), as its coefficient controller asks
// its memory manager for them: a block of 64 two-byte coefficients for
// every 8 x 8 block of every component, its blocks across and down rounded
// up to whole sampling units.
std::size_t coefficient_bytes(const jpeg_decompress_struct& decoder) {
  const auto rounded_up = [](std::size_t blocks, int factor) {
    const auto unit = static_cast<std::size_t>(factor > 0 ? factor : 1);
    return (blocks + unit - 1) / unit * unit;
  };
  std::size_t bytes = 0;
  for (int c = 0; c < decoder.num_components; ++c) {
    const jpeg_component_info& component = decoder.comp_info[c];
    bytes += rounded_up(component.width_in_blocks, component.h_samp_factor) *
             rounded_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
  }
  return bytes;
}

}  // namespace

jpeg_header read_jpeg_header(const source_file* file, std::uint64_t start) {
  jpeg_reader_ptr reader(new (std::nothrow) jpeg_reader{});
  if (reader == nullptr) {
    return jpeg_header{source_outcome::no_memory, nullptr};
  }
  jpeg_failure& failure = reader->failure;
  reader->decoder.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_jpeg_error;
  failure.manager.emit_message = on_jpeg_message;
  source_outcome outcome = read_header_steps(*reader, file, start);
  if (outcome != source_outcome::ready) {
    return jpeg_header{outcome, std::move(reader)};
  }
  const jpeg_decompress_struct& decoder = reader->decoder;
  const J_COLOR_SPACE space = decoder.jpeg_color_space;
  if (decoder.num_components == 1) {
    reader->colours = jpeg_colours::grey;
  } else if ((space == JCS_CMYK || space == JCS_YCCK) && decoder.num_components == 4) {
    reader->colours = jpeg_colours::cmyk;
  } else if (decoder.num_components == 3 || decoder.num_components == 4) {
    reader->colours = jpeg_colours::colour;
  } else {
    outcome = source_outcome::refused;  // two components, or more than four: no colour picture
  }
  reader->first_scan_components = decoder.comps_in_scan;
  const bool buffered = decoder.progressive_mode || decoder.comps_in_scan < decoder.num_components;
  const std::size_t W = decoder.image_width;
  reader->state_bytes = (buffered ? coefficient_bytes(decoder) : 0) + 64 * W * 4 + (1u << 20);
  return jpeg_header{outcome, std::move(reader)};
}

// A JPEG's sides are at most 65535.
int jpeg_width(const jpeg_reader* reader) { return static_cast<int>(reader->decoder.image_width); }
int jpeg_height(const jpeg_reader* reader) { return static_cast<int>(reader->decoder.image_height); }

source_outcome start_jpeg(jpeg_reader* reader) {
  const source_outcome outcome = start_steps(*reader);
  reader->started = outcome == source_outcome::ready;
  return outcome;
}

std::size_t jpeg_state_bytes(const jpeg_reader* reader) { return reader->state_bytes; }

source_outcome read_jpeg_rows(jpeg_reader* reader, int count, std::uint8_t* const* rows) {
  if (!reader->started || reader->finished) {
    return source_outcome::damaged;
  }
  const source_outcome read = row_steps(*reader, count, rows);
  if (read != source_outcome::ready || reader->decoder.output_scanline < reader->decoder.output_height) {
    return read;
  }
  return finish_steps(*reader);
}

source_damage jpeg_damage(const jpeg_reader* reader) {
  if (reader->input.stopped) {
    return source_damage::corrupt;  // its scans out of order, the rest not read
  }
  if (reader->finished ? reader->cut_when_done : judged_cut_short(reader)) {
    return source_damage::cut_short;
  }
  return reader->failure.corrupt ? source_damage::corrupt : source_damage::none;
}
