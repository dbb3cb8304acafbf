// The run's plan: its memory, its workers and their shares, from the
// source's size, the CPUs and what the machine grants; and the source
// window's fit once the decoders are set up.
#include "run/run.h"

#include "lanes/lanes.h"
#include "platform/memory.h"
#include "writing/writing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace {

constexpr unsigned long long MiB = 1ull << 20;
constexpr unsigned long long unknown = grant_unknown;

// The tables below are the plans of the baseline vector path, whose
// encoders compress two strips at a time, so that they hold on every
// processor; where the path in use compresses sixteen at once (AVX-512),
// the run may take wide bands instead (the last test here).
struct on_baseline_path {
  on_baseline_path() { use_vector_path(vector_path::baseline); }
  ~on_baseline_path() { use_vector_path(usual_vector_path()); }
};

TEST(RunPlan, TheRuleOrTheMachinesGrantLessItsMargin) {
  const on_baseline_path baseline;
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
      {43200, 21600, 43200, 64, {400 * MiB, 0}, 384 * MiB, true, 13, 96 * MiB},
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

// As many workers as CPUs, within the side and within what the budget for
// their own state holds, each worker's state as the pipeline's plan counts
// it (its band's rows, the fill's scratch, its encoder: about 1,070 KB at a
// side of 21600).
TEST(RunPlan, WorkersWithinTheSideAndTheMemory) {
  const on_baseline_path baseline;
  struct Row {
    unsigned cpus;
    int N;
    std::size_t budget;
    unsigned workers;
  } rows[] = {{1, 20, least_workers_budget, 1},      {0, 20, least_workers_budget, 1},
              {16, 10, least_workers_budget, 10},    {3, 21600, least_workers_budget, 3},
              {64, 21600, least_workers_budget, 23}, {64, 43200, least_workers_budget, 13},
              {64, 200000, least_workers_budget, 3}, {64, 86400, 51840000, 14},
              {15, 86400, 51840000, 14},             {64, 86400, 0, 1}};
  for (const Row& r : rows) {
    const pipeline_plan pipeline = plan_pipeline(r.N, 2 * r.N, r.N, result_strips(r.N), most_workers_for_cpus(r.cpus, r.N));
    EXPECT_EQ(pipeline.workers, std::min<unsigned>(std::max(r.cpus, 1u), r.N)) << r.cpus << " CPUs, N = " << r.N;
    EXPECT_EQ(workers_within(pipeline, r.budget), r.workers) << r.cpus << " CPUs, N = " << r.N;
  }
}

// The window gets what the memory leaves beside the rest of the run and the
// decoders; under the rule at least its least (the pipeline sees to that),
// under the machine's limit only where that fits: else with fewer workers,
// whose state and output window take less, else not at all. The least
// window is the widest span a band needs and a unit.
TEST(RunPlan, TheWindowFitsOrTheWorkersAreFewerOrTheRunCannotBe) {
  const on_baseline_path baseline;
  struct Row {
    int W, H, N;
    unsigned cpus;
    memory_grant granted;
    std::size_t decoder_bytes;
    int unit_rows;
    bool fits;
    unsigned workers;
  } rows[] = {
      // The least window of 21600 x 10800 at N = 21600: some 1500 rows, 93 MiB.
      {21600, 10800, 21600, 15, {unknown, 0}, 10 * MiB, 64, true, 15},
      {21600, 10800, 21600, 15, {unknown, 0}, 300 * MiB, 64, true, 15},  // the least window still given
      {21600, 10800, 21600, 15, {200 * MiB, 0}, 10 * MiB, 64, true, 15},
      {21600, 10800, 21600, 15, {150 * MiB, 0}, 10 * MiB, 64, true, 5},
      {21600, 10800, 21600, 15, {130 * MiB, 0}, 10 * MiB, 64, false, 1},
      {21600, 10800, 21600, 15, {180 * MiB, 8 * MiB}, 10 * MiB, 64, true, 3},
      {4000, 2000, 4000, 2, {50 * MiB, 0}, 1 * MiB, 64, true, 1},
      {4000, 2000, 4000, 2, {80 * MiB, 0}, 1 * MiB, 64, true, 2},
      {4000, 2000, 4000, 2, {20 * MiB, 0}, 1 * MiB, 64, false, 1},
      {43200, 21600, 43200, 15, {400 * MiB, 0}, 12 * MiB, 64, false, 1},
      {43200, 21600, 43200, 15, {600 * MiB, 0}, 12 * MiB, 64, true, 13},
  };
  for (const Row& r : rows) {
    const std::string name = std::to_string(r.W) + " x " + std::to_string(r.H) + ", " +
                             std::to_string(r.granted.bytes / MiB) + " MiB granted, units of " +
                             std::to_string(r.unit_rows) + " rows";
    const run_plan plan = plan_run(r.W, r.H, r.N, r.cpus, r.granted);
    const window_fit fit = fit_window(plan, r.decoder_bytes, r.unit_rows, false);
    const std::uint64_t least = costs_of(plan.pipeline, plan.workers, r.unit_rows).least_window;
    EXPECT_EQ(fit.fits, r.fits) << name << ", least " << least / (3 * r.W) << " rows";
    EXPECT_EQ(fit.workers, r.workers) << name << ", least " << least / (3 * r.W) << " rows";
    if (!fit.fits) continue;
    const std::uint64_t taken = rest_of_run_memory(plan, fit.workers, r.unit_rows) + r.decoder_bytes;
    // The window is all the memory leaves, and nothing where the decoders
    // leave nothing (the pipeline then gives it its least).
    if (taken < plan.memory) {
      EXPECT_EQ(taken + fit.window_budget, plan.memory) << name;
    } else {
      EXPECT_EQ(fit.window_budget, 0u) << name;
    }
    if (plan.bounded) {
      // Everything counted within what the machine grants.
      EXPECT_GE(fit.window_budget, least) << name;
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
  const run_plan rule = plan_run(21600, 10800, 21600, 15, {unknown, 0});
  EXPECT_GE(rest_of_run_memory(rule, 1, 64), 8 * MiB + 1800ull * 21600);
  const run_plan bounded = plan_run(21600, 10800, 21600, 15, {150 * MiB, 0});
  const run_plan stacks = plan_run(21600, 10800, 21600, 15, {150 * MiB, 8 * MiB});
  const std::uint64_t worker = bounded.pipeline.worker_bytes + 64 * sizeof(void*);
  for (unsigned workers = 1; workers <= 15; ++workers) {
    const std::uint64_t rest = rest_of_run_memory(bounded, workers, 64);
    // The program's 16 MiB, each worker's state, an output window of at
    // most 32 MiB.
    EXPECT_GT(rest, 16 * MiB + workers * worker) << workers;
    EXPECT_LE(rest, 16 * MiB + 32 * MiB + (workers + 1) * worker) << workers;
    // Under a limit on the mappings, each thread's stack besides.
    EXPECT_EQ(rest_of_run_memory(stacks, workers, 64), rest + (workers + 1) * 8 * MiB) << workers;
  }
}

// Where the path in use compresses sixteen strips at once, the run has a
// plan of bands of sixteen strips where each worker's share of the result
// is worth the lanes' memory (at a side of 2700 one worker's is, fifteen's
// are not), with a slot a worker and eight more; it takes it where, beside
// its larger workers' state and output window, the memory still gives the
// source window its ample rows with every planned worker: at a side of
// 21600 under the rule with one decoder (a JPEG's), not where the units
// are decoded in parallel (each worker's unit ahead) nor under a grant of
// 200 MiB. Elsewhere, and on every other path, the fit is the baseline's.
TEST(RunPlan, BandsAreWideWhereTheMemoryLeavesTheWindowItsAmpleRows) {
  struct Row {
    int N;
    unsigned cpus;
    std::uint64_t granted;
    bool parallel;
    bool planned;  // a plan of wide bands, on the lanes' path
    bool taken;
  } rows[] = {{21600, 1, unknown, false, true, true},   {21600, 4, unknown, false, true, true},
              {21600, 15, unknown, false, true, true},  {21600, 15, unknown, true, true, false},
              {21600, 15, 200 * MiB, false, true, false}, {2700, 1, unknown, false, true, true},
              {2700, 15, unknown, false, false, false}};
  const std::size_t decoder_bytes = 8 * MiB;
  const int unit_rows = 16;
  for (const Row& r : rows) {
    window_fit base;
    {
      const on_baseline_path baseline;
      const run_plan plan = plan_run(r.N, r.N / 2, r.N, r.cpus, {r.granted, 0});
      EXPECT_FALSE(plan.wide_pipeline.bands.wide);
      base = fit_window(plan, decoder_bytes, unit_rows, r.parallel);
      EXPECT_FALSE(base.wide);
    }
    for (const vector_path path : available_vector_paths()) {
      use_vector_path(path);
      const run_plan plan = plan_run(r.N, r.N / 2, r.N, r.cpus, {r.granted, 0});
      const window_fit fit = fit_window(plan, decoder_bytes, unit_rows, r.parallel);
      const std::string name = std::string(vector_path_name(path)) + ", N = " + std::to_string(r.N) + ", " +
                               std::to_string(r.cpus) + " CPUs" + (r.parallel ? ", parallel units" : "") +
                               (r.granted != unknown ? ", a grant" : "");
      const bool lanes = strips_compressed_at_once() == 16;
      const pipeline_plan& wide = plan.wide_pipeline;
      EXPECT_EQ(wide.bands.wide, lanes && r.planned) << name;
      EXPECT_EQ(fit.wide, lanes && r.taken) << name;
      if (wide.bands.wide) {
        // Bands of sixteen strips (fewer only toward the end), each
        // worker's state their rows and the lanes' dictionaries more than
        // the narrow plan's per strip.
        EXPECT_EQ(wide.bands.strips_per_band, 16) << name;
        EXPECT_EQ(output_slots(wide.bands, r.cpus), r.cpus == 1 ? 1 : static_cast<int>(r.cpus) + 8) << name;
        EXPECT_GE(wide.worker_bytes, 16 * wide.row_bytes + 16 * 65536) << name;
      }
      if (!fit.wide) {
        EXPECT_EQ(fit.workers, base.workers) << name;
        EXPECT_EQ(fit.window_budget, base.window_budget) << name;
        continue;
      }
      // Every planned worker, and the window all the rest: its ample rows
      // at least.
      EXPECT_EQ(fit.workers, plan.workers) << name;
      const std::uint64_t taken = rest_of_run_memory(plan, 1, unit_rows);  // the narrow plan's least
      EXPECT_GT(plan.memory, taken) << name;
      const std::uint64_t ample =
          static_cast<std::uint64_t>(ample_window_rows(r.N / 2, unit_rows, wide.needs, fit.workers, r.parallel)) * 3 *
          static_cast<std::uint64_t>(r.N);
      EXPECT_GE(fit.window_budget, ample) << name;
      const pipeline_costs costs = costs_of(wide, fit.workers, unit_rows);
      EXPECT_LE(16 * MiB + costs.output_window + costs.workers_state + decoder_bytes + fit.window_budget,
                plan.memory)
          << name;
    }
  }
  use_vector_path(usual_vector_path());
}

// glibc's allocator, not a sanitizer's (whose quarantine keeps what is freed).
#if defined(__GLIBC__) && !defined(KVADRAKART_SANITIZED) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(thread_sanitizer)
#define KVADRAKART_GLIBC_ALLOCATOR 1
#endif
#else
#define KVADRAKART_GLIBC_ALLOCATOR 1
#endif
#endif

#if defined(KVADRAKART_GLIBC_ALLOCATOR)
// The resident memory of this process, from /proc/self/statm.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Large blocks freed on a thread leave the process, as the plan counts
// them: without it glibc, once a large block was freed, takes the next
// ones from the thread's arena and keeps them there when they are freed
// below a block still in use (32 MiB here).
TEST(RunPlan, FreedLargeBlocksLeaveTheProcess) {
  return_large_blocks_when_freed();
  std::uint64_t kept = 0;
  std::thread([&kept] {
    constexpr std::size_t large = std::size_t{2} << 20;
    void* volatile first = std::malloc(2 * large);  // a freed large block, which would raise glibc's threshold
    std::free(first);
    const std::uint64_t before = resident_bytes();
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) {
      blocks.push_back(std::malloc(large));
      std::memset(blocks.back(), 1, large);
    }
    void* in_use = std::malloc(1024);  // above them, so that none is at the arena's end
    for (void* block : blocks) std::free(block);
    const std::uint64_t after = resident_bytes();
    kept = after > before ? after - before : 0;
    std::free(in_use);
  }).join();
  EXPECT_LT(kept, 4 * MiB);
}
#endif

}  // namespace

