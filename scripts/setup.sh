#!/usr/bin/env bash
# Takes a bare Debian 12 machine to a built Quillotron.vst3 installed in ~/.vst3.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

packages=$(cat scripts/deps/*.txt | sed -e 's/#.*//' | tr -s ' \n' '\n' | sort -u | grep -v '^$')
missing=()
for p in $packages; do
    # A Node.js that came with the machine (its own npm inside) conflicts with Debian's npm.
    if [[ ( $p == nodejs || $p == npm ) ]] && command -v "${p/nodejs/node}" >/dev/null; then
        continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ((${#missing[@]})); then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The locales the tests run in (the plug-in must behave the same in each).
for name in de_DE tr_TR; do
    locale -a 2>/dev/null | grep -qix "$name.utf-\?8" || $sudo localedef -i "$name" -f UTF-8 "$name.UTF-8"
done

if [[ -f webui/package.json ]]; then
    # The front end's tools need Node.js 20.19+ and npm 11 (the machine's own, not Debian's 18).
    node_version=$(node --version 2>/dev/null || echo none)
    if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null; then
        echo "setup: the front end needs Node.js 20.19 or newer (found: $node_version)" >&2
        exit 1
    fi
    npm_major=$(npm --version 2>/dev/null | cut -d. -f1)
    if [[ -z "$npm_major" || "$npm_major" -lt 11 ]]; then
        npm install -g npm@11 --no-audit --no-fund
    fi
    (cd webui && npm ci --no-audit --no-fund)
fi
# The web view layer's test page (JUCE's front-end library, a WOFF2 font).
(cd tests/webview/page && npm ci --no-audit --no-fund)

preset="${QUILLOTRON_PRESET:-release}"
cmake --preset "$preset"
cmake --build --preset "$preset" --target Quillotron_VST3 -j"$(nproc)"

bundle="build/$preset/Quillotron_artefacts/Release/VST3/Quillotron.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Quillotron.vst3"
cp -a "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Quillotron.vst3"
