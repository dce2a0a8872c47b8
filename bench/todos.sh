#!/usr/bin/env bash
# Runs the benchmark programs of a build N times each and prints, per bench, what its header says it
# compares with (its reference and why that is the same work), the load average before every run,
# and its output with every number replaced by the median of that number over the runs (a line
# missing from some runs says in how many it came).
#
#   bench/todos.sh [-n N] [-b BUILD] [-k DIR | -m DIR] [-l] [BENCH ...]
#     -n N      runs per bench (default 5; a bench whose row in the table below holds a smaller
#               count, being long, keeps that count)
#     -b BUILD  the build folder (default: build beside this script's folder)
#     -k DIR    keep every run's output in DIR (<name>.<run>, its errors in <name>.<run>.err)
#     -m DIR    print the medians of the outputs kept in DIR by -k, running nothing
#     -l        list the benches with their arguments, runs and needs, and stop
#     BENCH     only these (names as bench_mezcla or mezcla); by default every bench marked "si"
#
# The benches need what tools/packages.txt installs (ffmpeg, libebur128, curl, python3-torch for the
# AI references). Those with a "needs" entry give their ratios only with those packages of
# tools/packages-bench.txt (OpenBLAS under torch; the openssl program; fluidsynth, the GM sound
# font and aubio for the accuracy bench). Benches marked "no" take longer than a few minutes a run (the sync's events, the
# 90-minute long test, the AI engine against torch) or run through their own script; they run only
# when named.
set -u

N=5
RAIZ="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$RAIZ/build"
LISTAR=0
GUARDAR=""
MEDIAR=""
while getopts "n:b:k:m:l" o; do
    case "$o" in
        n) N="$OPTARG" ;;
        b) BUILD="$OPTARG" ;;
        k) GUARDAR="$OPTARG" ;;
        m) MEDIAR="$OPTARG" ;;
        l) LISTAR=1 ;;
        *) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
case "$N" in '' | *[!0-9]* | 0) echo "todos.sh: -n needs a whole number above 0" >&2; exit 2 ;; esac

# name | by default | most runs (0: N) | needs | arguments
# (the two AI networks run shorter inputs than their own defaults, so that five runs take minutes
# rather than hours: both sides still do the same work, alternated over two rounds)
TABLA='
mezcla|si|0||
mejora|si|0||
audio|si|0||
color|si|0||
color_video|si|0||2
extract|si|0||
listas|si|0||
master|si|0||--minutos 10
musica|si|0||--minutos 10
songs|si|0||
tempo|si|0||
update|si|0|openssl|64
precision_color|si|0||
ai_motor|no|0|OpenBLAS|1,4,8 3
ai_beat|no|0|OpenBLAS|4 120 2
ai_separacion|no|0|OpenBLAS|30 4 320 2
sync|no|0||
larga|no|0||
precision_musica|no|1|fluidsynth, aubio|(run through bench/precision/correr.sh)
'

fila() {  # the table's row of bench $1, or nothing
    printf '%s\n' "$TABLA" | awk -F'|' -v b="$1" '$1 == b'
}

if [ "$LISTAR" = 1 ]; then
    printf '%-22s %-8s %-6s %-19s %s\n' bench default runs needs arguments
    printf '%s\n' "$TABLA" | awk -F'|' 'NF >= 5 {
        printf "%-22s %-8s %-6s %-19s %s\n", "bench_" $1, $2, ($3 == 0 ? "N" : "<=" $3), ($4 == "" ? "-" : $4), $5 }'
    exit 0
fi

if [ $# -gt 0 ]; then
    BENCHES=()
    for b in "$@"; do BENCHES+=("${b#bench_}"); done
else
    mapfile -t BENCHES < <(printf '%s\n' "$TABLA" | awk -F'|' '$2 == "si" { print $1 }')
fi

# The leading comment of bench/<name>.cpp: what the bench measures, its reference and its fairness.
cabecera() {
    awk '/^\/\// { sub(/^\/\/ ?/, "  "); print; next } { exit }' "$RAIZ/bench/$1.cpp"
}

# The outputs given as files, merged: each line with its numbers replaced by their medians over
# the runs where a line of the same shape (same words, same place among lines of that shape) came.
medianas() {
    awk -v total="$#" '
    # Splits s into pieces of text pz[0..n] around n numbers nm[1..n]; returns n. A number that
    # is part of a word (a hash, a name such as CNN10) stays text, so only figures are merged.
    function partir(s,   n, pre, t, a, d) {
        n = 0; pz[0] = ""; a = ""
        while (match(s, /-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?/)) {
            pre = substr(s, 1, RSTART - 1); t = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH)
            if (pre != "") a = substr(pre, length(pre), 1)
            if (substr(t, 1, 1) == "-" && a ~ /[A-Za-z0-9_.]/) { pre = pre "-"; t = substr(t, 2); a = "-" }
            d = substr(s, 1, 1)
            if (a ~ /[A-Za-z0-9_.]/ || d ~ /[0-9A-Fa-f_]/) pz[n] = pz[n] pre t
            else { pz[n] = pz[n] pre; nm[++n] = t; pz[n] = "" }
            a = substr(t, length(t), 1)
        }
        pz[n] = pz[n] s
        return n
    }
    # The line with its figures as #; the padding of aligned columns changes with the width of a
    # number, so spaces do not count.
    function forma(n,   i, t) {
        t = pz[0]; for (i = 1; i <= n; i++) t = t "#" pz[i]
        gsub(/[ \t]+/, " ", t); return t
    }
    function mediana(v, n,   i, j, x) {
        for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    FNR == 1 { delete vistas }
    {
        n = partir($0); f = forma(n); k = f SUBSEP (++vistas[f])
        if (!(k in veces)) { orden[++nk] = k; texto[k] = $0 }
        r = ++veces[k]
        for (i = 1; i <= n; i++) {
            num[k, i, r] = nm[i] + 0
            d = index(nm[i], ".") ? length(nm[i]) - index(nm[i], ".") : 0
            if (nm[i] ~ /[eE]/) d = -1
            if (!((k, i) in dec) || d > dec[k, i]) dec[k, i] = d
        }
    }
    END {
        for (o = 1; o <= nk; o++) {
            k = orden[o]; n = partir(texto[k]); out = pz[0]
            for (i = 1; i <= n; i++) {
                c = 0; delete v
                for (r = 1; r <= veces[k]; r++) v[++c] = num[k, i, r]
                m = mediana(v, c)
                if (dec[k, i] < 0) rep = sprintf("%g", m); else rep = sprintf("%." dec[k, i] "f", m)
                while (length(rep) < length(nm[i])) rep = " " rep
                out = out rep pz[i]
            }
            if (veces[k] < total) out = out "   [in " veces[k] " of " total " runs]"
            print out
        }
    }' "$@"
}

if [ -n "$MEDIAR" ]; then
    TMP="$MEDIAR"
elif [ -n "$GUARDAR" ]; then
    mkdir -p "$GUARDAR" || exit 1
    TMP="$GUARDAR"
else
    TMP="$(mktemp -d)"
    trap 'rm -rf "$TMP"' EXIT
fi
if [ -z "$MEDIAR" ]; then
    echo "benchmarks of $(git -C "$RAIZ" rev-parse --abbrev-ref HEAD 2>/dev/null) $(git -C "$RAIZ" rev-parse --short HEAD 2>/dev/null), $(nproc) processor threads, $(date -u '+%Y-%m-%d %H:%M UTC')"
else
    echo "benchmark outputs kept in $MEDIAR"
fi
echo "each figure below is the median over the runs of that bench"
for b in "${BENCHES[@]}"; do
    row="$(fila "$b")"
    if [ -z "$row" ]; then echo; echo "== bench_$b: not in this script's table"; continue; fi
    IFS='|' read -r _ _ tope necesita args <<<"$row"
    prog="$BUILD/bench/bench_$b"
    echo
    echo "== bench_$b $args"
    cabecera "$b"
    if [ "$b" = precision_musica ]; then echo "  (not run here: bench/precision/correr.sh runs it)"; continue; fi
    [ -n "$necesita" ] && echo "  needs from tools/packages-bench.txt for its ratios: $necesita"
    if [ -z "$MEDIAR" ]; then
        if [ ! -x "$prog" ]; then echo "  (not built: cmake --build $BUILD --target benches)"; continue; fi
        runs=$N
        [ "$tope" -gt 0 ] && [ "$tope" -lt "$runs" ] && runs=$tope
        cargas=()
        tiempos=()
        fallos=""
        for ((r = 1; r <= runs; r++)); do
            cargas+=("$(cut -d' ' -f1 /proc/loadavg)")
            echo "todos.sh: bench_$b run $r of $runs, $(date -u +%H:%M:%S)" >&2
            t0=$(date +%s)
            # shellcheck disable=SC2086  # the arguments are words of the table
            "$prog" $args >"$TMP/$b.$r" 2>"$TMP/$b.$r.err"
            rc=$?
            tiempos+=("$(($(date +%s) - t0))")
            if [ $rc -ne 0 ]; then
                fallos+="  run $r failed (exit $rc): $(tail -n 3 "$TMP/$b.$r.err" | tr '\n' ' ')"$'\n'
                mv "$TMP/$b.$r" "$TMP/$b.$r.failed"
            fi
        done
        {
            printf '%s' "$fallos"
            echo "  runs: $runs; load average before each: ${cargas[*]}; seconds each: ${tiempos[*]}"
        } >"$TMP/$b.runs"
    fi
    salidas=()
    for f in "$TMP/$b".*; do
        [[ "$f" =~ \.[0-9]+$ ]] && salidas+=("$f")
    done
    [ -f "$TMP/$b.runs" ] && cat "$TMP/$b.runs"
    echo "  outputs: ${#salidas[@]}"
    [ ${#salidas[@]} -gt 0 ] && medianas "${salidas[@]}" | sed 's/^/  | /'
done
