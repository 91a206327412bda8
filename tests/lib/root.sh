# SPDX-License-Identifier: BSD-2-Clause
# Shared by the scripts that check the command on a freshly bootstrapped
# Debian 12 root. Source it after setting `name` (the script's name, for
# messages); every external step is bounded by timeout.

fail() {
  echo "$name: $*" >&2
  exit 1
}

step() { echo "$name: $(date +%T) $*"; }

# Runs "$@" bounded by $1 seconds with its output in the log $2, and shows
# the log's tail if it fails. Usage: bounded SECONDS LOG COMMAND...
bounded() {
  local seconds=$1 log=$2
  shift 2
  timeout --kill-after=10 "$seconds" "$@" >"$log" 2>&1 || { tail -n 40 "$log"; return 1; }
}

# Bootstraps Debian 12 into $1 (a directory, or a .tar file) with mmdebstrap
# and the further options given (--variant=..., --include=...), bounded by
# 20 minutes; the log goes to $logs/mmdebstrap.log.
bootstrap() {
  local target=$1
  shift
  step "bootstrapping Debian 12 into $target ($*)"
  bounded 1200 "$logs/mmdebstrap.log" mmdebstrap --quiet "$@" bookworm "$target" ||
    fail "mmdebstrap failed"
}

# Waits up to $1 seconds for the command line $2 to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  until eval "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
