#!/bin/sh
# Scans for access points on the Wi-Fi interface given as the only argument and prints them on
# one line as a JSON array of {"mac", "rssi", "channel", "freq", "ssid"}, in iw's order:
# - rssi: the signal in whole dBm (rounded);
# - channel: derived from the frequency (2.4, 4.9, 5, 6 and 60 GHz bands; 0 when unknown);
# - ssid: the network name with iw's \xNN escapes decoded; a hidden network (no name, or a name of
#   NUL bytes only) has an empty ssid. Bytes that are not valid UTF-8 become U+FFFD.
# Exits 1 with iw's message on standard error when the scan fails (a busy driver is retried
# twice, one second apart). Needs CAP_NET_ADMIN to trigger the scan.
set -u
iface="${1:?usage: wifi-scan.sh <interface>}"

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

printf '%s\n' "$out" | LC_ALL=C awk '
function channel(f) {
  if (f == 2484) return 14
  if (f >= 2412 && f <= 2472) return (f - 2407) / 5
  if (f >= 4910 && f <= 4980) return (f - 4000) / 5
  if (f >= 5000 && f < 5935) return (f - 5000) / 5
  if (f == 5935) return 2
  if (f >= 5955 && f <= 7115) return (f - 5950) / 5
  if (f >= 58320 && f <= 70200) return (f - 56160) / 2160
  return 0
}
# The bytes of an SSID as iw prints it ("\xNN" for every byte it does not print as is) into b[];
# returns their count.
function ssidbytes(s, b,    n, i, c, hi, lo) {
  n = 0
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\" && substr(s, i + 1, 1) == "x") {
      hi = index(HEX, tolower(substr(s, i + 2, 1))) - 1
      lo = index(HEX, tolower(substr(s, i + 3, 1))) - 1
      if (hi >= 0 && lo >= 0) {
        b[++n] = hi * 16 + lo
        i += 3
        continue
      }
    }
    b[++n] = ORD[c]
  }
  return n
}
# Length of the valid UTF-8 sequence starting at b[i] (n bytes in all), or 0.
function utf8len(b, i, n,    c, need, lo, hi, k) {
  c = b[i]
  if (c < 128) return 1
  lo = 128; hi = 191
  if (c >= 194 && c <= 223) need = 1
  else if (c >= 224 && c <= 239) { need = 2; if (c == 224) lo = 160; if (c == 237) hi = 159 }
  else if (c >= 240 && c <= 244) { need = 3; if (c == 240) lo = 144; if (c == 244) hi = 143 }
  else return 0
  if (i + need > n) return 0
  if (b[i + 1] < lo || b[i + 1] > hi) return 0
  for (k = 2; k <= need; k++)
    if (b[i + k] < 128 || b[i + k] > 191) return 0
  return need + 1
}
# The SSID as a JSON string.
function ssidjson(s,    b, n, i, k, len, out, zero) {
  split("", b)
  n = ssidbytes(s, b)
  zero = 1
  for (i = 1; i <= n; i++)
    if (b[i] != 0) zero = 0
  if (zero) return "\"\""
  out = ""
  for (i = 1; i <= n; i++) {
    len = utf8len(b, i, n)
    if (len == 0) { out = out "\\ufffd"; continue }
    if (len > 1) {
      for (k = 0; k < len; k++) out = out sprintf("%c", b[i + k])
      i += len - 1
      continue
    }
    if (b[i] == 34) out = out "\\\""
    else if (b[i] == 92) out = out "\\\\"
    else if (b[i] < 32 || b[i] == 127) out = out sprintf("\\u%04x", b[i])
    else out = out sprintf("%c", b[i])
  }
  return "\"" out "\""
}
function flush(    r) {
  if (mac == "") return
  r = (rssi < 0) ? int(rssi - 0.5) : int(rssi + 0.5)
  printf "%s{\"mac\":\"%s\",\"rssi\":%d,\"channel\":%d,\"freq\":%d,\"ssid\":%s}", sep, mac, r, channel(freq), freq, ssidjson(ssid)
  sep = ","
}
BEGIN {
  HEX = "0123456789abcdef"
  for (i = 1; i < 256; i++) ORD[sprintf("%c", i)] = i
  sep = ""; mac = ""
  printf "["
}
/^BSS [0-9a-fA-F][0-9a-fA-F]:/ {
  flush()
  mac = tolower(substr($2, 1, 17)); rssi = 0; freq = 0; ssid = ""
  next
}
/^\tfreq: / { freq = int($2); next }
/^\tsignal: / { rssi = $2 + 0; next }
/^\tSSID: / { ssid = substr($0, 8); next }
END { flush(); print "]" }
'
