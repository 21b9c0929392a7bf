#!/usr/bin/env bash
# Follows the README on a fresh Debian 12: makes a minimal root with
# debootstrap (minbase plus ca-certificates, sudo, git and make), a normal
# user with sudo rights, clones this repository there with ../shared beside
# it, and runs the README's commands as that user, timed: `make test`, again
# (nothing to do: quiet and quick), then `make run` under Xvfb, which must
# still be running after a minute. Not part of CI; run it as root on the host,
# preferably with low priority (nice -n 19 taskset -c 0-2 ...). It takes 20
# minutes or more and about 8 GB; the root is removed afterwards unless
# KEEP_ROOT=1.
#
#   scripts/fresh-debian-root.sh [ROOT]     (default /var/tmp/velmor-fresh-root)
#   MIRROR=<Debian mirror> SHARED=<folder put beside the clone as ../shared>
#   The root shares the host's network, and with it the abstract X sockets,
#   so its Xvfb displays could clash with the host's: inside the root the
#   displays below XVFB_FIRST (default 400) are marked taken, which keeps
#   its `xvfb-run -a` above those the host's own runs pick from 99 up.
#   XVFB_LOCK=<lock file>: on a machine whose other runs of Xvfb take a lock,
#   name it and the commands run holding it.
#   SETUP_ONLY=1: only the set-up the commands start with, twice.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${1:-/var/tmp/velmor-fresh-root}"
user="alumna"
password="velmor-prueba"
log="${LOG:-$root.log}"

say() { printf 'fresh-root: %s\n' "$*" | tee -a "$log" >&2; }
die() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run it as root (it makes and enters a chroot)"
[ -e "$root" ] && die "$root exists; remove it first"
: > "$log"

# The host's Debian mirror, as its apt sources name it (MIRROR overrides).
mirror="${MIRROR:-$(grep -rhoE '^(deb|URIs:)[^#]*https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/ \
  2>/dev/null | grep -oE 'https?://[^ ]+/debian/?$' | head -n 1 || true)}"
mirror="${mirror:-http://deb.debian.org/debian}"
shared="${SHARED:-$repo/../shared}"

mounted=()
cleanup() {
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "${KEEP_ROOT:-0}" != 1 ] && [ -d "$root" ]; then
    say "removing $root"
    rm -rf --one-file-system -- "$root"
  fi
}
trap cleanup EXIT

command -v debootstrap >/dev/null || { say "installing debootstrap"; apt-get install -y -qq debootstrap >>"$log" 2>&1; }
say "debootstrap bookworm from $mirror into $root"
start=$(date +%s)
debootstrap --variant=minbase --include=ca-certificates,sudo,git,make bookworm "$root" "$mirror" >>"$log" 2>&1 \
  || die "debootstrap (see $log)"
say "the root took $(( $(date +%s) - start )) s"

# Network, a fresh install's apt sources (Debian's alone) and a host name
# sudo can resolve.
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
EOF
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(cat "$root/etc/hostname" 2>/dev/null || hostname)" > "$root/etc/hosts"
# A network with a certificate authority of its own: the root trusts it too.
if [ -n "$(ls -A /usr/local/share/ca-certificates 2>/dev/null)" ]; then
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  # The root's own links there name the host's files: replaced, not written through.
  rm -rf -- "$root/etc/ssl/certs"
  cp -rL /etc/ssl/certs "$root/etc/ssl/certs"
  echo "NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt" >> "$root/etc/environment"
fi

# xvfb-run -a takes the first display without a lock file in /tmp, and the
# root's /tmp is not the host's.
xvfb_first="${XVFB_FIRST:-400}"
for (( d=99; d<xvfb_first; d++ )); do : > "$root/tmp/.X$d-lock"; done

for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
mount -t tmpfs tmpfs "$root/dev/shm"
mounted+=("$root/dev/shm")

# A student's account: a normal user in the sudo group, with a password.
chroot "$root" useradd -m -s /bin/bash -G sudo "$user"
printf '%s:%s\n' "$user" "$password" | chroot "$root" chpasswd

# The clone, with ../shared beside it as CI has it.
work="/home/$user/work"
mkdir -p "$root$work"
git clone -q "$repo" "$root$work/velmor"
if [ -d "$shared" ]; then cp -r "$shared" "$root$work/shared"; else say "no $shared to put beside the clone"; fi
chroot "$root" chown -R "$user:$user" "$work"

# Runs COMMAND as the user on a terminal (sudo asks there) and answers
# sudo's password prompt; the output goes to the log and the exit status is
# the command's.
as_user() {
  python3 - "$root" "$user" "$password" "$log" "$work/velmor" "$1" <<'PY'
import os, pty, sys
root, user, password, log, cwd, command = sys.argv[1:]
argv = ["chroot", root, "su", "--pty", "-l", user, "-c", f"cd {cwd} && {command}"]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
seen = b""
with open(log, "ab") as out:
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out.write(data)
        out.flush()
        seen = (seen + data)[-200:]
        if b"password for" in seen.lower():
            os.write(fd, (password + "\n").encode())
            seen = b""
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
PY
}

timed() {
  local what="$1" command="$2" start status=0
  say "$what: $command"
  start=$(date +%s)
  if [ -n "${XVFB_LOCK:-}" ]; then
    exec {lock_fd}>>"$XVFB_LOCK"
    flock "$lock_fd"
  fi
  as_user "$command" || status=$?
  if [ -n "${XVFB_LOCK:-}" ]; then exec {lock_fd}>&-; fi
  local took=$(( $(date +%s) - start ))
  say "$what: exit $status after $(( took / 60 )):$(printf '%02d' $(( took % 60 )))"
  return "$status"
}

if [ "${SETUP_ONLY:-0}" = 1 ]; then
  # Only the set-up both commands start with (no build, no display).
  timed "the set-up" "make setup" || die "the set-up on the fresh root (see $log)"
  timed "the set-up again" "make setup" || die "the second set-up (see $log)"
  say "packages installed: $(chroot "$root" dpkg-query -W | wc -l); root size: $(du -sh --one-file-system "$root" | cut -f1)"
  exit 0
fi
timed "first make test" "make test" || die "make test on the fresh root (see $log)"
timed "second make test" "make test" || die "the second make test (see $log)"
# `make run` in two steps, so that its build is timed apart: the optimised
# build, then the window under Xvfb, which still runs after a minute.
timed "make run's build" "make release" || die "the optimised build (see $log)"
status=0
timed "make run" "xvfb-run -a timeout 60 make run" || status=$?
[ "$status" -eq 124 ] || die "make run ended by itself with $status (see $log)"
say "packages installed: $(chroot "$root" dpkg-query -W | wc -l); root size: $(du -sh --one-file-system "$root" | cut -f1)"
say "done; the whole log is $log"
