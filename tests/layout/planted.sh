#!/bin/sh
# Plants one include or link at a time in a scratch tree and checks that the include-order check
# refuses the upward ones, naming the file, and lets the downward ones pass.
# Usage: planted.sh <python> <check_includes.py>
set -u
py=$1
check=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0

# plant <expected exit status> <file> <line>
plant() {
    rm -rf "$dir/tree"
    for room in base platform engine exporter audio color update ai music songs autoprueba app bench tests/engine tests/support; do
        mkdir -p "$dir/tree/$room"
        : > "$dir/tree/$room/cosa.h"
    done
    mkdir -p "$(dirname "$dir/tree/$2")"
    printf '%s\n' "$3" >> "$dir/tree/$2"
    "$py" "$check" --root "$dir/tree" > "$dir/out" 2>&1
    rc=$?
    if [ "$rc" != "$1" ]; then
        echo "FAIL: $2 with '$3' exits $rc, expected $1:"
        cat "$dir/out"
        fails=$((fails + 1))
    elif [ "$1" = 1 ] && ! grep -q "^$2" "$dir/out"; then
        echo "FAIL: $2 with '$3' is refused without naming the file:"
        cat "$dir/out"
        fails=$((fails + 1))
    else
        echo "ok: $2 with '$3' exits $rc"
    fi
}

plant 1 engine/media.cpp '#include "app/cosa.h"'
plant 1 base/texto.h '#include "platform/cosa.h"'
plant 1 ai/valorar.cpp '#include "songs/cosa.h"'
plant 1 update/comprobar.cpp '#include "app/cosa.h"'
plant 1 exporter/xml.cpp '#include "audio/cosa.h"'
plant 1 bench/sync.cpp '#include "tests/engine/cosa.h"'
plant 1 songs/consulta.cpp '#include "support/cosa.h"'
plant 1 ai/CMakeLists.txt 'bv_library(ai DEPS bv_songs bv_base)'
plant 0 bench/listas.cpp '#include "support/cosa.h"'
plant 0 app/api.cpp '#include "engine/cosa.h"'
plant 0 songs/musica.cpp '#include "music/cosa.h"'
plant 0 music/tempo.cpp '#include "ai/cosa.h"'
plant 0 tests/engine/x_test.cpp '#include "app/cosa.h"'
plant 0 engine/media.cpp '#include <string>'
exit $fails
