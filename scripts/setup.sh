#!/usr/bin/env bash
# Takes a bare Debian 12 machine to a built Quillotron.vst3 installed in ~/.vst3.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

packages=$(cat scripts/deps/*.txt | sed -e 's/#.*//' | tr -s ' \n' '\n' | sort -u | grep -v '^$')
missing=()
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ -f webui/package.json ]]; then
    (cd webui && npm ci --no-audit --no-fund)
fi

preset="${QUILLOTRON_PRESET:-release}"
cmake --preset "$preset"
cmake --build --preset "$preset" --target Quillotron_VST3 -j"$(nproc)"

bundle="build/$preset/Quillotron_artefacts/Release/VST3/Quillotron.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/Quillotron.vst3"
cp -a "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/Quillotron.vst3"
