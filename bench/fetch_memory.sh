#!/usr/bin/env bash
# Peak resident memory of `kelo-archive fetch` over pages just under the
# parse's piece cap (58,000 entries with a two-line lyric each, 4.9 MB and
# about 996,000 tags, runs of text and elements), with --jobs 1 and with
# many jobs, from nginx on loopback. Each page alone parses into some 110 MB;
# the run's shared parse budget keeps many jobs from holding many at once.
# Also checks that both runs store the same songs.
#
# usage: bench/fetch_memory.sh KELO_ARCHIVE_BINARY [PAGES (default 32)] [JOBS (default 32)]
set -euo pipefail
tool=$(realpath "$1")
pages=${2:-32}
jobs=${3:-32}
dir=$(mktemp -d /tmp/kelo-fetch-memory-XXXXXX)
chmod 755 "$dir"  # nginx workers run as another user
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT

mkdir -p "$dir/www" "$dir/tmp"
for ((n = 1; n <= pages; n++)); do
  awk -v n=58000 -v song="$n" 'BEGIN {
    printf "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>赤とんぼ - 歌詞一覧</title></head>\n"
    printf "<body><div id=\"contents_outline\">\n"
    for (i = 0; i < n; i++) printf "<b>歌 %d/%d</b>\n<div class=\"lyric_contents\">夕焼小焼の<br>\n赤とんぼ</div>\n", song, i
    printf "</div></body></html>\n" }' > "$dir/www/$n.html"
done
port=$((20000 + RANDOM % 20000))
cat > "$dir/nginx.conf" <<CONF
daemon on;
worker_processes 4;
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
    location = /site/songlist.php { try_files /\$song.html =404; }
    location / { return 404; }
  }
}
CONF
/usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/robots.txt" && break; sleep 0.1; done

for j in ${ONLY_JOBS:-1 "$jobs"}; do
  db="$dir/jobs$j.db"
  /usr/bin/time -f "%M %e" -o "$dir/time" "$tool" --db "$db" fetch \
    --base "http://127.0.0.1:$port/site/" --from 1 --to "$pages" --delay 0 --jobs "$j" \
    > /dev/null 2> "$dir/err$j" || { tail -3 "$dir/err$j"; exit 1; }
  read -r kb wall < "$dir/time"
  printf -- "--jobs %-3d peak RSS %5d MB  %6.2f s  %s\n" "$j" $((kb / 1024)) "$wall" "$(tail -1 "$dir/err$j")"
  for ((n = 1; n <= pages; n++)); do "$tool" --db "$db" show "$n"; done |
    grep -v "\"Received\":" | md5sum > "$dir/songs$j"  # fetch times differ
done
if cmp -s "$dir/songs1" "$dir/songs$jobs"; then
  echo "the songs stored with --jobs $jobs are those stored with --jobs 1"
else
  echo "the songs stored with --jobs $jobs differ from those stored with --jobs 1"
  exit 1
fi
