#!/bin/bash
# Accuracy bench of the music and colour analysis: renders the generated MIDI pieces with a
# General MIDI sound font, runs Brisvane's tempo job detection and music panel analysis and
# aubio on them, scores both against the known beats, bars, tempo and key, then prints the
# colour-matching table. Usage: bash bench/precision/correr.sh [build folder] [--instalar]
# (--instalar installs the bench's Debian packages, tools/packages-bench.txt, with apt-get).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
instalar=0
for a in "$@"; do
  case "$a" in
    --instalar) instalar=1 ;;
    *) build="$a" ;;
  esac
done
sf2=/usr/share/sounds/sf2/FluidR3_GM.sf2
falta=0
command -v fluidsynth >/dev/null && [ -f "$sf2" ] && command -v aubiotrack >/dev/null && command -v aubio >/dev/null &&
  /usr/bin/python3 -c 'import mir_eval' 2>/dev/null || falta=1
if [ "$falta" = 1 ]; then
  pkgs=$(grep -v '^#' "$root/tools/packages-bench.txt" | tr '\n' ' ')
  if [ "$instalar" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $pkgs
  else
    echo "Faltan paquetes del banco de precisión. Instálalos con:" >&2
    echo "  apt-get install $pkgs   (o vuelve a lanzar con --instalar)" >&2
    exit 1
  fi
fi
cmake --build "$build" --target bench_precision_musica bench_precision_color >/dev/null
work=$(mktemp -d /tmp/precision_XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/piezas.py" "$work" >/dev/null
for mid in "$work"/*.mid; do
  fluidsynth -ni -q -g 0.8 -r 44100 -F "${mid%.mid}.wav" "$sf2" "$mid" >/dev/null 2>&1
done
"$build/bench/bench_precision_musica" "$work/tmp" "$work"/*.wav >"$work/brisvane.jsonl"
for wav in "$work"/*.wav; do
  aubiotrack -i "$wav" >"${wav%.wav}.aubio_beats" 2>/dev/null
  aubio tempo "$wav" >"${wav%.wav}.aubio_tempo" 2>/dev/null
done
echo "== Música: Brisvane (B, detector clásico del trabajo de tempo; tempo del panel de música) y aubio (A)"
/usr/bin/python3 "$here/puntuar.py" "$work"
echo
echo "== Color: dominante sobre el fotograma, igualado a su propio fotograma de referencia"
"$build/bench/bench_precision_color"
