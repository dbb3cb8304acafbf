# Sourced by the scripts: runs a command with its output in a log, and on a
# failure shows the log's end.   logged LOG COMMAND [ARGUMENTS...]
logged() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "failed: $*" >&2
    echo "the whole log: $log" >&2
    return 1
  fi
}

# The passed and failed counts of a ctest log's summary line:
#   ctest_counts LOG   prints "PASSED FAILED"
ctest_counts() {
  sed -n 's/^.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*$/\1 \2/p' "$1" | tail -n 1 |
    awk '{print $2 - $1, $1}'
}
