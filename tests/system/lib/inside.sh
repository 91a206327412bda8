# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash
# Shared by the scripts that run inside the booted root of
# tests/system/service-root (each started there by systemd.run=, which
# powers the root off afterwards). Source it first; it sources root.sh
# (for wait_for, udp_bound and the rest), sends everything the script
# prints to /root/NAME.result, NAME being the script's own name, and gives:
#   fail REASON      ends the script, as "FAIL: CHECK: REASON", CHECK being
#                    the check that runs (or "setup" before the first);
#   run_checks A B   runs the functions check_A, check_B, ... in order,
#                    each under a "== A" line, then prints PASS;
#   prop, recording, start, stop, send, expect_recording,
#   expect_failed_start, settled and rotate_under_traffic, for the
#   instances of quorvane-listener@.service (each described below).
# The datagrams to send are files of $fixtures (made by service-root).
# service-root reads the result file's last line: PASS, or the failure.
# State that one check leaves for a later one is the script's, in
# variables named in its header; a check that must run alone says so.
set -uo pipefail
name=$(basename "$0")
exec >"/root/$name.result" 2>&1
# shellcheck source-path=SCRIPTDIR source=root.sh
. /root/root.sh
check=setup
fixtures=/root/fixtures

fail() {
  echo "FAIL: $check: $*"
  exit 1
}

run_checks() {
  for check in "$@"; do
    echo "== $check"
    "check_${check//-/_}"
  done
  check=finished
  echo PASS
}

# systemctl show's property $2 of quorvane-listener@$1.
prop() { systemctl show -P "$2" "quorvane-listener@$1.service"; }

recording() { echo "/var/log/quorvane-listener/$1.bin"; }

# The overall exposure level of port $1's instance, as systemd-analyze
# security gives it out of 10, as a whole number out of 100 (1.1 is 11);
# nothing if it gives none.
exposure() {
  timeout 60 systemd-analyze security "quorvane-listener@$1.service" 2>/dev/null |
    awk '/Overall exposure level/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]$/) { sub(/\./, "", $i); print $i + 0 } }'
}

# Waits until the file $1 is the file $2, byte for byte.
expect_file() {
  wait_for 10 "cmp -s '$2' '$1'" || fail "$1 holds $(od -c "$1" | head -n 5), not $(od -c "$2" | head -n 5)"
}

# Waits until the recording of port $1 is the file $2, byte for byte.
expect_recording() { expect_file "$(recording "$1")" "$2"; }

# Starts the instance for port $1 and waits for its port to open.
start() {
  timeout 30 systemctl start "quorvane-listener@$1" || fail "systemctl start quorvane-listener@$1 failed"
  wait_for 10 "udp_bound $1" || fail "quorvane-listener@$1 did not open its port: $(systemctl status "quorvane-listener@$1" 2>&1 | tail -n 5)"
}

# Stops the instance for port $1: at once, by systemd's SIGTERM, result
# success (a timeout would say "timeout").
stop() {
  timeout 30 systemctl stop "quorvane-listener@$1" || fail "systemctl stop quorvane-listener@$1 failed"
  [ "$(prop "$1" ActiveState)/$(prop "$1" Result)" = inactive/success ] ||
    fail "after stop, quorvane-listener@$1 is $(prop "$1" ActiveState) with result $(prop "$1" Result)"
  ! udp_bound "$1" || fail "port $1 is still open after stop"
  echo "ok: quorvane-listener@$1 stopped, result success"
}

# Port $1 cannot be opened: the instance must end failed, its message once
# in its recording, and not be restarted.
expect_failed_start() {
  timeout 30 systemctl start "quorvane-listener@$1" || true
  wait_for 20 "systemctl is-failed --quiet quorvane-listener@$1" ||
    fail "quorvane-listener@$1 is $(prop "$1" ActiveState), not failed ($2)"
  printf 'error starting udp server\n' | cmp -s - "$(recording "$1")" ||
    fail "the recording of port $1 holds $(od -c "$(recording "$1")" | head -n 5)"
  [ "$(prop "$1" NRestarts)" = 0 ] || fail "quorvane-listener@$1 was restarted $(prop "$1" NRestarts) times"
  echo "ok: port $1 ($2): failed with result $(prop "$1" Result), the message once in $(recording "$1"), no restart"
}

# Sends the fixture $2 to port $1, as one datagram.
send() { cat "$fixtures/$2" >"/dev/udp/127.0.0.1/$1"; }

# The recording of port $1 is rotated under traffic by the logrotate
# configuration $2, from a new instance (started here) and file: numbered
# datagrams (see send-numbered), 500 a second, a rate at which the
# socket's buffer rides out a stall of the listener of about half a second,
# so that a loaded machine loses nothing but the restart's. The instance
# must then be active with result success in a new process; the rotated
# file then the new one must hold whole datagrams, in order, none twice,
# from the first on; what is missing must be one run, between the two
# files, of at most 5 s of traffic (the restart takes about an eighth of a
# second). Sets held and gap, for its caller to report.
rotate_under_traffic() {
  local port=$1 config=$2 rec pid sender bad first last_rotated first_new last file
  rec=$(recording "$port")
  rm -f "$rec" "$rec".*
  start "$port"
  pid=$(prop "$port" MainPID)
  timeout 120 perl /root/send-numbered "$port" 500 30000 >/dev/null &
  sender=$!
  wait_for 30 "[ \$(stat -c %s $rec) -ge 3200 ]" || fail "the sender's first 200 datagrams to port $port were not recorded"
  timeout 60 logrotate --force "$config" || fail "logrotate $config failed under traffic"
  wait_for 30 "[ -f $rec ] && [ \$(stat -c %s $rec) -ge 3200 ]" ||
    fail "no 200 datagrams in the new recording of port $port after the rotation; quorvane-listener@$port is $(prop "$port" ActiveState)"
  kill "$sender"
  wait "$sender"
  # The datagrams still queued reach the file: its size stays put for a while.
  wait_for 10 "settled $rec" || fail "the recording of port $port kept growing after the sender ended"
  { [ "$(prop "$port" MainPID)" != "$pid" ] && [ "$(prop "$port" ActiveState)/$(prop "$port" Result)" = active/success ]; } ||
    fail "under traffic, the rotation left quorvane-listener@$port $(prop "$port" ActiveState) with result $(prop "$port" Result), pid $(prop "$port" MainPID)"
  for file in "$rec.1" "$rec"; do
    [ $(($(stat -c %s "$file") % 16)) = 0 ] || fail "$file does not end on a datagram's end: $(tail -c 40 "$file" | od -c | head -n 3)"
  done
  # Prints: bad lines, first number, last of the rotated file, first of the
  # new one, last number, datagrams held.
  read -r bad first last_rotated first_new last held < <(awk -v rotated="$rec.1" '
    length($0) != 15 || !/^[0-9]+$/ { bad++; next }
    { n = $0 + 0; held++ }
    held == 1 { first = n }
    held > 1 && n <= previous { bad++ }
    FILENAME == rotated { last_rotated = n }
    FILENAME != rotated && first_new == "" { first_new = n }
    { previous = n }
    END { print bad + 0, first, last_rotated, first_new, previous, held }' "$rec.1" "$rec")
  [ "$bad" = 0 ] || fail "$bad lines of the recordings of port $port are not whole numbered datagrams in order"
  [ "$first" = 0 ] || fail "the rotated file $rec.1 starts at datagram $first, not 0"
  gap=$((first_new - last_rotated - 1))
  [ $((last + 1 - held)) = "$gap" ] || fail "datagrams are missing inside a file: $((last + 1 - held)) in all, $gap between the files"
  [ "$gap" -le 2500 ] || fail "the rotation lost $gap datagrams, over 5 s of traffic"
}

# The file $1 keeps its size for half a second.
settled() {
  local size
  size=$(stat -c %s "$1")
  sleep 0.5
  [ "$size" = "$(stat -c %s "$1")" ]
}
