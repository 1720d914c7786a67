#!/bin/sh
# Scans for access points on the Wi-Fi interface given as the only argument and prints them as
# a JSON array of {"mac", "rssi", "channel", "freq", "ssid"}. Exits non-zero when the scan
# fails; the error text goes to standard error.
set -u
iface="${1:?usage: wifi-scan.sh <interface>}"

# The driver refuses a scan while another one runs; try again a few times.
tries=0
while :; do
  if out=$(iw dev "$iface" scan 2>&1); then
    break
  fi
  tries=$((tries + 1))
  if [ "$tries" -ge 3 ]; then
    printf '%s\n' "$out" >&2
    exit 1
  fi
  sleep 1
done

printf '%s\n' "$out" | awk '
function channel(f) {
  if (f == 2484) return 14
  if (f >= 2412 && f <= 2472) return int((f - 2407) / 5)
  if (f >= 5955 && f <= 7115) return int((f - 5950) / 5)
  if (f >= 5000 && f <= 5900) return int((f - 5000) / 5)
  return 0
}
function quote(s,    i, c, out) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") c = "\\\\"
    else if (c == "\"") c = "\\\""
    else if (c == "\t") c = "\\t"
    out = out c
  }
  return "\"" out "\""
}
function flush() {
  if (mac == "") return
  printf "%s{\"mac\":%s,\"rssi\":%d,\"channel\":%d,\"freq\":%d,\"ssid\":%s}", sep, quote(mac), rssi, channel(freq), freq, quote(ssid)
  sep = ","
}
BEGIN { sep = ""; mac = ""; printf "[" }
/^BSS / {
  flush()
  mac = substr($2, 1, 17); rssi = 0; freq = 0; ssid = ""
  next
}
/^\tfreq:/ { freq = int($2); next }
/^\tsignal:/ { rssi = int($2); next }
/^\tSSID:/ { ssid = substr($0, index($0, "SSID:") + 6); next }
END { flush(); print "]" }
'
