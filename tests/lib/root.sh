# SPDX-License-Identifier: BSD-2-Clause
# shellcheck shell=bash disable=SC2154
# Shared by the scripts that check the command on a freshly bootstrapped
# Debian 12 root (fresh-root, package-root, service-root) or image
# (container). Source it after setting `name` (the script's name, for
# messages) and `src` (the top of the source tree); every external step is
# bounded by timeout.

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
  for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done >"$1/all-bytes"
  head -c 1500 /dev/urandom >"$1/long"
  { cat "$1/all-bytes"; head -c 1024 "$1/long"; } >"$1/expected"
  [ "$(stat -c %s "$1/expected")" = 1280 ] || fail "the fixtures in $1 are not what they should be"
}

# Runs the calling script again, with its arguments, as the first process
# of new mount and PID namespaces: the root's mounts and every process
# started in it end with the script, however it ends (even killed), and a
# block such as `pkill -x quorvane_listen` sees no process outside. Call it
# first, as: in_namespaces "$0" "$@"
in_namespaces() {
  [ "${QUORVANE_ROOT_NS:-}" = 1 ] && [ "$$" = 1 ] && return 0
  exec env QUORVANE_ROOT_NS=1 unshare --mount --propagation private --pid --fork \
    --kill-child --mount-proc "$@"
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
# unpacks its own copy, and never sees what another installed.
# QUORVANE_ROOT_CACHE names it (default build/roots/bookworm.tar in the
# source tree); removing it makes the next run bootstrap a newer one.
# Prints its path; the bootstrap's log goes to $logs/mmdebstrap.log.
root_tarball() {
  local cache=${QUORVANE_ROOT_CACHE:-$src/build/roots/bookworm.tar} lock
  mkdir -p "$(dirname "$cache")"
  # One bootstrap at a time: a script that starts while another
  # bootstraps waits for its tarball.
  exec {lock}>"$cache.lock"
  flock -w 1300 "$lock" || fail "another bootstrap held $cache.lock too long"
  if [ ! -s "$cache" ]; then
    step "bootstrapping Debian 12 into $cache" >&2
    bounded 1200 "$logs/mmdebstrap.log" mmdebstrap --quiet --variant=important bookworm \
      "$cache.new.tar" >&2 || fail "mmdebstrap failed"
    mv "$cache.new.tar" "$cache"
  fi
  exec {lock}>&-
  realpath "$cache"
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
