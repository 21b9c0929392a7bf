#!/usr/bin/env bash
# Runs the named test programs of a build folder, JOBS at a time, each with
# its output in <build>/sanitizer-logs/<name>.log; lists those that failed.
set -uo pipefail
build=$1
jobs=$2
shift 2
logs="$build/sanitizer-logs"
mkdir -p "$logs"
run_one() {
  local build=$1 logs=$2 name=$3 program
  program=$(find "$build/tests" "$build/kestrun" -name "$name" -type f -perm -u+x 2>/dev/null | head -1)
  [ -n "$program" ] && program=$(realpath "$program")
  if [ -z "$program" ]; then echo "missing: $name"; return 1; fi
  if (cd "$(dirname "$program")" && "$program") > "$logs/$name.log" 2>&1; then
    echo "passed: $name"
  else
    echo "FAILED: $name (see $logs/$name.log)"
    return 1
  fi
}
export -f run_one
printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$logs" {}
