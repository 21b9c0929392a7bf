#!/bin/sh
# dbus-run-session with a HOME, XDG folders and runtime folder of its own:
# a service the bus starts on demand (the keyring) runs with the bus's
# environment, never the test's HOME nor the user's.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bus-XXXXXX") || exit 1
mkdir -p "$dir/home" "$dir/run"
chmod 700 "$dir/run"
HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" \
  XDG_CACHE_HOME="$dir/home/.cache" XDG_STATE_HOME="$dir/home/.local/state" XDG_RUNTIME_DIR="$dir/run" \
  dbus-run-session "$@"
status=$?
rm -rf "$dir" 2>/dev/null
exit "$status"
