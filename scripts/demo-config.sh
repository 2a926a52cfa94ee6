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

cat <<INFO
The passwords are in $out (<source-password> and <admin-password>):
  grep -E 'source-password|admin-password' $out

Push a stream (replace PASS with the source password):
  ffmpeg -re -i FILE -c:a libmp3lame -b:a 128k -content_type audio/mpeg -f mp3 icecast://source:PASS@127.0.0.1:8000/live

Listen at http://127.0.0.1:8000/live
INFO
