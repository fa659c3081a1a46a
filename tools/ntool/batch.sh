# Sourced by the checks: one `ntool batch` serves every case of a check, so
# that a check starts ntool once instead of once per case.
#
#   ntool_batch_start NTOOL FOLDER   starts it (FOLDER: the check's scratch)
#   nt [-i IN] [-o OUT] [-e ERR] COMMAND ARGUMENT...
#                                    runs one case and returns its status
#   ntool_batch_stop                 ends it; fails when the batch did not
#                                    end well (a crash, a sanitizer report)
#
# nt behaves like "$ntool" COMMAND ARGUMENT... run in place: without -o its
# output comes out of nt's standard output, without -e its messages out of
# nt's standard error; -i - reads nt's standard input, without -i the case
# reads nothing. Cases run one after the other: never two nt at once (as in
# `nt ... | nt ...`).

ntool_batch_start() {
  ntool_batch_dir=$2/ntool-batch
  mkdir -p "$ntool_batch_dir"
  mkfifo "$ntool_batch_dir/cases" "$ntool_batch_dir/answers"
  "$1" batch < "$ntool_batch_dir/cases" > "$ntool_batch_dir/answers" &
  ntool_batch_pid=$!
  # Both ends open in the order the batch opens them.
  exec {ntool_batch_cases}> "$ntool_batch_dir/cases" {ntool_batch_answers}< "$ntool_batch_dir/answers"
  # A batch that ended makes the next write fail instead of killing the check.
  trap '' PIPE
}


nt() {
  local input='' output='' error='' own_output='' own_error='' line='' word status q="'\\''"
  while [ $# -gt 0 ]; do
    case $1 in
      -i) input=$2; shift 2 ;;
      -o) output=$2; shift 2 ;;
      -e) error=$2; shift 2 ;;
      *) break ;;
    esac
  done
  if [ "$input" = - ]; then
    input=$ntool_batch_dir/stdin
    cat > "$input"
  fi
  [ -n "$output" ] || { output=$ntool_batch_dir/stdout; own_output=1; }
  [ -n "$error" ] || { error=$ntool_batch_dir/stderr; own_error=1; }
  for word in "$@"; do
    line+="'${word//\'/$q}' "
  done
  [ -z "$input" ] || line+="<'${input//\'/$q}' "
  line+=">'${output//\'/$q}' 2>'${error//\'/$q}'"
  if ! printf '%s\n' "$line" >&"$ntool_batch_cases" 2>/dev/null || ! read -r status <&"$ntool_batch_answers"; then
    echo "ntool batch ended before answering: $*" >&2
    return 125
  fi
  [ -z "$own_output" ] || cat "$output"
  [ -z "$own_error" ] || cat "$error" >&2
  return "$status"
}

ntool_batch_stop() {
  [ -n "${ntool_batch_pid:-}" ] || return 0
  exec {ntool_batch_cases}>&- {ntool_batch_answers}<&-
  local status=0
  wait "$ntool_batch_pid" || status=$?
  ntool_batch_pid=
  if [ "$status" -ne 0 ]; then
    echo "ntool batch ended with status $status"
  fi
  return "$status"
}
