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
#                    each under a "== A" line, then prints PASS.
# service-root reads the result file's last line: PASS, or the failure.
# State that one check leaves for a later one is the script's, in
# variables named in its header; a check that must run alone says so.
set -uo pipefail
name=$(basename "$0")
exec >"/root/$name.result" 2>&1
# shellcheck source=root.sh
. /root/root.sh
check=setup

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
