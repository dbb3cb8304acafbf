// The run's rules as plain functions: the scale, the side, the result's
// name and the progress marks.
#include "cli/conversion_run.h"

#include "support/tool_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Leading white space and one sign are accepted, then digits up to the first other character, so
// "3x" gives 3 but "- 5" gives 0. Text without digits gives 0 too. Values past either end of int
// clamp to INT_MAX or INT_MIN, where atoi itself is undefined.
TEST(Scale, ReadAsAtoiWouldButSaturated) {
  struct Row {
    const char* text;
    int expected;
  } rows[] = {
      {"2", 2},          {"0", 0},          {"abc", 0},          {"", 0},
      {"3x", 3},         {" 4", 4},         {"\t\n+7", 7},       {"-3", -3},
      {"- 5", 0},        {"+", 0},          {"007", 7},          {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},              {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},             {"-99999999999", INT_MIN},
  };
  for (const Row& r : rows) {
    // The quotes keep the empty and the blank-led rows legible in a failure message.
    EXPECT_EQ(parse_scale(r.text), r.expected) << '"' << r.text << '"';
  }
}

// The quotient is truncated toward zero, then cut to a multiple of 20: 1000 / 3 is 333 and gives
// 320, 1000 / 51 is 19 and gives 0. A negative divisor keeps its sign in the result.
TEST(Scale, TargetSideIsAMultipleOf20) {
  struct Row {
    int W, s, N;
  } rows[] = {
      {1000, 2, 500}, {1000, 3, 320}, {1000, 10, 100}, {1000, 51, 0},   {1000, -2, -500},
      {2, 1, 0},      {2000, 2, 1000}, {1000, INT_MAX, 0}, {1000, INT_MIN, 0}, {1000, -1, -1000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(target_side(r.W, r.s), r.N) << r.W << " / " << r.s;
  }
}

// Both slash kinds end the directory part. The last four characters then go whatever they are, so
// "karta.tiff" keeps its dot, while a name of three or fewer stays whole.
TEST(OutputName, Table) {
  struct Row {
    std::string path, name;
  } rows[] = {
      {"C:\\kartor\\värld.jpg", "grinten-värld.tif"},
      {"karta.tif", "grinten-karta.tif"},
      {"karta.tiff", "grinten-karta..tif"},
      {"data\\ab\\xyz", "grinten-xyz.tif"},
      {"\\karta.jpg", "grinten-karta.tif"},
      {"kartor\\.jpg", "grinten-.tif"},
      {"kartor/karta.jpg", "grinten-karta.tif"},
      {"/srv/kartor/värld.tif", "grinten-värld.tif"},
      {"kartor/ab", "grinten-ab.tif"},
      {"ab", "grinten-ab.tif"},
      {"abc", "grinten-abc.tif"},
      {"abcd", "grinten-.tif"},
      {"", "grinten-.tif"},
      {std::string(300, 'k') + ".jpg", "grinten-" + std::string(300, 'k') + ".tif"},
      // Whole characters of UTF-8 are cut, never bytes of one.
      {"kåxyz", "grinten-k.tif"},
      {"xåäöy", "grinten-x.tif"},
      {"kartor/åäöx", "grinten-.tif"},
      {"kartor/äöx", "grinten-äöx.tif"},
      {"карта.jpg", "grinten-карта.tif"},
      {"świat.jpg", "grinten-świat.tif"},
      {"карта", "grinten-к.tif"},
      {"C:karta.jpg", "grinten-C:karta.tif"},  // a drive is Windows' alone (docs/windows.md)
  };
  for (const Row& r : rows) {
    EXPECT_EQ(output_name(r.path), r.name) << r.path;
  }
}

// Mark k is due as row k (N / 10) begins: ten for a positive multiple of 20.
TEST(Progress, MarksAreDueAsTheLastRowOfEachTenthBegins) {
  struct Row {
    int written, N, due;
  } rows[] = {
      {0, 20, 0},      {1, 20, 1},       {2, 20, 1},    {3, 20, 2},      {19, 20, 10},
      {20, 20, 10},    {98, 1000, 0},    {99, 1000, 1}, {199, 1000, 2},  {998, 1000, 9},
      {999, 1000, 10}, {1000, 1000, 10},
  };
  for (const Row& r : rows) {
    // With 99 of 1000 rows written the hundredth begins, hence (99 + 1) / 100 = 1 mark; at 1000
    // written, 1001 / 100 still gives 10.
    EXPECT_EQ(progress_marks_due(r.written, r.N), r.due) << r.written << " of " << r.N;
  }
}

}  // namespace
