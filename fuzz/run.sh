#!/usr/bin/env bash
# Runs each libFuzzer target from its seed corpus for a bounded time.
# usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...
# New inputs stay in BUILD_DIR/corpus/<target>, findings in BUILD_DIR/artifacts.
# Exits non-zero when any target finds a crash, a leak, a hang or runs out of memory.
set -uo pipefail
build=$1 seconds=$2
shift 2
mkdir -p "$build/artifacts"
status=0
for t in "$@"; do
  mkdir -p "$build/corpus/$t"
  echo "== fuzz_$t ($seconds s)"
  # JSON inputs may be long enough to nest tens of thousands of levels; the
  # default bound (4 KiB, or the largest seed) could never reach such depths.
  case $t in
    hook_payload|agent_event|node_protocol|event_stream|config_files) max_len=(-max_len=131072) ;;
    *) max_len=() ;;
  esac
  out=$("$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${max_len[@]}" \
        -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
        "$build/corpus/$t" "fuzz/corpus/$t" 2>&1)
  rc=$?
  grep -E '^stat::(number_of_executed_units|new_units_added)' <<<"$out"
  if [[ $rc -ne 0 ]]; then
    tail -n 60 <<<"$out"
    echo "fuzz_$t: failed (exit $rc); inputs in $build/artifacts"
    status=1
  fi
done
exit $status
