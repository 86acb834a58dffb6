#!/usr/bin/env bash
# Runs each libFuzzer target built in build/fuzz for the given number of seconds, one at a time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 seconds, every target)
# New interesting inputs go to build/fuzz/corpus/TARGET (the committed seeds in fuzz/corpus/TARGET
# are read, never written); a fault leaves its input as build/fuzz/crashes/TARGET-crash-*. Copy
# a fixed fault's input into fuzz/corpus/TARGET so that the test command replays it.
# fuzz/dict/TARGET.dict, where present, lists tokens of the format for the mutator.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for t in "${targets[@]}"; do
  if [ ! -x "build/fuzz/fuzz_$t" ]; then
    echo "no fuzz target $t (targets: $(cd fuzz && ls *.cpp | sed 's/\.cpp$//' | tr '\n' ' '))" >&2
    exit 2
  fi
done
mkdir -p build/fuzz/crashes
status=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  echo "== $t: ${seconds}s"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  # Seconds per input well above any real one: a slower input is a hang worth reporting.
  if ! build/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="build/fuzz/crashes/$t-" "build/fuzz/corpus/$t" "fuzz/corpus/$t"; then
    echo "== $t: fault found, input in build/fuzz/crashes/" >&2
    status=1
  fi
done
exit $status
