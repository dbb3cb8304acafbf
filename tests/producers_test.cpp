// Maps as the programs Debian ships write them: PIL, tifffile, ImageMagick,
// GraphicsMagick, GDAL, libtiff's tools, libvips, netpbm, cjpeg, jpegtran
// and FFmpeg, in their defaults and common options, at three sizes: below
// libtiff's 8 KiB strip chopping, 400 x 200, and 2000 x 1000 (past
// libjpeg's input buffer and one 6 MB strip). Each file converts to the
// plain evaluation of the formulas on the image library's own load of it
// (or, for the kinds the library reads plainly wrong, libtiff's), or is
// refused, as docs/guarantees.md says for its kind.
#include "cli/conversion_run.h"

#include "support/tool_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// What a producer's file must give.
enum class expected {
  library,  // the plain evaluation on the image library's load
  libtiff,  // the same on libtiff's RGBA reading, where the library's is wrong
  refused,  // "Filen … är inte en korrekt JPEG eller TIFF.", no result
};

// A producer command, run by /bin/sh in a directory holding the map as
// karta.ppm (8-bit RGB), karta16.ppm (16-bit RGB), karta.pgm (8-bit grey)
// and karta.rgb (raw RGB bytes), with {w} and {h} its size; it writes
// {out}, named by the row.
struct producer {
  const char* name;  // the file it writes, its extension the kind
  const char* command;
  expected result;
  // For a kind the library's load cannot read at all: a command writing
  // the same picture from {out} as ref.tif, in a kind it reads, whose load
  // stands for the library's.
  const char* reference = nullptr;
};

// Named by its file in a failure's message.
void PrintTo(const producer& p, std::ostream* out) { *out << p.name; }

#define PIL "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('karta.ppm'); "

const producer producers[] = {
    // PIL: its default TIFF is one uncompressed strip in every mode.
    {"pil-rgb.tif", PIL "im.save('{out}')\"", expected::library},
    {"pil-grey.tif", PIL "im.convert('L').save('{out}')\"", expected::library},
    {"pil-palette.tif", PIL "im.convert('P').save('{out}')\"", expected::library},
    {"pil-palette-adaptive.tif", PIL "im.quantize(64).save('{out}')\"", expected::library},
    {"pil-cmyk.tif", PIL "im.convert('CMYK').save('{out}')\"", expected::library},
    {"pil-bilevel.tif", PIL "im.convert('1').save('{out}')\"", expected::library},
    {"pil-rgba.tif", PIL "im.convert('RGBA').save('{out}')\"", expected::library},
    {"pil-grey16.tif", PIL "im.convert('L').convert('I').point(lambda v: v * 257).convert('I;16').save('{out}')\"",
     expected::library},
    {"pil-lzw.tif", PIL "im.save('{out}', compression='tiff_lzw')\"", expected::library},
    {"pil-deflate.tif", PIL "im.save('{out}', compression='tiff_adobe_deflate')\"", expected::library},
    {"pil-packbits.tif", PIL "im.save('{out}', compression='packbits')\"", expected::library},
    {"pil-jpeg-in-tiff.tif", PIL "im.save('{out}', compression='jpeg')\"", expected::library},
    {"pil-group4.tif", PIL "im.convert('1').save('{out}', compression='group4')\"", expected::library},
    {"pil.jpg", PIL "im.save('{out}')\"", expected::library},
    {"pil-progressive.jpg", PIL "im.save('{out}', progressive=True, quality=90)\"", expected::library},
    {"pil-444.jpg", PIL "im.save('{out}', quality=95, subsampling=0)\"", expected::library},
    {"pil-grey.jpg", PIL "im.convert('L').save('{out}')\"", expected::library},
    {"pil-cmyk.jpg", PIL "im.convert('CMYK').save('{out}')\"", expected::library},
    // tifffile: one strip of the whole picture, uncompressed, by default.
    {"tifffile.tif",
     "/usr/bin/python3 -c \"import numpy, tifffile; from PIL import Image; "
     "tifffile.imwrite('{out}', numpy.asarray(Image.open('karta.ppm')))\"",
     expected::library},
    {"tifffile-tiles.tif",
     "/usr/bin/python3 -c \"import numpy, tifffile; from PIL import Image; "
     "tifffile.imwrite('{out}', numpy.asarray(Image.open('karta.ppm')), tile=(16, 16), compression='zlib')\"",
     expected::library},
    // ImageMagick.
    {"im-none.tif", "convert karta.ppm -compress None {out}", expected::library},
    {"im.tif", "convert karta.ppm {out}", expected::library},
    {"im-lzw.tif", "convert karta.ppm -compress LZW {out}", expected::library},
    {"im-zip.tif", "convert karta.ppm -compress Zip {out}", expected::library},
    {"im-jpeg.tif", "convert karta.ppm -compress JPEG {out}", expected::library},
    {"im-rle.tif", "convert karta.ppm -compress RLE {out}", expected::library},
    {"im-grey.tif", "convert karta.ppm -colorspace Gray {out}", expected::library},
    {"im-palette.tif", "convert karta.ppm -type Palette {out}", expected::library},
    {"im-alpha.tif", "convert karta.ppm -alpha on {out}", expected::library},
    {"im-cmyk.tif", "convert karta.ppm -colorspace CMYK {out}", expected::library},
    {"im-16.tif", "convert karta16.ppm -depth 16 {out}", expected::library},
    {"im-cmyk-16.tif", "convert karta16.ppm -colorspace CMYK -depth 16 {out}", expected::library},
    {"im-tiles.tif", "convert karta.ppm -compress LZW -define tiff:tile-geometry=64x64 {out}", expected::library},
    {"im-cmyk-tiles.tif", "convert karta.ppm -colorspace CMYK -define tiff:tile-geometry=64x64 {out}",
     expected::libtiff},
    {"im-row-strips.tif", "convert karta.ppm -define tiff:rows-per-strip=1 {out}", expected::library},
    {"im-planar.tif", "convert karta.ppm -interlace Plane -compress LZW {out}", expected::library},
    {"im-msb.tif", "convert karta.ppm -define tiff:endian=msb {out}", expected::library},
    {"im-bilevel.tif", "convert karta.ppm -type Bilevel -compress Group4 {out}", expected::library},
    {"im.jpg", "convert karta.ppm {out}", expected::library},
    {"im-progressive.jpg", "convert karta.ppm -interlace JPEG {out}", expected::library},
    {"im-444.jpg", "convert karta.ppm -sampling-factor 4:4:4 -quality 95 {out}", expected::library},
    {"im-grey.jpg", "convert karta.ppm -colorspace Gray {out}", expected::library},
    {"im-cmyk.jpg", "convert karta.ppm -colorspace CMYK {out}", expected::library},
    // GraphicsMagick.
    {"gm-none.tif", "gm convert karta.ppm -compress None {out}", expected::library},
    {"gm-lzw.tif", "gm convert karta.ppm -compress LZW {out}", expected::library},
    {"gm-grey.tif", "gm convert karta.ppm -type Grayscale {out}", expected::library},
    {"gm-palette.tif", "gm convert karta.ppm -type Palette {out}", expected::library},
    {"gm.jpg", "gm convert karta.ppm {out}", expected::library},
    // GDAL.
    {"gdal.tif", "gdal_translate -q karta.ppm {out}", expected::library},
    {"gdal-one-strip.tif", "gdal_translate -q -co BLOCKYSIZE={h} karta.ppm {out}", expected::library},
    {"gdal-lzw.tif", "gdal_translate -q -co COMPRESS=LZW -co PREDICTOR=2 karta.ppm {out}", expected::library},
    {"gdal-deflate.tif", "gdal_translate -q -co COMPRESS=DEFLATE -co PREDICTOR=2 karta.ppm {out}", expected::library},
    {"gdal-zstd.tif", "gdal_translate -q -co COMPRESS=ZSTD karta.ppm {out}", expected::library},
    {"gdal-lzma.tif", "gdal_translate -q -co COMPRESS=LZMA karta.ppm {out}", expected::library},
    {"gdal-webp.tif", "gdal_translate -q -co COMPRESS=WEBP -co WEBP_LOSSLESS=YES karta.ppm {out}", expected::library},
    {"gdal-tiles.tif", "gdal_translate -q -co TILED=YES -co COMPRESS=LZW karta.ppm {out}", expected::library},
    {"gdal-planar.tif", "gdal_translate -q -co INTERLEAVE=BAND karta.ppm {out}", expected::library},
    {"gdal-ycbcr.tif", "gdal_translate -q -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR karta.ppm {out}", expected::library},
    {"gdal-bigtiff.tif", "gdal_translate -q -co BIGTIFF=YES -co COMPRESS=DEFLATE karta.ppm {out}", expected::library},
    {"gdal-16.tif", "gdal_translate -q -ot UInt16 -scale 0 255 0 65535 karta.ppm {out}", expected::library},
    {"gdal.jpg", "gdal_translate -q -of JPEG karta.ppm {out}", expected::library},
    // libtiff's tools, from a raw RGB file.
    {"raw2tiff.tif", "raw2tiff -w {w} -l {h} -b 3 -d byte -p rgb karta.rgb {out}", expected::library},
    {"tiffcp-one-strip.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c none -r {h} r.tif {out}",
     expected::library},
    {"tiffcp-bigtiff-one-strip.tif",
     "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -8 -c none -r {h} r.tif {out}", expected::library},
    {"tiffcp-row-strips.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c none -r 1 r.tif {out}",
     expected::library},
    {"tiffcp-lzw.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c lzw:2 r.tif {out}",
     expected::library},
    {"tiffcp-zip.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c zip r.tif {out}",
     expected::library},
    {"tiffcp-packbits.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c packbits r.tif {out}",
     expected::library},
    {"tiffcp-jpeg.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -c jpeg -r 16 r.tif {out}",
     expected::library},
    {"tiffcp-tiles.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -t -w 16 -l 16 r.tif {out}",
     expected::library},
    {"tiffcp-planar.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -p separate r.tif {out}",
     expected::library},
    {"tiffcp-planar-one-strip.tif",
     "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiffcp -p separate -r {h} r.tif {out}", expected::library},
    {"tiff2bw.tif", "raw2tiff -w {w} -l {h} -b 3 -c none -p rgb karta.rgb r.tif && tiff2bw r.tif {out}", expected::library},
    {"ppm2tiff.tif", "ppm2tiff karta.ppm {out}", expected::library},
    // libvips.
    {"vips.tif", "vips copy karta.ppm {out}", expected::library},
    {"vips-lzw.tif", "vips tiffsave karta.ppm {out} --compression lzw --predictor horizontal", expected::library},
    {"vips-tiles.tif", "vips tiffsave karta.ppm {out} --tile --tile-width 128 --tile-height 128 --compression deflate",
     expected::library},
    {"vips-jpeg.tif", "vips tiffsave karta.ppm {out} --compression jpeg", expected::library},
    {"vips-pyramid.tif", "vips tiffsave karta.ppm {out} --tile --pyramid --compression lzw", expected::library},
    {"vips-bigtiff.tif", "vips tiffsave karta.ppm {out} --bigtiff", expected::library},
    // libvips writes strips of 0 bytes for a codec its libtiff lacks, or
    // one that does not take colour, and exits 0 (but at the largest size,
    // where it fails): the library would show them black.
    {"vips-jp2k.tif", "vips tiffsave karta.ppm {out} --compression jp2k", expected::refused},
    {"vips-fax4.tif", "vips tiffsave karta.ppm {out} --compression ccittfax4", expected::refused},
    {"vips.jpg", "vips jpegsave karta.ppm {out}", expected::library},
    {"vips-progressive.jpg", "vips jpegsave karta.ppm {out} --interlace", expected::library},
    // netpbm.
    {"pnmtotiff.tif", "pnmtotiff karta.ppm > {out}", expected::library},
    {"pnmtotiff-one-strip.tif", "pnmtotiff -rowsperstrip {h} karta.ppm > {out}", expected::library},
    {"pnmtotiff-lzw.tif", "pnmtotiff -lzw karta.ppm > {out}", expected::library},
    {"pnmtotiff-flate.tif", "pnmtotiff -flate karta.ppm > {out}", expected::library},
    {"pnmtotiff-grey.tif", "pnmtotiff karta.pgm > {out}", expected::library},
    {"pnmtojpeg.jpg", "pnmtojpeg karta.ppm > {out}", expected::library},
    {"pnmtojpeg-progressive.jpg", "pnmtojpeg --progressive karta.ppm > {out}", expected::library},
    // libjpeg-turbo's cjpeg and jpegtran.
    {"cjpeg.jpg", "cjpeg karta.ppm > {out}", expected::library},
    {"cjpeg-progressive.jpg", "cjpeg -progressive karta.ppm > {out}", expected::library},
    {"cjpeg-arithmetic.jpg", "cjpeg -arithmetic karta.ppm > {out}", expected::library},
    {"cjpeg-progressive-arithmetic.jpg", "cjpeg -progressive -arithmetic karta.ppm > {out}", expected::library},
    {"cjpeg-grey.jpg", "cjpeg -grayscale karta.ppm > {out}", expected::library},
    {"cjpeg-444.jpg", "cjpeg -sample 1x1 -quality 98 karta.ppm > {out}", expected::library},
    {"cjpeg-restarts.jpg", "cjpeg -restart 1 -optimize karta.ppm > {out}", expected::library},
    {"jpegtran-progressive.jpg", "cjpeg karta.ppm > c.jpg && jpegtran -progressive c.jpg > {out}", expected::library},
    {"jpegtran-arithmetic.jpg", "cjpeg karta.ppm > c.jpg && jpegtran -arithmetic c.jpg > {out}", expected::library},
    {"jpegtran-restarts.jpg", "cjpeg karta.ppm > c.jpg && jpegtran -restart 2 -copy none c.jpg > {out}",
     expected::library},
    // Kinds the library's load cannot make 24-bit colour of, each against
    // the same samples laid out as 16-bit or 8-bit RGB, which it reads
    // (16-bit samples by their high byte): 16-bit grey (FFmpeg; the library
    // loads its samples, but has no conversion of them to colour), 12-bit
    // RGB (GDAL), 10-bit RGB (ImageMagick) and RGB tiles with one plane a
    // channel (GDAL), which it does not load at all. The 12 and 10 bits are
    // moved to the top of 16 (times 16 and 64, exact), so that the high
    // byte is their top eight bits.
    {"ffmpeg-grey16.tif", "ffmpeg -loglevel error -i karta.ppm -pix_fmt gray16le {out}", expected::library,
     "gdal_translate -q -b 1 -b 1 -b 1 -co PHOTOMETRIC=RGB {out} ref.tif"},
    {"gdal-12.tif", "gdal_translate -q -ot UInt16 -scale 0 255 0 4095 -co NBITS=12 karta.ppm {out}",
     expected::library, "gdal_translate -q -ot UInt16 -scale 0 4095 0 65520 -co PHOTOMETRIC=RGB {out} ref.tif"},
    {"im-10.tif", "convert karta.ppm -depth 10 {out}", expected::library,
     "gdal_translate -q -ot UInt16 -scale 0 1023 0 65472 -co PHOTOMETRIC=RGB {out} ref.tif"},
    {"gdal-planar-tiles.tif", "gdal_translate -q -co TILED=YES -co INTERLEAVE=BAND karta.ppm {out}",
     expected::library, "gdal_translate -q -co TILED=YES -co INTERLEAVE=PIXEL {out} ref.tif"},
};

#undef PIL

// The sizes: a strip below 8 KiB, a common small map, one past the
// libraries' thresholds; the scale keeps each result small.
struct map_size {
  int W, H;
  const char* scale;
};
const map_size sizes[] = {{48, 24, "1"}, {400, 200, "1"}, {2000, 1000, "5"}};

// The map's pixel (x from the left, y from the top): smooth colour with
// some fine detail, no channel constant.
void map_pixel(int x, int y, int W, int H, unsigned out[3]) {
  out[0] = static_cast<unsigned>(x * 255 / (W - 1));
  out[1] = static_cast<unsigned>(y * 255 / (H - 1));
  out[2] = static_cast<unsigned>((x * 7 + y * 13 + ((x * y) % 29)) & 255);
}

// The map in the directory in each of the inputs the commands take.
void write_inputs(const std::string& directory, int W, int H) {
  std::string rgb, rgb16, grey;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      unsigned p[3];
      map_pixel(x, y, W, H, p);
      for (const unsigned v : p) {
        rgb += static_cast<char>(v);
        rgb16 += static_cast<char>(v);
        rgb16 += static_cast<char>((v * 3 + x) & 255);
      }
      grey += static_cast<char>((p[0] + p[1] + p[2]) / 3);
    }
  }
  const std::string size = std::to_string(W) + " " + std::to_string(H);
  write_file(directory + "/karta.ppm", "P6\n" + size + "\n255\n" + rgb);
  write_file(directory + "/karta16.ppm", "P6\n" + size + "\n65535\n" + rgb16);
  write_file(directory + "/karta.pgm", "P5\n" + size + "\n255\n" + grey);
  write_file(directory + "/karta.rgb", rgb);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Producers : public testing::TestWithParam<producer> {};

TEST_P(Producers, EachFileConvertsOrIsRefusedAsItsKindSays) {
  const producer& p = GetParam();
  for (const map_size& size : sizes) {
    const std::string label = std::string(p.name) + " at " + std::to_string(size.W) + " x " + std::to_string(size.H);
    const std::string directory = scratch_directory();
    write_inputs(directory, size.W, size.H);
    std::string command = replaced(p.command, "{out}", p.name);
    command = replaced(replaced(command, "{w}", std::to_string(size.W)), "{h}", std::to_string(size.H));
    if (p.reference != nullptr) command += " && " + replaced(p.reference, "{out}", p.name);
    // Debian's programs, whatever else the PATH holds.
    const std::string shell = "cd '" + directory + "' && PATH=/usr/bin:/bin; (" + command + ") >producer.log 2>&1";
    const int made_status = std::system(shell.c_str());
    const std::string made = directory + "/" + p.name;
    // A producer of broken files may also fail on them (libvips does for
    // the larger sizes); what it leaves is refused all the same.
    if (p.result == expected::refused && made_status != 0 && access(made.c_str(), F_OK) != 0) {
      remove_tree(directory);
      continue;
    }
    ASSERT_TRUE(made_status == 0 || p.result == expected::refused)
        << label << ": " << command << "\n" << file_bytes(directory + "/producer.log");
    const tool_run run = run_tool({p.name, size.scale}, directory);
    EXPECT_EQ(run.err, "") << label;
    if (p.result == expected::refused) {
      EXPECT_EQ(run.out, not_jpeg_or_tiff(p.name)) << label;
      EXPECT_EQ(run.status, 1) << label;
      remove_tree(directory);
      continue;
    }
    EXPECT_EQ(run.out, ten_marks) << label;
    EXPECT_EQ(run.status, 0) << label;
    const std::vector<std::uint8_t> decoded = p.reference != nullptr           ? library_reading(directory + "/ref.tif")
                                              : p.result == expected::library ? library_reading(made)
                                                                              : rgba_reading(made);
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(size.W) * size.H * 3) << label << ": no reference reading";
    const int N = size.W / std::atoi(size.scale) / 20 * 20;
    std::vector<std::uint8_t> expected_pixels(static_cast<std::size_t>(N) * N * 3);
    ASSERT_TRUE(reference_fill(decoded.data(), size.W, size.H, 0, expected_pixels.data(), N)) << label;
    FIBITMAP* result = read_picture(directory + "/" + output_name(p.name));
    ASSERT_NE(result, nullptr) << label;
    EXPECT_TRUE(packed_pixels(result) == expected_pixels) << label << ": not the plain evaluation";
    FreeImage_Unload(result);
    remove_tree(directory);
  }
}

std::string test_name(const testing::TestParamInfo<producer>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Debian, Producers, testing::ValuesIn(producers), test_name);

}  // namespace
