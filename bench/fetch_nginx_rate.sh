#!/usr/bin/env bash
# Pages per second of `kelo-archive fetch` with --jobs 1, 4 and 8 against
# nginx on loopback answering at once, and the tool's CPU time per page, over
# fresh archives. The sample pages are served in turn as songs 1..PAGES.
#
# usage: bench/fetch_nginx_rate.sh KELO_ARCHIVE_BINARY [PAGES (default 2000)]
# Prints one row per job count; the rate is for the whole run (robots.txt
# and recording the maximum included), its ratio against --jobs 1 measured
# in the same run. nginx has as many workers as the most jobs: one worker
# was 76% busy serving 8 jobs, so the site, not the tool, set the rate.
set -euo pipefail
tool=$(realpath "$1")
pages=${2:-2000}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/kelo-fetch-rate-XXXXXX)
chmod 755 "$dir"  # nginx workers run as another user
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT

mkdir -p "$dir/www"
samples=("$src"/sample/*.html)
for ((n = 1; n <= pages; n++)); do
  ln -s "${samples[$((n % ${#samples[@]}))]}" "$dir/www/$n.html"
done
port=$((20000 + RANDOM % 20000))
cat > "$dir/nginx.conf" <<CONF
daemon on;
worker_processes 8;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  default_type "text/html; charset=UTF-8";
  map \$arg_key \$song { default ""; "~^no%3A(?<num>[0-9]+)\$" \$num; }
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    disable_symlinks off;
    location = /site/songlist.php { try_files /\$song.html =404; }
    location / { return 404; }
  }
}
CONF
mkdir -p "$dir/tmp"
/usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log"
sleep 0.5

base=""
for jobs in 1 4 8; do
  rm -rf "$dir/kelo.db"
  /usr/bin/time -f "%e %U %S" -o "$dir/time" "$tool" --db "$dir/kelo.db" fetch \
    --base "http://127.0.0.1:$port/site/" --from 1 --to "$pages" --delay 0 --jobs "$jobs" \
    > "$dir/out" 2> "$dir/err" || { tail -3 "$dir/err"; exit 1; }
  read -r wall user sys < "$dir/time"
  rate=$(awk -v p="$pages" -v w="$wall" 'BEGIN { printf "%.0f", p / w }')
  [ -z "$base" ] && base=$rate
  awk -v j="$jobs" -v r="$rate" -v b="$base" -v u="$user" -v s="$sys" -v p="$pages" -v w="$wall" \
    'BEGIN { printf "--jobs %d  %6.2f s  %6d pages/s  %.2fx jobs 1  CPU %.0f us/page\n", j, w, r, r / b, (u + s) * 1e6 / p }'
  tail -2 "$dir/out" | head -1
done
