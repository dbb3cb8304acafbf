// The run's plan: the pipeline's plan, made once, the run's memory from the
// source's size and the machine's grant, its workers and their shares,
// from what that plan counts.
#include "run/run.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace {

// The program itself beside everything the plan counts: its code, the
// libraries' and the allocator's own memory and slack (about 10 MiB for a
// tiny map, measured), with room to spare. The machine's grant is taken
// less this margin.
constexpr std::uint64_t program_margin = std::uint64_t{16} << 20;

// The rest of the run as the rule's plan counts it: 1800 bytes per column
// of the source and 8 MiB (45 MiB for a width of 21600, 156 MiB for 86400),
// which holds the output window, the workers' state, the program and the
// allocator's slack on the machines measured.
constexpr std::uint64_t rest_fixed = std::uint64_t{8} << 20;
constexpr std::uint64_t rest_per_column = 1800;

// What the workers' own state may take: a third of the per-column part of
// what the rest of the run is given (rest_per_column W / 3; the fixed part
// is not shared out), and at least 24 MiB (49 MiB for a width of 86400, where it
// holds 17 workers at its side of 86400).
std::size_t workers_budget(int W) {
  const std::uint64_t third = rest_per_column * static_cast<std::uint64_t>(W) / 3;
  return static_cast<std::size_t>(std::max<std::uint64_t>(third, least_workers_budget));
}

}  // namespace

std::uint64_t memory_rule(int W, int H) {
  const std::uint64_t decoded = 3 * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H);
  return decoded / 5 + (std::uint64_t{64} << 20);
}

unsigned most_workers_for_cpus(unsigned cpus, int N) {
  return static_cast<unsigned>(std::min<std::int64_t>(std::max(cpus, 1u), std::max(N, 1)));
}

unsigned workers_within(const pipeline_plan& pipeline, std::size_t state_budget) {
  const std::size_t affordable = std::max<std::size_t>(1, state_budget / std::max<std::size_t>(pipeline.worker_bytes, 1));
  return static_cast<unsigned>(std::min<std::size_t>(pipeline.workers, affordable));
}

run_plan plan_run(int W, int H, int N, unsigned cpus, const memory_grant& granted) {
  run_plan plan{};
  pipeline_plans plans = plan_pipelines(N, W, H, result_strips(N), most_workers_for_cpus(cpus, N));
  plan.pipeline = std::move(plans.narrow);
  plan.wide_pipeline = std::move(plans.wide);
  plan.memory = memory_rule(W, H);
  plan.workers = workers_within(plan.pipeline, workers_budget(W));
  plan.granted = grant_unknown;
  if (granted.bytes != grant_unknown) {
    const std::uint64_t usable = granted.bytes > program_margin ? granted.bytes - program_margin : 0;
    plan.granted = usable;
    // Under a limit on the mappings the threads' stacks count whole beside
    // what the rule counts: a grant that holds the rule but not them binds
    // the plan as a smaller one does (the workers and a sequential
    // decoder's thread).
    const std::uint64_t stacks = (plan.workers + 1) * static_cast<std::uint64_t>(granted.thread_stack);
    if (usable < plan.memory + stacks) {
      plan.memory = usable;
      plan.bounded = true;
    }
  }
  plan.thread_stack = plan.bounded ? granted.thread_stack : 0;
  // The decoders' buffers take at most a quarter of the memory before they
  // are made fewer.
  plan.decoders_budget = static_cast<std::size_t>(plan.memory / 4);
  return plan;
}

bool decoders_fit(const run_plan& plan, std::size_t decoder_bytes, int unit_rows) {
  return plan.granted == grant_unknown || rest_of_run_memory(plan, 1, unit_rows) + decoder_bytes <= plan.granted;
}

std::uint64_t memory_promised(const run_plan& plan, std::size_t decoder_bytes, int unit_rows) {
  const std::uint64_t least_run = rest_of_run_memory(plan, 1, unit_rows) + decoder_bytes;
  return std::max(plan.memory, least_run) + program_margin;
}

namespace {

std::uint64_t rest_of_run(const run_plan& plan, const pipeline_plan& pipeline, unsigned workers, int unit_rows) {
  const std::uint64_t estimate = rest_fixed + rest_per_column * static_cast<std::uint64_t>(pipeline.W);
  // Counted part by part: where the workers are few, or the machine's limit
  // is what binds, this is what shrinks with them. A sequential decoder's
  // thread is one more.
  const pipeline_costs costs = costs_of(pipeline, workers, unit_rows);
  const std::uint64_t counted =
      program_margin + costs.output_window + costs.workers_state + (workers + 1) * plan.thread_stack;
  return plan.bounded ? counted : std::max(estimate, counted);
}

}  // namespace

std::uint64_t rest_of_run_memory(const run_plan& plan, unsigned workers, int unit_rows) {
  return rest_of_run(plan, plan.pipeline, workers, unit_rows);
}

const pipeline_plan& pipeline_of(const run_plan& plan, const window_fit& fit) {
  return fit.wide ? plan.wide_pipeline : plan.pipeline;
}

window_fit fit_window(const run_plan& plan, std::size_t decoder_bytes, int unit_rows, bool parallel) {
  // The wide bands take more of the workers' and the output window's
  // memory: only where the source window keeps the rows its workers can
  // use beside them, so that they never cost the run a worker or a row.
  const pipeline_plan& wide = plan.wide_pipeline;
  if (wide.bands.wide) {
    const std::uint64_t taken = rest_of_run(plan, wide, plan.workers, unit_rows) + decoder_bytes;
    const std::uint64_t ample =
        static_cast<std::uint64_t>(ample_window_rows(wide.H, unit_rows, wide.needs, plan.workers, parallel)) * 3 *
        static_cast<std::uint64_t>(std::max(wide.W, 0));
    if (taken + ample <= plan.memory) {
      return window_fit{true, plan.workers, static_cast<std::size_t>(plan.memory - taken), true};
    }
  }
  const std::uint64_t least = costs_of(plan.pipeline, plan.workers, unit_rows).least_window;
  for (unsigned workers = plan.workers; workers >= 1; --workers) {
    const std::uint64_t taken = rest_of_run_memory(plan, workers, unit_rows) + decoder_bytes;
    const std::uint64_t left = plan.memory > taken ? plan.memory - taken : 0;
    // Under the rule the window is what is left, and the pipeline gives it
    // at least its least (which the grant must hold where the decoders
    // take more than the rule); under the machine's limit that least must
    // fit.
    if (!plan.bounded) {
      if (taken <= plan.memory || plan.granted == grant_unknown || taken + least <= plan.granted) {
        return window_fit{true, workers, static_cast<std::size_t>(left), false};
      }
      continue;
    }
    if (left >= least) {
      return window_fit{true, workers, static_cast<std::size_t>(left), false};
    }
  }
  return window_fit{false, 1, 0, false};
}
