// Placeholders for the image library's plugins that this build leaves out.
// Each registers under its own format name and can neither identify, load
// nor save anything, so that the formats after it keep their numbers
// (FIF_TIFF stays 18). So the Windows build identifies none of these
// formats: a PNG given to it is "not a JPEG or TIFF" without the library
// ever recognising it. Today every build refuses PNG the same way, but a
// format the tool reads one day through one of these plugins would be
// read on Linux and refused on Windows alone, until its plugin is built
// here too.
#include "FreeImage.h"
#include "Plugin.h"

#define KVADRAKART_PLACEHOLDER_PLUGIN(init, name)                                          \
  static const char* DLL_CALLCONV init##_format() { return name; }                        \
  void DLL_CALLCONV init(Plugin* plugin, int) { plugin->format_proc = init##_format; }

KVADRAKART_PLACEHOLDER_PLUGIN(InitJNG, "JNG")
KVADRAKART_PLACEHOLDER_PLUGIN(InitMNG, "MNG")
KVADRAKART_PLACEHOLDER_PLUGIN(InitPNG, "PNG")
KVADRAKART_PLACEHOLDER_PLUGIN(InitEXR, "EXR")
KVADRAKART_PLACEHOLDER_PLUGIN(InitJ2K, "J2K")
KVADRAKART_PLACEHOLDER_PLUGIN(InitJP2, "JP2")
KVADRAKART_PLACEHOLDER_PLUGIN(InitRAW, "RAW")
KVADRAKART_PLACEHOLDER_PLUGIN(InitWEBP, "WEBP")
KVADRAKART_PLACEHOLDER_PLUGIN(InitJXR, "JPEG-XR")
