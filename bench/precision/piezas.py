#!/usr/bin/python3
"""Writes the accuracy bench's MIDI pieces with their truth: beat and downbeat times, tempo map,
metre and key. Usage: piezas.py <folder>. Each piece gives <name>.mid and <name>.json."""
import json
import os
import random
import sys

PPQ = 480
MAYOR = [0, 2, 4, 5, 7, 9, 11]
MENOR = [0, 2, 3, 5, 7, 8, 11]  # harmonic minor: the leading tone as real songs use it
NOMBRES = ['C', 'C#', 'D', 'Eb', 'E', 'F', 'F#', 'G', 'Ab', 'A', 'Bb', 'B']

# name, tempo map [(bar, bpm)], beats a bar, tonic, mode, style, bars
PIEZAS = [
    ('pop120_C', [(0, 120)], 4, 0, 'major', 'kick13', 20),
    ('balada72_Am', [(0, 72)], 4, 9, 'minor', 'kick13_suave', 12),
    ('rock150_E', [(0, 150)], 4, 4, 'major', 'kick13', 24),
    ('funk100_Gm', [(0, 100)], 4, 7, 'minor', 'kick13', 16),
    ('rapida170_D', [(0, 170)], 4, 2, 'major', 'kick13', 28),
    ('lenta60_F', [(0, 60)], 4, 5, 'major', 'sin_bateria', 10),
    ('vals90_Bb', [(0, 90)], 3, 10, 'major', 'vals', 20),
    ('swing132_Eb', [(0, 132)], 4, 3, 'major', 'swing', 22),
    ('cuerdas110_Cm', [(0, 110)], 4, 0, 'minor', 'sin_bateria', 18),
    ('edm128_Fm', [(0, 128)], 4, 5, 'minor', 'edm', 22),
    ('cambio100a128_A', [(0, 100), (10, 128)], 4, 9, 'major', 'kick13', 24),
    ('pop96_Dm', [(0, 96)], 4, 2, 'minor', 'kick13', 16),
    ('punk180_G', [(0, 180)], 4, 7, 'major', 'kick13', 30),
    ('medio84_F#m', [(0, 84)], 4, 6, 'minor', 'kick13', 14),
    ('disco116_Bb', [(0, 116)], 4, 10, 'major', 'cuatro', 20),
]

LEAD_S = 0.5  # the music starts half a second in


def varlen(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    return bytes(reversed(out))


def escribir_midi(path, eventos):
    eventos.sort(key=lambda e: (e[0], e[1]))
    data = bytearray()
    last = 0
    for tick, _, msg in eventos:
        data += varlen(tick - last) + bytes(msg)
        last = tick
    data += varlen(0) + bytes([0xFF, 0x2F, 0x00])
    with open(path, 'wb') as f:
        f.write(b'MThd' + (6).to_bytes(4, 'big') + (0).to_bytes(2, 'big') + (1).to_bytes(2, 'big') +
                PPQ.to_bytes(2, 'big'))
        f.write(b'MTrk' + len(data).to_bytes(4, 'big') + data)


def pieza(nombre, mapa, metro, tonica, modo, estilo, compases, rng):
    ev = []  # (tick, order, message): note-offs (order 0) before note-ons (order 1) at one tick

    def nota(ch, tick, dur, key, vel):
        ev.append((tick, 1, [0x90 | ch, key, vel]))
        ev.append((tick + max(1, dur), 0, [0x80 | ch, key, 0]))

    def programa(ch, prog):
        ev.append((0, -1, [0xC0 | ch, prog]))

    escala = MAYOR if modo == 'major' else MENOR
    # Chords by scale degree, one a bar: I vi IV V / i VI iv V (waltz: I IV V I).
    grados = {'major': [0, 5, 3, 4], 'minor': [0, 5, 3, 4]}[modo]
    if metro == 3:
        grados = [0, 3, 4, 0]
    programa(0, 0 if estilo != 'sin_bateria' else 48)  # piano, or strings without drums
    programa(1, 33)  # fingered bass
    programa(2, 73 if estilo != 'edm' else 81)  # flute / saw lead
    lead = round(LEAD_S * mapa[0][1] / 60.0 * PPQ)  # the lead-in at the first tempo
    # Tempo map as meta events; truth times follow the same map.
    for bar, bpm in mapa:
        us = round(60_000_000 / bpm)
        tick = lead + bar * metro * PPQ if bar else 0
        ev.append((tick, -2, [0xFF, 0x51, 0x03, (us >> 16) & 255, (us >> 8) & 255, us & 255]))
    beat_ticks = [lead + i * PPQ for i in range(compases * metro)]
    base = 48 + tonica if tonica < 8 else 36 + tonica  # chord root octave
    for c in range(compases):
        g = grados[c % len(grados)]
        raiz = base + escala[g]
        triada = [raiz, base + escala[(g + 2) % 7] + (12 if (g + 2) >= 7 else 0),
                  base + escala[(g + 4) % 7] + (12 if (g + 4) >= 7 else 0)]
        t0 = lead + c * metro * PPQ
        if estilo == 'vals':
            nota(1, t0, PPQ - 20, raiz - 12, 100)
            for b in (1, 2):
                for k in triada:
                    nota(0, t0 + b * PPQ, PPQ - 40, k + 12, 72)
        else:
            for k in triada:
                nota(0, t0, metro * PPQ - 10, k + 12, 70 if estilo != 'sin_bateria' else 64)
            if estilo == 'edm':
                for b in range(metro):  # bass on the off-beats only
                    nota(1, t0 + b * PPQ + PPQ // 2, PPQ // 2 - 20, raiz - 12, 105)
            elif estilo == 'sin_bateria':
                nota(1, t0, 2 * PPQ - 20, raiz - 12, 90)
                nota(1, t0 + 2 * PPQ, 2 * PPQ - 20, raiz - 12 + 7, 80)
            else:
                for b in range(metro):
                    nota(1, t0 + b * PPQ, PPQ - 30, raiz - 12 + (7 if b == 2 else 0), 95 if b == 0 else 85)
        # Melody: scale notes on quarters and eighths, starting on the chord root.
        pos = 0
        while pos < metro * PPQ:
            dur = rng.choice([PPQ, PPQ // 2, PPQ // 2, PPQ * 2]) if pos + PPQ <= metro * PPQ else PPQ // 2
            dur = min(dur, metro * PPQ - pos)
            if pos == 0:
                k = raiz + 24
            else:
                k = base + 24 + escala[rng.randrange(7)]
            if rng.random() > 0.15:
                nota(2, t0 + pos, dur - 20, k, 80)
            pos += dur
        # Drums on channel 10.
        sw = (PPQ * 2) // 3 if estilo == 'swing' else PPQ // 2
        for b in range(metro):
            tb = t0 + b * PPQ
            if estilo in ('kick13', 'kick13_suave', 'swing'):
                v = 90 if estilo == 'kick13_suave' else 112
                if b in (0, 2):
                    nota(9, tb, 60, 36, v)
                if b in (1, 3):
                    nota(9, tb, 60, 38, v - 10)
                nota(9, tb, 40, 42 if estilo != 'swing' else 51, 70)
                nota(9, tb + sw, 40, 42 if estilo != 'swing' else 51, 55)
            elif estilo in ('edm', 'cuatro'):
                nota(9, tb, 60, 36, 115)
                if b in (1, 3):
                    nota(9, tb, 60, 39 if estilo == 'edm' else 38, 95)
                nota(9, tb + PPQ // 2, 40, 46 if estilo == 'edm' else 42, 75)
            elif estilo == 'vals':
                if b == 0:
                    nota(9, tb, 60, 36, 80)
                else:
                    nota(9, tb, 40, 42, 60)
    escribir_midi(nombre + '.mid', ev)

    # Truth: beat ticks to seconds through the tempo map.
    cambios = sorted(((lead + bar * metro * PPQ if bar else 0, bpm) for bar, bpm in mapa))

    def segundos(tick):
        t, s, bpm = 0, 0.0, cambios[0][1]
        for ct, cb in cambios[1:]:
            if ct >= tick:
                break
            s += (ct - t) / PPQ * 60.0 / bpm
            t, bpm = ct, cb
        return s + (tick - t) / PPQ * 60.0 / bpm

    beats = [segundos(t) for t in beat_ticks]
    return {
        'nombre': nombre,
        'beats': beats,
        'downbeats': beats[::metro],
        'tempos': [bpm for _, bpm in mapa],
        'metro': metro,
        'tonalidad': NOMBRES[tonica] + ' ' + modo,
        'estilo': estilo,
        'armonia_en_el_uno': estilo not in ('edm', 'cuatro'),
    }


def main():
    dst = sys.argv[1]
    os.makedirs(dst, exist_ok=True)
    os.chdir(dst)
    rng = random.Random(37)
    for p in PIEZAS:
        verdad = pieza(*p, rng)
        with open(p[0] + '.json', 'w') as f:
            json.dump(verdad, f)
    print(len(PIEZAS))


if __name__ == '__main__':
    main()
