#!/bin/sh
# Prints the device's state as one JSON object: {"system", "uptimeSec", "currentTime", "cpuPct",
# "memTotalMB", "memUsedMB", "disks": [{"name", "mount", "totalMB", "usedMB", "FreePct"}],
# "temps": [{"zone", "temp"}], "iperfVersion"}. Writes nothing on standard error.
set -eu

json_text() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

system=$(json_text "$(uname -s -r -m)")
uptime=$(cut -d' ' -f1 /proc/uptime | cut -d. -f1)
now=$(date +%s)

# CPU use over a short interval from /proc/stat.
read_cpu() { awk '/^cpu /{idle=$5+$6; total=0; for(i=2;i<=NF;i++) total+=$i; print total, idle}' /proc/stat; }
set -- $(read_cpu)
t1=$1 i1=$2
sleep 0.5
set -- $(read_cpu)
t2=$1 i2=$2
cpu=$(awk -v t="$((t2 - t1))" -v i="$((i2 - i1))" 'BEGIN { if (t > 0) printf "%.1f", (t - i) * 100 / t; else print 0 }')

mem_total=$(awk '/^MemTotal:/{print int($2/1024)}' /proc/meminfo)
mem_avail=$(awk '/^MemAvailable:/{print int($2/1024)}' /proc/meminfo)
mem_used=$((mem_total - mem_avail))

disks=$(df -P -m -x tmpfs -x devtmpfs -x overlay 2>/dev/null | awk 'NR > 1 {
  free = ($2 > 0) ? int($4 * 100 / $2) : 0
  gsub(/\\/, "\\\\", $1); gsub(/"/, "\\\"", $1); gsub(/\\/, "\\\\", $6); gsub(/"/, "\\\"", $6)
  printf "%s{\"name\":\"%s\",\"mount\":\"%s\",\"totalMB\":%d,\"usedMB\":%d,\"FreePct\":%d}", sep, $1, $6, $2, $3, free
  sep = ","
}')

temps=""
sep=""
for zone in /sys/class/thermal/thermal_zone*; do
  [ -r "$zone/temp" ] || continue
  name=$(json_text "$(cat "$zone/type" 2>/dev/null || basename "$zone")")
  milli=$(cat "$zone/temp" 2>/dev/null || echo 0)
  temp=$(awk -v m="$milli" 'BEGIN { printf "%.1f", m / 1000 }')
  temps="$temps$sep{\"zone\":\"$name\",\"temp\":$temp}"
  sep=","
done

printf '{"system":"%s","uptimeSec":%d,"currentTime":%d,"cpuPct":%s,"memTotalMB":%d,"memUsedMB":%d,"disks":[%s],"temps":[%s],"iperfVersion":""}\n' \
  "$system" "$uptime" "$now" "$cpu" "$mem_total" "$mem_used" "$disks" "$temps"
