# Sourced by the interop cases (official_receiver_case.sh, official_sender_case.sh): their
# common start and end, and checks on what a receiver printed and saved.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_case KEEP: the case's folder in work, KEEP when given (left behind) or a temporary one;
# loopback up with multicast, as the runtimes need it.
start_case() {
  case_keep=$1
  if [ -n "$case_keep" ]; then
    mkdir -p "$case_keep"
    work=$(cd "$case_keep" && pwd)
  else
    work=$(mktemp -d /tmp/lumavex-interop.XXXXXX)
  fi
  ip link set lo up
  ip link set lo multicast on
}

# stop_sender: ends the case's sender, $sender, when there is one, and waits for it.
stop_sender() {
  [ -n "${sender:-}" ] || return 0
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  sender=""
}

# finish_case: the end of every case, whatever way it ends (a trap on EXIT).
finish_case() {
  stop_sender
  stop_official_peer
  [ -n "$case_keep" ] || rm -rf "$work"
  return 0
}

#
#   check_summary WHO LINE 'KEY OP VALUE'...
#
# OP is one of = != < <= > >=, numeric when both sides are numbers. Prints one line on standard
# error for each check that fails, naming WHO (the receiver), and returns the number failed.
check_summary() {
  local who=$1 line=$2 check key op want have failures=0
  local numeric='^-?[0-9]+([.][0-9]+)?$'
  shift 2
  for check in "$@"; do
    read -r key op want <<< "$check"
    have=$(printf '%s\n' "$line" | tr ' ' '\n' | sed -n "s/^$key=//p" | head -n 1)
    if [[ $have =~ $numeric && $want =~ $numeric ]]; then
      awk -v a="$have" -v b="$want" -v op="$op" 'BEGIN {
        a += 0; b += 0; ok = 0
        if (op == "=") ok = a == b; else if (op == "!=") ok = a != b
        else if (op == "<") ok = a < b; else if (op == "<=") ok = a <= b
        else if (op == ">") ok = a > b; else if (op == ">=") ok = a >= b
        exit !ok }' && continue
    else
      case $op in
        =) [ "$have" = "$want" ] && continue ;;
        !=) [ "$have" != "$want" ] && continue ;;
      esac
    fi
    echo "FAIL: wanted $key $op $want, $who has $key=${have:-(none)}" >&2
    failures=$((failures + 1))
  done
  return $failures
}

# check_lines WHO FILE ERE...: each ERE matches some line of FILE (WHO's output). Prints one line
# on standard error for each that matches none, and returns the number of those.
check_lines() {
  local who=$1 file=$2 pattern failures=0
  shift 2
  for pattern in "$@"; do
    grep -Eq -- "$pattern" "$file" && continue
    echo "FAIL: no line of $who's output matches /$pattern/" >&2
    failures=$((failures + 1))
  done
  return $failures
}

# check_picture WHO CHECK FILE: runs CHECK FILE (a command line, split on blanks) on the picture
# WHO saved, when there is a CHECK. Prints why on standard error and returns 1 when the picture
# is missing or the check fails.
check_picture() {
  local who=$1 check=$2 file=$3
  [ -n "$check" ] || return 0
  if [ ! -f "$file" ]; then
    echo "FAIL: $who saved no picture" >&2
    return 1
  fi
  $check "$file" && return 0
  echo "FAIL: the picture $who saved is not what was sent" >&2
  return 1
}
