# Starts the headless services that tests need and stops them by pid.
# Source it, then call velmora_services_start; velmora_services_stop runs on exit.
#
# velmora_services_start exports:
#   XDG_RUNTIME_DIR           a fresh private (0700) folder for this run; it holds
#                             the display number file and PulseAudio's socket and log
#   DBUS_SESSION_BUS_ADDRESS  the session bus of this run (dbus-daemon --session)
#   DISPLAY                   the Xvfb display of this run (1920x1080, 24 bits)
#   PULSE_SERVER              PulseAudio's socket in XDG_RUNTIME_DIR; its default
#                             sink is the null sink "test_sink" (monitor "test_sink.monitor");
#                             the daemon and the sink run at 48 kHz
# It checks that each service really answers and fails (status 1) naming
# every one that did not start.

velmora_services_start() {
  VELMORA_RUN=$(mktemp -d /tmp/velmora-run-XXXXXX)
  chmod 0700 "$VELMORA_RUN"
  export XDG_RUNTIME_DIR="$VELMORA_RUN"
  VELMORA_PIDS=()
  trap velmora_services_stop EXIT
  # Only this run's services count, never ones the caller's session had.
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER
  local failed=()

  # The session bus first, so nothing that touches Qt or GTK autolaunches its own.
  local bus
  if bus=$(dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1) && [ -n "$bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
    VELMORA_PIDS+=("$(echo "$bus" | sed -n 2p)")
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] ||
    ! dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply \
      /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    failed+=("session bus (dbus-daemon)")
  fi

  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$VELMORA_RUN/display" >/dev/null 2>&1 &
  VELMORA_PIDS+=("$!")
  for _ in $(seq 1 100); do [ -s "$VELMORA_RUN/display" ] && break; sleep 0.05; done
  if [ -s "$VELMORA_RUN/display" ]; then
    export DISPLAY=":$(cat "$VELMORA_RUN/display")"
  fi
  if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
    failed+=("X display (Xvfb)")
  fi

  export PULSE_SERVER="unix:$VELMORA_RUN/pulse/native"
  # No real-time scheduling and no CPU limiter: on a loaded machine either one
  # can end the daemon in the middle of a test. No shared-memory transport
  # either: under load the daemon can abort on a block reference it imported
  # from one client and passes on to another. That import path exists for the
  # POSIX pools as well as memfd ones, so turning off memfd alone is not
  # enough; with shared memory off every block travels over the socket.
  # The daemon's own rate (which browsers open their audio contexts at) is
  # the null sink's 48 kHz rather than the 44.1 kHz default.
  printf 'default-sample-rate = 48000\n' >"$VELMORA_RUN/pulse-daemon.conf"
  PULSE_CONFIG="$VELMORA_RUN/pulse-daemon.conf" pulseaudio -n --daemonize=no --exit-idle-time=-1 --realtime=no --high-priority=no --no-cpu-limit --disable-shm=yes \
    --log-target=file:"$VELMORA_RUN/pulse.log" \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=test_sink rate=48000 channels=2 format=float32le" \
    -L module-always-sink >/dev/null 2>&1 &
  VELMORA_PIDS+=("$!")
  local pulse_up=0
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && pulse_up=1 && break; sleep 0.05; done
  if [ "$pulse_up" -eq 1 ] && pactl set-default-sink test_sink >/dev/null 2>&1; then
    :
  else
    failed+=("PulseAudio with the null sink test_sink (log: $VELMORA_RUN/pulse.log)")
  fi

  if [ ${#failed[@]} -gt 0 ]; then
    local f
    for f in "${failed[@]}"; do echo "services: did not start: $f" >&2; done
    return 1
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
