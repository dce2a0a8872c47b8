#!/usr/bin/python3
"""Scores the accuracy bench: Brisvane's tempo job and music panel against the truth of every
piece, side by side with aubio. Usage: puntuar.py <work folder> (as correr.sh leaves it)."""
import glob
import json
import os
import sys

import numpy as np
import mir_eval

ES = {'Do': 'C', 'Do#': 'C#', 'Re': 'D', 'Mib': 'Eb', 'Mi': 'E', 'Fa': 'F', 'Fa#': 'F#', 'Sol': 'G',
      'Lab': 'Ab', 'La': 'A', 'Sib': 'Bb', 'Si': 'B'}
MODO = {'mayor': 'major', 'menor': 'minor'}


def f_beats(ref, est):
    ref = mir_eval.beat.trim_beats(np.asarray(ref, float))
    est = mir_eval.beat.trim_beats(np.asarray(est, float))
    if len(est) == 0:
        return 0.0
    return mir_eval.beat.f_measure(ref, est, 0.07)


def desfase_ms(ref, est):
    """Median signed offset (estimate - truth) of the estimates within 70 ms of a true beat."""
    ref = np.asarray(ref, float)
    d = []
    for t in est:
        j = np.argmin(np.abs(ref - t))
        if abs(ref[j] - t) <= 0.07:
            d.append(t - ref[j])
    return 1000.0 * float(np.median(d)) if d else float('nan')


def clave(nombre_es):
    tonica, modo = nombre_es.split(' ')
    return ES[tonica] + ' ' + MODO[modo]


def clase(ref, est):
    s = mir_eval.key.weighted_score(ref, est)
    return {1.0: 'exacta', 0.5: 'quinta', 0.3: 'relativa', 0.2: 'paralela'}.get(s, 'otra')


def leer_aubio(base):
    beats = [float(l) for l in open(base + '.aubio_beats') if l.strip()]
    txt = open(base + '.aubio_tempo').read().split()
    return beats, float(txt[0]) if txt else float('nan')


def main():
    w = sys.argv[1]
    bris = {}
    for l in open(os.path.join(w, 'brisvane.jsonl')):
        r = json.loads(l)
        bris[r['archivo']] = r
    filas = []
    cab = ('pieza', 'F B', 'F A', 'ms B', 'ms A', 'dbF B', 'bpm', 'trabajo', 'panel', 'aubio', 'var',
           'tonalidad', 'Brisvane', 'clase')
    print('%-16s %5s %5s %6s %6s %5s %5s %7s %6s %6s %5s | %-9s %-9s %s' % cab)
    for vj in sorted(glob.glob(os.path.join(w, '*.json'))):
        v = json.load(open(vj))
        base = vj[:-5]
        b = bris.get(os.path.basename(base) + '.wav', {})
        if 'error' in b or not b:
            print('%-16s error: %s' % (v['nombre'], b.get('error', 'sin resultado')))
            continue
        ab, at = leer_aubio(base)
        fb, fa = f_beats(v['beats'], b['beats']), f_beats(v['beats'], ab)
        ob, oa = desfase_ms(v['beats'], b['beats']), desfase_ms(v['beats'], ab)
        dbf = f_beats(v['downbeats'], b['downbeats'])
        t = v['tempos']
        verdad = t[0] if len(t) == 1 else float('nan')
        ref_key = v['tonalidad']
        est_key = clave(b['tonalidad'])
        k = clase(ref_key, est_key)
        ok = lambda x: abs(x / verdad - 1) <= 0.01 if verdad == verdad else None
        filas.append(dict(nombre=v['nombre'], fb=fb, fa=fa, ob=ob, oa=oa, dbf=dbf, metro=v['metro'],
                          armonia=v['armonia_en_el_uno'], estable=len(t) == 1, trabajo=b['bpm_trabajo'],
                          panel=b['bpm_panel'], aubio=at, verdad=verdad, var=b['variacion'],
                          variable=b['tempo_variable'], clase=k, ok_t=ok(b['bpm_trabajo']), ok_p=ok(b['bpm_panel']),
                          ok_a=ok(at)))
        tempo_txt = '%g' % verdad if verdad == verdad else '->'.join('%g' % x for x in t)
        print('%-16s %5.2f %5.2f %+6.1f %+6.1f %5.2f %5s %7.2f %6.1f %6.1f %5.1f%s| %-9s %-9s %s' % (
            v['nombre'], fb, fa, ob, oa, dbf, tempo_txt, b['bpm_trabajo'], b['bpm_panel'], at, b['variacion'],
            '*' if b['tempo_variable'] else ' ', ref_key.replace('major', 'M').replace('minor', 'm'),
            est_key.replace('major', 'M').replace('minor', 'm'), k))
    n = len(filas)
    if not n:
        return
    m = lambda key: float(np.mean([f[key] for f in filas]))
    est = [f for f in filas if f['estable']]
    print()
    print('beat F media: Brisvane %.3f, aubio %.3f' % (m('fb'), m('fa')))
    print('desfase mediano de los golpes (ms): Brisvane %+.1f (de %+.1f a %+.1f), aubio %+.1f (de %+.1f a %+.1f)' % (
        float(np.nanmedian([f['ob'] for f in filas])), np.nanmin([f['ob'] for f in filas]),
        np.nanmax([f['ob'] for f in filas]), float(np.nanmedian([f['oa'] for f in filas])),
        np.nanmin([f['oa'] for f in filas]), np.nanmax([f['oa'] for f in filas])))
    print('tempo dentro del 1 %% (piezas estables, %d): trabajo %d, panel %d, aubio %d' % (
        len(est), sum(bool(f['ok_t']) for f in est), sum(bool(f['ok_p']) for f in est),
        sum(bool(f['ok_a']) for f in est)))
    # A piece read at twice the other's tempo is named apart; the others must agree within 0.5 %,
    # and those that do not are named with the truth beside both figures.
    doble = [f for f in est if abs(f['trabajo'] / (2 * f['panel']) - 1) <= 0.01 or
             abs(f['panel'] / (2 * f['trabajo']) - 1) <= 0.01]
    dif = {f['nombre']: abs(f['trabajo'] / f['panel'] - 1) * 100 for f in est if f not in doble}
    fuera = ['%s %.2f %% (trabajo %+.2f %%, panel %+.2f %% de la verdad)' % (
        f['nombre'], dif[f['nombre']], (f['trabajo'] / f['verdad'] - 1) * 100, (f['panel'] / f['verdad'] - 1) * 100)
        for f in est if f['nombre'] in dif and dif[f['nombre']] > 0.5]
    print('trabajo frente a panel: diferencia máxima %.2f %%, más de 0.5 %%: %d de %d%s%s' % (
        max(dif.values()), len(fuera), len(est), ''.join('; ' + x for x in fuera),
        ''.join('; el doble en ' + f['nombre'] for f in doble)))
    print('aviso de tempo variable en piezas estables: %d de %d' % (sum(f['variable'] for f in est), len(est)))
    arm = [f for f in est if f['metro'] == 4 and f['armonia']]
    print('downbeat F (4/4 con cambio de acorde en el 1, %d): media %.2f, mínima %.2f, >= 0.9: %d' % (
        len(arm), np.mean([f['dbf'] for f in arm]), min(f['dbf'] for f in arm), sum(f['dbf'] >= 0.9 for f in arm)))
    cl = [f['clase'] for f in filas]
    print('tonalidad (%d): exacta %d, relativa %d, quinta %d, paralela %d, otra %d' % (
        n, cl.count('exacta'), cl.count('relativa'), cl.count('quinta'), cl.count('paralela'), cl.count('otra')))


if __name__ == '__main__':
    main()
