#include "cli/texts.h"
#include "platform/console_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  std::vector<const char*> every{texts::usage_example, texts::usage_command, texts::usage_rules,
                                 texts::progress_ruler, texts::progress_mark};
  for (const message* m : messages::every) every.push_back(m->text);
  for (const char* text : every) {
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
