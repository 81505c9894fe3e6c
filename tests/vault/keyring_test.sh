#!/usr/bin/env bash
# Runs the libsecret vault tests against a real gnome-keyring, headless.
#   keyring_test.sh <vault_keyring_tests binary>
# Everything lives in a temporary home; the session bus and the keyring
# daemon are started here and stopped before the script ends.
set -euo pipefail

bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# 1. No session bus: every call fails with the store's error, and nothing is
#    written into the home folder in its place.
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" "$bin" --gtest_filter='NoSecretService.*'
if [ -n "$(ls -A "$HOME")" ]; then
  echo "files appeared in the home folder without a secret service:" >&2
  find "$HOME" >&2
  exit 1
fi

# 2. A private session bus with a fresh, unlocked keyring.
dbus-run-session -- bash -c '
  set -euo pipefail
  bin=$1
  printf "%s" test-password | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$XDG_RUNTIME_DIR/keyring.out" 2>"$XDG_RUNTIME_DIR/keyring.err" &
  keyring=$!
  trap "kill $keyring 2>/dev/null || true; wait $keyring 2>/dev/null || true" EXIT
  # Wait (up to 60 s) until the keyring owns the secrets name, so that D-Bus
  # activation cannot start a second, locked daemon.
  for _ in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      exec_status=0
      "$bin" --gtest_filter="Keyring.*" || exec_status=$?
      exit $exec_status
    fi
    sleep 0.1
  done
  echo "gnome-keyring-daemon did not come up" >&2
  cat "$XDG_RUNTIME_DIR/keyring.err" >&2
  exit 1
' keyring-session "$bin"
