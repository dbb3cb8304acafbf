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
