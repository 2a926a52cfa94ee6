#!/usr/bin/env bash
# Installs the npm packages of the browser tests, pinned, into build-npm/ (git-ignored):
# playwright-core drives the Debian chromium that install-deps.sh installs; hls.js is the
# player the HLS browser test loads and the demo's player page (`make run` copies it into the
# web root). Idempotent and quick when the pinned versions are
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(playwright-core@1.66.0 hls.js@1.5.9)
prefix=build-npm
missing=()
for spec in "${packages[@]}"; do
  name=${spec%@*}
  version=${spec##*@}
  manifest=$prefix/node_modules/$name/package.json
  if [ ! -f "$manifest" ] || [ "$(node -p "require('./$manifest').version")" != "$version" ]; then
    missing+=("$spec")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
mkdir -p "$prefix"
# All of them at once: an install without a manifest removes the packages it was not given.
echo "Installing npm packages: ${packages[*]}"
npm install --prefix "$prefix" --no-save --no-audit --no-fund --ignore-scripts --save-exact \
  "${packages[@]}" >/dev/null
