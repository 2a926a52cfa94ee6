#!/usr/bin/env bash
# Installs what the build, the tests and the demo need from Debian's packages; with the
# argument "fuzz" also what the fuzz targets need under libFuzzer (clang; its runtime is in the
# list already), which `make fuzz` asks for, and `make test` where it runs the fuzz stage; with
# "bench", what the benchmarks need beyond the tests (perf, and nginx as the side-by-side
# static-file server of bench/tls_resume.sh).
# Idempotent and quick when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-all-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  liburiparser-dev libogg-dev libhiredis-dev libgtest-dev libgmock-dev
  # the test build replays each fuzz target's seeds: it needs FuzzedDataProvider.h from here
  libclang-rt-14-dev
  # tests: runner, template oracle and real peers
  python3 python3-pytest python3-jinja2 curl openssl ffmpeg lame vorbis-tools opus-tools
  flac sox libxml2-utils jq redis-server redis-tools tinyproxy ezstream libshout-tools
  # browser tests: headless chromium driven by playwright-core (scripts/install-test-npm.sh)
  chromium nodejs
  # benchmarks
  wrk
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang)
fi
# perf counts the server's write calls in bench/fanout.sh; bench/tls_resume.sh runs nginx beside
# the server. Only benchmarks need them.
if [ "${1:-}" = "bench" ]; then
  packages+=(linux-perf nginx-light)
fi

# npm comes with some builds of nodejs (which then conflict with Debian's npm package): it is
# asked for only when no npm is there.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

echo "install-deps: checking ${#packages[@]} packages"
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: ${#missing[@]} to install: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's own output shows: on a fresh machine these steps take minutes.
echo "install-deps: updating the package lists (apt-get update)"
$SUDO apt-get update
echo "install-deps: installing (apt-get install); this may take several minutes"
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done"
