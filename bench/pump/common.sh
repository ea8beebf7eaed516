# What bench/pump/run and bench/pump/mariadb share (sourced, not run): project files and
# timing. Needs $work, $runs and $db; settles PostgreSQL when PGHOST is set and MariaDB
# when my_sql is defined.

psql_db() { psql -qX -v ON_ERROR_STOP=1 -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d "$db" "$@"; }

# A project file that transfers between two sides, creating the destination table.
project() { # file source-side destination-side transfer
  cat >"$1" <<JSON
{ $2, $3, "Options": {"CREATE_TABLES": "1"}, "Transfers": [$4] }
JSON
}
sqlite_side() { echo "\"${1}Type\": \"sqlite\", \"${1}Settings\": {\"$2\": \"$3\"}"; }
csv_side() { echo "\"${1}Type\": \"csv\", \"${1}Settings\": {\"$2\": \"$3\"}"; }
pg_side() {
  echo "\"${1}Type\": \"postgresql\", \"${1}CommandLineDetails\": {\"$2HOST\": \"$PGHOST\", \"$2DATABASE\": \"$db\", \"$2USER\": \"$PGUSER\", \"$2PASS\": \"\", \"port\": \"$PGPORT\"}"
}

# Before every measured run, what the runs before it left dirty is written out (PostgreSQL's
# shared buffers, InnoDB's buffer pool, then the page cache), so that no run pays for the
# writes of another. The page cache goes last: the throwaway cluster runs without fsync, so a
# CHECKPOINT leaves its pages dirty there, and the kernel wrote them out during the next run
# (an ON_CONFLICT update took 1.8 to 2.0 s instead of 1.55 s).
settle() {
  if [ -n "${PGHOST:-}" ]; then
    psql -qX -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d postgres -c CHECKPOINT >/dev/null
  fi
  if declare -F my_sql >/dev/null; then
    local pct dirty _
    pct=$(my_sql -N -e "SELECT @@GLOBAL.innodb_max_dirty_pages_pct")
    my_sql -e "SET GLOBAL innodb_max_dirty_pages_pct = 0"
    for _ in $(seq 1 240); do
      dirty=$(my_sql -N -e "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'" | cut -f2)
      [ "$dirty" -lt 100 ] && break
      sleep 0.25
    done
    my_sql -e "SET GLOBAL innodb_max_dirty_pages_pct = $pct"
  fi
  sync
}

# Runs a command once under /usr/bin/time; sets secs and rss_mib.
measure_once() {
  local out="$work/time.txt"
  settle
  /usr/bin/time -v -o "$out" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt" || {
    echo "$(basename "$0"): failed: $*" >&2; cat "$work/stderr.txt" "$work/stdout.txt" >&2; exit 1; }
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$out")
  rss_mib=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$out")
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }

# take PREPARE TIMES PEAK COMMAND...: PREPARE (which empties the destination), then one
# measured run of COMMAND; its time goes onto the array named TIMES, its peak RSS raises
# the variable named PEAK.
take() {
  local -n _times=$2 _peak=$3
  "$1"
  measure_once "${@:4}"
  _times+=("$secs")
  _peak=$(larger "$_peak" "$rss_mib")
}

# measure PREPARE COMMAND...: $runs runs; secs is the median time, rss_mib the largest peak.
measure() {
  local times=() peak=0 i
  for ((i = 0; i < runs; i++)); do take "$1" times peak "${@:2}"; done
  secs=$(median "${times[@]}")
  rss_mib=$peak
}

# measure_pair PREPARE_PUMP PREPARE_PEER: the commands in the arrays pump_cmd and peer_cmd,
# taking turns $runs times, so that both meet the machine in the same moods. Sets p_secs
# and p_rss for the pump, secs and rss_mib for the peer (medians, largest peaks).
measure_pair() {
  local p_times=() times=() p_peak=0 peak=0 i
  for ((i = 0; i < runs; i++)); do
    take "$1" p_times p_peak "${pump_cmd[@]}"
    take "$2" times peak "${peer_cmd[@]}"
  done
  echo "$(basename "$0"): pump ${p_times[*]} s, peer ${times[*]} s (${pump_cmd[*]##*/})" >&2
  p_secs=$(median "${p_times[@]}")
  p_rss=$p_peak
  secs=$(median "${times[@]}")
  rss_mib=$peak
}
