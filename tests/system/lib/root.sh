# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash disable=SC2154
# Shared by the whole-system scripts: those that check the command on a
# freshly bootstrapped Debian 12 root (fresh-root, package-root,
# service-root, and service-inside within the booted root) or image
# (container), and those that run the process tests against a build
# (memcheck, .ci/run, debian/tests/process-tests). Source it after setting
# `name` (the script's name, for messages) and `src` (the top of the source
# tree); every external step is bounded by timeout.

fail() {
  echo "$name: $*" >&2
  exit 1
}

step() { echo "$name: $(date +%T) $*"; }

# Runs "$@" with its output in the log $1, and shows the log's tail if it
# fails. Usage: logged LOG COMMAND...   (COMMAND may be a function, such as
# in_root, that bounds itself)
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log"; return 1; }
}

# logged, bounded by $1 seconds. Usage: bounded SECONDS LOG COMMAND...
bounded() {
  local seconds=$1 log=$2
  shift 2
  logged "$log" timeout --kill-after=10 "$seconds" "$@"
}

# The rows of /proc/net/udp of the IPv4 UDP sockets bound to port $1, as
# seen from the network namespace in which the words after it, if any, run
# awk. Usage: udp_sockets PORT [WRAPPER...]
udp_sockets() {
  local port
  port=$(printf ':%04X' "$1")
  shift
  # shellcheck disable=SC2016 # an awk program: $2 is its field
  "$@" awk -v p="$port" 'NR > 1 && substr($2, length($2) - 4) == p' /proc/net/udp
}

# True while some IPv4 UDP socket is bound to port $1 (see udp_sockets).
# Usage: udp_bound PORT [WRAPPER...]
udp_bound() { [ -n "$(udp_sockets "$@")" ]; }

# The process tests, one name a line, as tests/process/programs.txt lists them
# (tests/process/CMakeLists.txt reads the same lines: a name alone on its
# line).
process_tests() { grep -E '^[a-z0-9_]+$' "$src/tests/process/programs.txt"; }

# The lines of the test log $1 that tell of a test skipped or not run, as
# ctest and GoogleTest write them; false if there is none.
# Usage: skipped_tests LOG
skipped_tests() { grep -E '\*\*\*Skipped|\(Skipped\)|Not Run|did not run|\[  SKIPPED \]' "$1"; }

# A copy of the source tree at $1 (made) for a build, as it is checked out,
# uncommitted changes included: every file git tracks or would add (not
# one it ignores, so no builds), and no git data. Every build of the tree
# starts from it: the package's, the source package's, service-root's
# upgrade and the fresh root's. Usage: copy_tree DIR
copy_tree() {
  mkdir -p "$1"
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && timeout 120 tar --null -T - -c --ignore-failed-read) |
    timeout 120 tar -x -C "$1"
}

# The ```sh blocks of the page $1 (README, or doc/development.md), in
# order, one file each in the folder $2 (made): NN.sh (NN from 01), the
# page's name in $2/page, and a line for each in $2/index, tab-separated: NN,
# the script that runs it, the check it names or -, its heading, and the
# note. A block is marked by the line right before it:
#   <!-- block: RUNNER[, check NAME][ (NOTE)] -->
# RUNNER is fresh-root, service-root, container, multicast or ci (.ci/run);
# an unmarked block is fresh-root's, with no check. NAME says what the
# runner checks beyond the block's exit status (or, for ci, which block its
# steps take lines from); NOTE, why the block is not fresh-root's.
# A marker of another form, or not right before a block, fails.
# Usage: readme_blocks README DIR
readme_blocks() {
  mkdir -p "$2"
  printf '%s\n' "$1" >"$2/page"
  awk -v dir="$2" -v page="$1" '
    function bad(why) { printf "%s line %d: %s: %s\n", page, NR, why, $0 >"/dev/stderr"; failed = 1; exit 1 }
    /^## / { heading = substr($0, 4) }
    marked && !/^```sh$/ { bad("a block marker not right before a block") }
    /^<!-- *block/ {
      if ($0 !~ /^<!-- block: (fresh-root|service-root|container|multicast|ci)(, check [a-z-]+)?( \(.+\))? -->$/)
        bad("not of the form <!-- block: RUNNER[, check NAME][ (NOTE)] -->")
      m = substr($0, 13, length($0) - 16)
      note = ""
      if ((i = index(m, " ("))) { note = substr(m, i + 2, length(m) - i - 2); m = substr(m, 1, i - 1) }
      check = "-"
      if ((i = index(m, ", check "))) { check = substr(m, i + 8); m = substr(m, 1, i - 1) }
      runner = m
      marked = 1
      next
    }
    /^```sh$/ {
      if (!marked) { runner = "fresh-root"; check = "-"; note = "" }
      marked = 0
      file = sprintf("%s/%02d.sh", dir, ++n)
      printf "" >file
      printf "%02d\t%s\t%s\t%s\t%s\n", n, runner, check, heading, note >(dir "/index")
      next
    }
    file && /^```$/ { close(file); file = ""; next }
    file { print >file }
    END { if (!failed && !n) { print page " has no shell block" >"/dev/stderr"; exit 1 } }
  ' "$1"
}

# Fails unless, in the index $1 of readme_blocks, the runner $2 marks each
# check named after it on exactly one block and names no other.
# Usage: readme_checks INDEX RUNNER CHECK...
readme_checks() {
  local index=$1 runner=$2 check named page
  page=$(cat "$(dirname "$index")/page")
  shift 2
  for check in "$@"; do
    named=$(awk -F'\t' -v r="$runner" -v c="$check" '$2 == r && $3 == c' "$index" | wc -l)
    [ "$named" = 1 ] || fail "$page marks $named blocks, not one, with <!-- block: $runner, check $check -->"
  done
  while read -r named; do
    [[ " $* " == *" $named "* ]] || fail "$page names a check that $runner does not have: $named"
  done < <(awk -F'\t' -v r="$runner" '$2 == r && $3 != "-" { print $3 }' "$index")
}

# Waits up to $1 seconds for the command line $2 to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  until eval "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Writes the datagrams that the service and container checks send, and
# what the copy must then hold, into the folder $1: all-bytes (every byte
# value), long (1500 random bytes) and expected (all-bytes, then long cut
# to 1024 bytes).
make_fixtures() {
  local i
  mkdir -p "$1"
  for i in $(seq 0 255); do printf '%b' "\\0$(printf %03o "$i")"; done >"$1/all-bytes"
  head -c 1500 /dev/urandom >"$1/long"
  { cat "$1/all-bytes"; head -c 1024 "$1/long"; } >"$1/expected"
}

# Builds a package for the package $1 to be upgraded to: this tree, without
# its tests (a few seconds), at $1's version with +upgrade1 after it, in a
# copy of the tree under the folder $2 whose changelog gains an entry and
# whose unit's Description= ends in ", rebuilt". When $1 comes from this
# tree (as in CI), the two differ in that alone, which is all an upgrade
# needs: dpkg unpacks a new binary all the same. Sets upgrade to the new
# .deb; the build's log is $logs/upgrade-build.log.
# Usage: build_upgrade DEB DIR
build_upgrade() {
  local version changelog unit tree=$2/quorvane-listener
  version="$(dpkg-deb -f "$1" Version)+upgrade1"
  step "building the package at $version to upgrade to"
  copy_tree "$tree"
  changelog=$tree/debian/changelog
  {
    printf 'quorvane-listener (%s) unstable; urgency=medium\n\n  * Rebuilt, to be upgraded to.\n\n' "$version"
    printf ' -- %s  %s\n\n' "$(timeout 30 dpkg-parsechangelog -l "$changelog" -SMaintainer)" \
      "$(timeout 30 dpkg-parsechangelog -l "$changelog" -SDate)"
    cat "$changelog"
  } >"$changelog.new"
  mv "$changelog.new" "$changelog"
  # Its unit differs too, harmlessly but visibly, so that a check can tell
  # which unit an upgraded instance runs with.
  unit=$tree/service/quorvane-listener@.service
  sed -i 's/^Description=.*/&, rebuilt/' "$unit"
  grep -q '^Description=.*, rebuilt$' "$unit" || fail "the rebuilt unit $unit has no Description= to change"
  (cd "$tree" &&
    DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck bounded 600 "$logs/upgrade-build.log" \
      dpkg-buildpackage -us -uc -b) ||
    fail "the package at $version could not be built"
  upgrade=$2/quorvane-listener_${version}_$(dpkg-deb -f "$1" Architecture).deb
  [ -f "$upgrade" ] || fail "the build made no $upgrade"
}

# Runs the calling script again, with its arguments, as the first process
# of new mount and PID namespaces: the root's mounts and every process
# started in it end with the script, however it ends (even killed), and
# what a block starts or kills stays inside them. --net gives it a network
# namespace of its own too, --seconds N a bound on the whole run. Call it
# first, as: in_namespaces [--net] [--seconds N] "$0" "$@"
in_namespaces() {
  [ "${QUORVANE_ROOT_NS:-}" = 1 ] && [ "$$" = 1 ] && return 0
  local net=() bound=()
  if [ "$1" = --net ]; then net=(--net) && shift; fi
  if [ "$1" = --seconds ]; then bound=(timeout --kill-after=10 "$2") && shift 2; fi
  exec env QUORVANE_ROOT_NS=1 "${bound[@]}" unshare "${net[@]}" --mount --propagation private \
    --pid --fork --kill-child --mount-proc "$@"
}

# Ends every other process of the namespace: the first process's way of
# cleaning up before it ends, when a root is to be removed while something
# may still run in it. Does nothing outside the namespace.
end_namespace_processes() {
  [ "${QUORVANE_ROOT_NS:-}" = 1 ] && [ "$$" = 1 ] || return 0
  kill -KILL -1 2>/dev/null || true
}

# The tarball of a fresh Debian 12 root (variant important, as a new
# machine has) that every script starts from: bootstrapped once, bounded by
# 20 minutes, and kept, so that a CI run bootstraps once; each script
# unpacks its own copy, and never sees what another installed. It is
# build/roots/bookworm.tar in the source tree, or for the Debian
# architecture $1 other than this machine's (such as arm64, which
# mmdebstrap runs under qemu-user, checked by arch-test)
# build/roots/bookworm-ARCH.tar; removing it makes the next run bootstrap a
# newer one. Prints its path; the bootstrap's log goes to
# $logs/mmdebstrap.log. Usage: root_tarball [ARCH]
# shellcheck disable=SC2120 # ARCH is optional: most callers want this machine's
root_tarball() {
  local arch=${1:-$(dpkg --print-architecture)} cache=$src/build/roots/bookworm.tar lock
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then cache=$src/build/roots/bookworm-$arch.tar; fi
  mkdir -p "$(dirname "$cache")"
  # One bootstrap at a time: a script that starts while another
  # bootstraps waits for its tarball.
  exec {lock}>"$cache.lock"
  flock -w 1300 "$lock" || fail "another bootstrap held $cache.lock too long"
  if [ ! -s "$cache" ]; then
    step "bootstrapping Debian 12 for $arch into $cache" >&2
    bounded 1200 "$logs/mmdebstrap.log" mmdebstrap --quiet --variant=important --architectures="$arch" \
      bookworm "$cache.new.tar" >&2 || fail "mmdebstrap failed"
    mv "$cache.new.tar" "$cache"
  fi
  exec {lock}>&-
  realpath "$cache"
}

# Sets work to the folder $1 (made if need be), or to a new one under
# TMPDIR when $1 is empty, and logs to its logs/ (made) and root to its
# root/ (not made).
# shellcheck disable=SC2120 # the folder is optional
work_folder() {
  work=$(realpath "${1:-$(mktemp -d "${TMPDIR:-/var/tmp}/$name.XXXXXX")}")
  root=$work/root
  logs=$work/logs
  mkdir -p "$logs"
}

# Unpacks a fresh root into $root and mounts it (see mount_root); at exit
# the command line $1, if any, runs, and then the root goes (remove_root).
# shellcheck disable=SC2120 # the command line is optional
open_root() {
  # shellcheck disable=SC2064 # $1 is meant to be read now
  trap "${1:+$1; }remove_root" EXIT
  unpack_root
  mount_root
}

# Unpacks a copy of the fresh root into $root (a new directory).
unpack_root() {
  local tarball
  tarball=$(root_tarball) || exit 1
  mkdir "$root" || fail "$root exists already"
  step "unpacking a fresh Debian 12 root into $root"
  bounded 600 "$logs/unpack.log" tar --numeric-owner --xattrs --xattrs-include='*' \
    -xpf "$tarball" -C "$root" || fail "the root could not be unpacked"
}

# Mounts this namespace's /proc and the host's /dev/pts in the root; both
# go when the namespace ends.
mount_root() {
  mount -t proc proc "$root/proc"
  mount --bind /dev/pts "$root/dev/pts"
}

# Removes the root, unless KEEP_ROOT=1, after ending what still runs in it;
# the mounts go first, and the removal never crosses into another file
# system, so that it cannot reach the host's /proc or /dev/pts.
remove_root() {
  end_namespace_processes
  umount -l "$root/dev/pts" "$root/proc" 2>/dev/null || true
  if [ "${KEEP_ROOT:-0}" != 1 ]; then rm -rf --one-file-system "$root"; fi
}

# Runs the bash command line $2 as root inside the root, in the folder
# $inside, with a login shell's environment and the settings in the array
# root_env, bounded by $1 seconds; -e stops it at its first failure.
in_root() {
  timeout --kill-after=10 "$1" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${root_env[@]}" /bin/bash -ec "cd $inside"$'\n'"$2"
}
