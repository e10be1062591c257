# Loopback ports for the services that the HTTP benchmarks start; sourced.

# freePort VAR: sets VAR to a port on 127.0.0.1 that nothing listens on and
# that no earlier call handed out. It lies below the kernel's ephemeral range:
# a port in that range can meanwhile become the local end of some other
# program's client connection, and the service's bind would then fail.
handedPorts=" "
freePort() {
  local low p
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=32768
  while true; do
    p=$((10000 + RANDOM % (low - 10000)))
    case $handedPorts in *" $p "*) continue ;; esac
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
    handedPorts+="$p "
    printf -v "$1" '%s' "$p"
    return
  done
}

# waitPort PORT PID LOG: waits until something listens on PORT; fails with
# LOG's tail when the process PID ends first or nothing comes within 30 s.
waitPort() {
  local i
  for i in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1; the service's log ends:" >&2
  tail -n 20 "$3" >&2
  return 1
}
