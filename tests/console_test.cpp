#include "cli/texts.h"
#include "platform/console_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConsoleEncoding, CodePage850BytesForTheSwedishLetters) {
  struct Row {
    const char* utf8;
    std::string expected;
  } rows[] = {
      {"på", "p\x86"},
      {"användning", "anv\x84ndning"},
      {"för", "f\x94r"},
      {"ÅÄÖ", "\x8F\x8E\x99"},
      {"é ü", "\x82 \x81"},
      {"plain ASCII\n", "plain ASCII\n"},
      {"€", "?"},            // not in code page 850
      {"\xC3", "?"},         // a sequence cut short
      {"a\xFF" "b", "a?b"},  // a byte that starts no sequence
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encode_for_console(row.utf8, console_encoding::code_page_850), row.expected) << row.utf8;
  }
}

// Every text must survive the trip to code page 850 without a '?'.
TEST(ConsoleEncoding, EveryTextFitsCodePage850) {
  for (const char* text :
       {texts::usage_example, texts::usage_command, texts::usage_rules, texts::cannot_open,
        texts::not_jpeg_or_tiff, texts::wrong_shape, texts::scale_replaced, texts::target_too_small,
        texts::out_of_memory, texts::save_failed, texts::picture_cut_short, texts::picture_corrupt,
        texts::source_changed,
        texts::progress_ruler, texts::progress_mark,
        texts::range_error_low, texts::range_error_high}) {
    EXPECT_EQ(encode_for_console(text, console_encoding::code_page_850).find('?'), std::string::npos)
        << text;
  }
}

// The argument is inserted as printf would (a % in it is no format), and
// reaches the console in its encoding as the text around it does: in code
// page 850 on Windows, '?' for what it cannot show; byte for byte elsewhere.
TEST(ConsoleOutput, ArgumentIsInsertedInTheConsolesEncoding) {
  const bool cp850 = console_encoding_here() == console_encoding::code_page_850;
  struct Case {
    const char* name;
    std::string on_850, elsewhere;
  } cases[] = {
      {"kart%d\\värld.jpg", "kart%d\\v\x84rld.jpg", "kart%d\\värld.jpg"},
      {"карта.jpg", "?????.jpg", "карта.jpg"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    print_text_with(texts::cannot_open, c.name);
    const std::string is = cp850 ? "\x84r" : "är";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Filnamnet " + (cp850 ? c.on_850 : c.elsewhere) + " " + is + " inte korrekt.\n")
        << c.name;
  }
}

}  // namespace
