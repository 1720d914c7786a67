#!/bin/sh
# Prints the device's state as one JSON object on one line:
#   {"system", "uptimeSec", "currentTime", "cpuPct", "memTotalMB", "memUsedMB",
#    "disks": [{"name", "mount", "totalMB", "usedMB", "FreePct"}], "temps": [{"zone", "temp"}],
#    "iperfVersion"}
# from /proc (uptime, CPU use over half a second, memory), df (local file systems) and
# /sys/class/thermal (temperatures in degrees Celsius). Writes nothing on standard error: the
# agent would read that instead of the state. STATE_ROOT, when set, is read in place of "/" for
# /proc, /sys and /etc (tests).
set -u
root="${STATE_ROOT:-}"

# Text as the inside of a JSON string (backslash, quotation mark and control characters escaped).
json_text() {
  printf '%s' "$1" | LC_ALL=C awk 'BEGIN { ORS = "" } {
    if (NR > 1) printf "\\n"
    gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); gsub(/\t/, "\\t"); gsub(/\r/, "\\r")
    gsub(/[\001-\037\177]/, "?")
    print
  }'
}

os=$(sed -n 's/^PRETTY_NAME=//p' "$root/etc/os-release" 2>/dev/null | tr -d '"')
kernel=$(cat "$root/proc/sys/kernel/osrelease" 2>/dev/null)
arch=$(uname -m 2>/dev/null)
system=$(json_text "${os:-Linux}, Linux $kernel $arch")

uptime=$(awk '{ printf "%d", $1 }' "$root/proc/uptime" 2>/dev/null)
now=$(date +%s 2>/dev/null)

# Busy and total jiffies of all CPUs: user..steal (guest time is already in user and nice), idle
# and iowait count as not busy.
cpu_sample() {
  awk '/^cpu / { t = 0; for (i = 2; i <= 9 && i <= NF; i++) t += $i; print t - $5 - $6, t; exit }' \
    "$root/proc/stat" 2>/dev/null
}
before=$(cpu_sample)
sleep 0.5
after=$(cpu_sample)
cpu=$(echo "$before $after" | awk 'NF == 4 && $4 > $2 { printf "%.1f", ($3 - $1) * 100 / ($4 - $2); next } { print 0 }')

mem=$(awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 }
  END { printf "%d %d", t / 1024, (t - a) / 1024 }' "$root/proc/meminfo" 2>/dev/null)
mem_total=${mem% *}
mem_used=${mem#* }

# Local file systems in MiB; FreePct is what df's capacity column leaves free.
disks=$(df -P -m -x tmpfs -x devtmpfs -x overlay -x squashfs -x efivarfs 2>/dev/null | LC_ALL=C awk '
function esc(s) { gsub(/\\/, "\\\\", s); gsub(/"/, "\\\"", s); return s }
NR > 1 && NF >= 6 {
  mount = $6
  for (i = 7; i <= NF; i++) mount = mount " " $i
  cap = $5; sub(/%/, "", cap)
  free = (cap ~ /^[0-9]+$/) ? 100 - cap : 0
  printf "%s{\"name\":\"%s\",\"mount\":\"%s\",\"totalMB\":%d,\"usedMB\":%d,\"FreePct\":%d}", sep, esc($1), esc(mount), $2, $3, free
  sep = ","
}')

# Thermal zones whose temperature can be read, in degrees with one decimal.
temps=""
sep=""
for zone in "$root"/sys/class/thermal/thermal_zone*; do
  milli=$(cat "$zone/temp" 2>/dev/null) || continue
  case "$milli" in
  '' | *[!0-9-]*) continue ;;
  esac
  name=$(cat "$zone/type" 2>/dev/null) || name=${zone##*/}
  temp=$(awk -v m="$milli" 'BEGIN { printf "%.1f", m / 1000 }')
  temps="$temps$sep{\"zone\":\"$(json_text "$name")\",\"temp\":$temp}"
  sep=","
done

printf '{"system":"%s","uptimeSec":%d,"currentTime":%d,"cpuPct":%s,"memTotalMB":%d,"memUsedMB":%d,"disks":[%s],"temps":[%s],"iperfVersion":""}\n' \
  "$system" "${uptime:-0}" "${now:-0}" "$cpu" "${mem_total:-0}" "${mem_used:-0}" "$disks" "$temps"
