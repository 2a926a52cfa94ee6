#!/usr/bin/env bash
# Writes the demo configuration OUT (default conf/zorvik.local.xml, not tracked) from
# conf/zorvik.xml on first run, with freshly generated source and admin passwords, puts the
# player hls.js beside web/player.html (from build-npm/, which scripts/install-test-npm.sh
# fills), and says how to push a stream to the demo server and where to listen.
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

# The looping demo file: thirty seconds of a slow melody of sine tones, 128 kbps MP3, with
# no tag or info frame (they would recur at every turn of the loop).
if [ ! -e web/demo.mp3 ]; then
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "aevalsrc=0.3*sin(2*PI*(330+110*floor(mod(t\,4)))*t)|0.3*sin(2*PI*(440+110*floor(mod(t\,3)))*t):s=44100:d=30" \
    -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 -f mp3 web/demo.mp3
  echo "Wrote web/demo.mp3 for the looping mount /demo.mp3."
fi

# The HLS player page loads hls.js from the web root (no CDN); the copy is not tracked.
hlsjs=build-npm/node_modules/hls.js/dist/hls.min.js
if [ -f "$hlsjs" ]; then
  cmp -s "$hlsjs" web/hls.min.js || cp "$hlsjs" web/hls.min.js
else
  echo "No $hlsjs: run scripts/install-test-npm.sh for the HLS player page."
fi

source_pw=$(sed -n 's|.*<source-password>\(.*\)</source-password>.*|\1|p' "$out" | head -n 1)

cat <<INFO
The passwords are in $out (<source-password> and <admin-password>; the file is readable
by you only and not tracked by git).

Push a test tone as a 128 kbps MP3 stream (or put "-i yourfile.mp3" in place of the tone):
  ffmpeg -re -f lavfi -i sine=frequency=440:sample_rate=44100 -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 icecast://source:${source_pw}@127.0.0.1:8000/live

Listen at http://127.0.0.1:8000/live (for example: ffplay http://127.0.0.1:8000/live)
or as HLS at http://127.0.0.1:8000/live/hls.m3u8 (for example: ffplay http://127.0.0.1:8000/live/hls.m3u8)

Something plays at once on the looping file mount: ffplay http://127.0.0.1:8000/demo.mp3

In a browser:
  start page:   http://127.0.0.1:8000/index.html
  status page:  http://127.0.0.1:8000/status.xsl (also at /, and as JSON at /status-json.xsl)
  HLS player:   http://127.0.0.1:8000/player.html (plays /live/hls.m3u8 with hls.js)
  health:       http://127.0.0.1:8000/health

Set the title of /live (with the mount's source credentials):
  curl -u source:${source_pw} "http://127.0.0.1:8000/admin/metadata?mount=/live&mode=updinfo&song=Hello"
INFO
