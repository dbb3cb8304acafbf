// The run's plan: its memory, its workers and their shares, from the
// source's size, the CPUs and what the machine grants; and the source
// window's fit once the decoders are set up.
#include "run/run.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

constexpr unsigned long long MiB = 1ull << 20;
constexpr unsigned long long unknown = ULLONG_MAX;

TEST(RunPlan, TheRuleOrTheMachinesGrantLessItsMargin) {
  struct Row {
    int W, H, N;
    unsigned cpus;
    memory_grant granted;
    std::uint64_t memory;
    bool bounded;
    unsigned workers;
    std::size_t decoders;  // the decoders' budget: a quarter of the memory
  } rows[] = {
      // A fifth of the decoded source and 64 MiB, as many workers as CPUs.
      {21600, 10800, 21600, 15, {unknown, 0}, 207076864, false, 15, 51769216},
      {21600, 10800, 21600, 15, {8192 * MiB, 0}, 207076864, false, 15, 51769216},
      // The machine's grant less 16 MiB for the program, where that is less.
      {21600, 10800, 21600, 15, {150 * MiB, 0}, 134 * MiB, true, 15, 33 * MiB + 512 * 1024},
      // Under a limit on the mappings, the rule and the 16 threads' stacks
      // (the workers and a decoder's) of 8 MiB each: held by 400 MiB, not
      // by 300.
      {21600, 10800, 21600, 15, {400 * MiB, 8 * MiB}, 207076864, false, 15, 51769216},
      {21600, 10800, 21600, 15, {300 * MiB, 8 * MiB}, 284 * MiB, true, 15, 71 * MiB},
      {4000, 2000, 4000, 2, {50 * MiB, 0}, 34 * MiB, true, 2, 8 * MiB + 512 * 1024},
      {4000, 2000, 4000, 2, {10 * MiB, 0}, 0, true, 2, 0},
      {43200, 21600, 43200, 64, {400 * MiB, 0}, 384 * MiB, true, 17, 96 * MiB},
      {2000, 1000, 1000, 1, {unknown, 0}, 68308864, false, 1, 17077216},
  };
  for (const Row& r : rows) {
    const std::string name = std::to_string(r.W) + " x " + std::to_string(r.H) + " on " + std::to_string(r.cpus) +
                             " CPUs, " + std::to_string(r.granted.bytes / MiB) + " MiB granted";
    const run_plan plan = plan_run(r.W, r.H, r.N, r.cpus, r.granted);
    EXPECT_EQ(plan.memory, r.memory) << name;
    EXPECT_EQ(plan.bounded, r.bounded) << name;
    EXPECT_EQ(plan.workers, r.workers) << name;
    EXPECT_EQ(plan.decoders_budget, r.decoders) << name;
    EXPECT_EQ(plan.thread_stack, r.bounded ? r.granted.thread_stack : 0) << name;
  }
}

// The window gets what the memory leaves beside the rest of the run and the
// decoders; under the rule at least one band's rows whatever is left (the
// pipeline sees to that), under the machine's limit only where those fit:
// else with fewer workers, whose bands and state take less, else not at all.
TEST(RunPlan, TheWindowFitsOrTheWorkersAreFewerOrTheRunCannotBe) {
  struct Row {
    int W, H, N;
    unsigned cpus;
    memory_grant granted;
    std::size_t decoder_bytes;
    int least_rows;
    bool fits;
    unsigned workers;
  } rows[] = {
      {21600, 10800, 21600, 15, {unknown, 0}, 10 * MiB, 1500, true, 15},
      {21600, 10800, 21600, 15, {unknown, 0}, 300 * MiB, 1500, true, 15},  // the least window still given
      {21600, 10800, 21600, 15, {150 * MiB, 0}, 10 * MiB, 400, true, 15},
      {21600, 10800, 21600, 15, {150 * MiB, 0}, 10 * MiB, 1500, false, 1},
      {21600, 10800, 21600, 15, {150 * MiB, 8 * MiB}, 10 * MiB, 400, true, 5},
      {4000, 2000, 4000, 2, {50 * MiB, 0}, 1 * MiB, 280, true, 1},
      {4000, 2000, 4000, 2, {80 * MiB, 0}, 1 * MiB, 280, true, 2},
      {4000, 2000, 4000, 2, {20 * MiB, 0}, 1 * MiB, 280, false, 1},
      {43200, 21600, 43200, 15, {400 * MiB, 0}, 12 * MiB, 2825, false, 1},
      {43200, 21600, 43200, 15, {600 * MiB, 0}, 12 * MiB, 2825, true, 15},
  };
  for (const Row& r : rows) {
    const std::string name = std::to_string(r.W) + " x " + std::to_string(r.H) + ", " +
                             std::to_string(r.granted.bytes / MiB) + " MiB granted, least " +
                             std::to_string(r.least_rows) + " rows";
    const run_plan plan = plan_run(r.W, r.H, r.N, r.cpus, r.granted);
    const row_sink sink = result_sink(r.N, nullptr);
    const window_fit fit =
        fit_window(plan, r.W, r.N, r.decoder_bytes, sink, [&](unsigned) { return r.least_rows; });
    EXPECT_EQ(fit.fits, r.fits) << name;
    EXPECT_EQ(fit.workers, r.workers) << name;
    if (!fit.fits) continue;
    const std::uint64_t taken = rest_of_run(plan, r.W, r.N, sink, fit.workers) + r.decoder_bytes;
    // The window is all the memory leaves, and nothing where the decoders
    // leave nothing (the pipeline then gives it its least).
    if (taken < plan.memory) {
      EXPECT_EQ(taken + fit.window_budget, plan.memory) << name;
    } else {
      EXPECT_EQ(fit.window_budget, 0u) << name;
    }
    if (plan.bounded) {
      // Everything counted within what the machine grants.
      EXPECT_GE(fit.window_budget, static_cast<std::uint64_t>(r.least_rows) * 3 * r.W) << name;
      EXPECT_LE(taken + fit.window_budget, plan.memory) << name;
    }
  }
}

// The rest of the run: under the rule never less than its estimate (1800
// bytes a column and 8 MiB); where the machine's limit binds, counted part
// by part: the program's 16 MiB, the output window (about 32 MiB at most,
// however many workers), each worker's state, and under an address-space
// limit each thread's stack.
TEST(RunPlan, TheRestOfTheRunIsCountedPartByPart) {
  const row_sink sink = result_sink(21600, nullptr);
  const run_plan rule = plan_run(21600, 10800, 21600, 15, {unknown, 0});
  EXPECT_GE(rest_of_run(rule, 21600, 21600, sink, 1), 8 * MiB + 1800ull * 21600);
  const run_plan bounded = plan_run(21600, 10800, 21600, 15, {150 * MiB, 0});
  const run_plan stacks = plan_run(21600, 10800, 21600, 15, {150 * MiB, 8 * MiB});
  for (unsigned workers = 1; workers <= 15; ++workers) {
    const std::uint64_t rest = rest_of_run(bounded, 21600, 21600, sink, workers);
    // The program's 16 MiB, each worker's state of some 32 bytes a column,
    // an output window of at most 33 MiB.
    EXPECT_GT(rest, 16 * MiB + workers * 32ull * 21600) << workers;
    EXPECT_LE(rest, 16 * MiB + 33 * MiB + workers * (32ull * 21600 + 128 * 1024)) << workers;
    // Under a limit on the mappings, each thread's stack besides.
    EXPECT_EQ(rest_of_run(stacks, 21600, 21600, sink, workers), rest + (workers + 1) * 8 * MiB) << workers;
  }
}

}  // namespace
