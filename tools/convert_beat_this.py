#!/usr/bin/python3
"""Converts a Beat This checkpoint (such as the published "final0") into the AI add-on's model files:
beat_this_final0.safetensors (float32 weights, the "model." prefix stripped) and
beat_this_final0.json (the network's hyperparameters).

  python3 tools/convert_beat_this.py CHECKPOINT.ckpt OUTPUT_FOLDER

The checkpoint is unpickled with an allow-list (tensors, their storages, plain containers and
numbers, the training library's attribute dictionary read as a plain one), so a tampered file cannot
run code: any other class stops the conversion with its name. Batch-norm counters are dropped; the rotary frequencies are checked
against the standard formula (the engine computes them) and dropped.
"""
import collections
import json
import os
import pickle
import struct
import sys
import types

import torch

CLAVES = ("spect_dim", "transformer_dim", "ff_mult", "n_layers", "head_dim", "stem_dim", "sum_head",
          "partial_transformers")


PERMITIDAS = {
    ("torch._utils", "_rebuild_tensor_v2"): None,
    ("torch._utils", "_rebuild_parameter"): None,
    ("collections", "OrderedDict"): collections.OrderedDict,
    ("torch", "Size"): None,
    ("pytorch_lightning.utilities.parsing", "AttributeDict"): dict,
    ("lightning.fabric.utilities.data", "AttributeDict"): dict,
    ("lightning_fabric.utilities.data", "AttributeDict"): dict,
}


class _Unpickler(pickle.Unpickler):
    def find_class(self, modulo, nombre):
        if (modulo, nombre) not in PERMITIDAS:
            raise pickle.UnpicklingError("clase no permitida en el punto de control: %s.%s" % (modulo, nombre))
        sustituta = PERMITIDAS[(modulo, nombre)]
        return sustituta if sustituta is not None else super().find_class(modulo, nombre)


_pickle_seguro = types.ModuleType("pickle_seguro")
_pickle_seguro.Unpickler = _Unpickler
_pickle_seguro.load = pickle.load
_pickle_seguro.__name__ = "pickle_seguro"


def escribir_safetensors(path, tensors):
    head, datos = {}, []
    pos = 0
    for k, t in tensors.items():
        b = t.detach().contiguous().to(torch.float32).numpy().astype("<f4").tobytes()
        head[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [pos, pos + len(b)]}
        datos.append(b)
        pos += len(b)
    h = json.dumps(head).encode()
    h += b" " * (-len(h) % 8)
    tmp = path + ".parcial"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h)
        for b in datos:
            f.write(b)
    os.replace(tmp, path)


def convertir(ckpt, salida):
    # Storages are resolved by torch.load itself before find_class is asked.
    c = torch.load(ckpt, map_location="cpu", pickle_module=_pickle_seguro)
    if "state_dict" not in c or "hyper_parameters" not in c:
        raise SystemExit("el archivo no es un punto de control de Beat This")
    hp = {k: v for k, v in dict(c["hyper_parameters"]).items() if k in CLAVES}
    head_dim = int(hp.get("head_dim", 32))
    esperadas = 1.0 / (10000 ** (torch.arange(0, head_dim, 2)[: head_dim // 2].float() / head_dim))
    pesos = {}
    for k, v in c["state_dict"].items():
        nombre = k[len("model."):] if k.startswith("model.") else k
        nombre = nombre.replace("_orig_mod.", "")
        if nombre.endswith("num_batches_tracked"):
            continue
        if ".rotary_embed." in nombre:
            if nombre.endswith(".freqs") and not torch.allclose(v.float(), esperadas, rtol=1e-6, atol=0):
                raise SystemExit("frecuencias rotatorias inesperadas en " + nombre)
            continue
        if not torch.is_floating_point(v):
            raise SystemExit("tensor no real en " + nombre)
        pesos[nombre] = v
    os.makedirs(salida, exist_ok=True)
    escribir_safetensors(os.path.join(salida, "beat_this_final0.safetensors"), pesos)
    with open(os.path.join(salida, "beat_this_final0.json"), "w") as f:
        json.dump(hp, f, indent=1, sort_keys=True)
        f.write("\n")
    return len(pesos)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    print(convertir(sys.argv[1], sys.argv[2]), "tensores")
