#!/usr/bin/env bash
# Writes the demo configuration OUT (default conf/zorvik.local.xml, not tracked) from
# conf/zorvik.xml on first run, with freshly generated source and admin passwords, and says
# how to push a stream to the demo server and where to listen.
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-conf/zorvik.local.xml}"
if [ ! -e "$out" ]; then
  source_pw=$(openssl rand -hex 12)
  admin_pw=$(openssl rand -hex 12)
  umask 077
  mkdir -p "$(dirname "$out")"
  sed -e "s|<source-password></source-password>|<source-password>${source_pw}</source-password>|" \
      -e "s|<admin-password></admin-password>|<admin-password>${admin_pw}</admin-password>|" \
      -e "s|<password></password>|<password>${source_pw}</password>|" \
      conf/zorvik.xml > "$out"
  echo "Wrote $out with new source and admin passwords."
else
  echo "Using $out (delete it to generate new passwords)."
fi
mkdir -p logs cache/ads cache/proxy

source_pw=$(sed -n 's|.*<source-password>\(.*\)</source-password>.*|\1|p' "$out" | head -n 1)

cat <<INFO
The passwords are in $out (<source-password> and <admin-password>; the file is readable
by you only and not tracked by git).

Push a test tone as a 128 kbps MP3 stream (or put "-i yourfile.mp3" in place of the tone):
  ffmpeg -re -f lavfi -i sine=frequency=440:sample_rate=44100 -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 icecast://source:${source_pw}@127.0.0.1:8000/live

Listen at http://127.0.0.1:8000/live (for example: ffplay http://127.0.0.1:8000/live)
or as HLS at http://127.0.0.1:8000/live/hls.m3u8 (for example: ffplay http://127.0.0.1:8000/live/hls.m3u8)
INFO
