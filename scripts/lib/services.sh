# Starts the headless services that tests need and stops them by pid.
# Source it, then call velmora_services_start; velmora_services_stop runs on exit.
# Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR and PULSE_SERVER.

velmora_services_start() {
  VELMORA_RUN=$(mktemp -d /tmp/velmora-run-XXXXXX)
  chmod 0700 "$VELMORA_RUN"
  export XDG_RUNTIME_DIR="$VELMORA_RUN"
  VELMORA_PIDS=()
  trap velmora_services_stop EXIT

  # The session bus first, so nothing that touches Qt or GTK autolaunches its own.
  local bus
  bus=$(dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  VELMORA_PIDS+=("$(echo "$bus" | sed -n 2p)")

  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$VELMORA_RUN/display" >/dev/null 2>&1 &
  VELMORA_PIDS+=("$!")
  for _ in $(seq 1 100); do [ -s "$VELMORA_RUN/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$VELMORA_RUN/display")"

  if command -v pulseaudio >/dev/null; then
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$VELMORA_RUN/pulse.log" \
      -L module-native-protocol-unix \
      -L "module-null-sink sink_name=test_sink rate=48000 channels=2 format=float32le" \
      -L module-always-sink >/dev/null 2>&1 &
    VELMORA_PIDS+=("$!")
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl set-default-sink test_sink >/dev/null 2>&1 || true
  fi
}

velmora_services_stop() {
  local pid
  for pid in "${VELMORA_PIDS[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "${VELMORA_PIDS[@]:-}"; do
    [ -n "$pid" ] && for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  [ -n "${VELMORA_RUN:-}" ] && rm -rf "$VELMORA_RUN"
  VELMORA_PIDS=()
}
