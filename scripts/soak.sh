#!/bin/bash
# The cycle's model test on a long run: random sequences of schedules,
# cancels, tool failures, slow tools, clock steps, use and restarts, checked
# against the fake host after every step. Not part of CI (it takes a while).
#
#   scripts/soak.sh [steps] [seed]      (default: 200000 steps, a seed from the clock)
set -euo pipefail
cd "$(dirname "$0")/.."
steps=${1:-200000}
seed=${2:-$(date +%s)}
cmake --preset dev >/dev/null
cmake --build --preset dev --target cycle_model_test
echo "soak: $steps steps, seed $seed"
NOCTWAKE_MODEL_STEPS=$steps NOCTWAKE_MODEL_SEED=$seed \
  build/dev/cycle_model_test --gtest_filter='cycleModel.RandomSequencesKeepThePromises'
