// The store at its steady state (full, shared by many client processes) against Redis in the
// same run: hoard_bench steady.
#pragma once

namespace hoard_bench {

// "steady-owner" and "steady-worker" child processes; -1 when argv names neither.
int RunSteadyChild(int argc, char** argv);
// The steady-state phases; self: this program, for its child processes.
int RunSteady(int argc, char** argv, const char* self);

}  // namespace hoard_bench
