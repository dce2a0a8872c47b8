#!/usr/bin/python3
"""Converts a published Demucs checkpoint (a torch.save'd package {"klass", "args", "kwargs", "state"},
as the Demucs model repository serves them, e.g. 04573f0d-….th) into the AI add-on's model files:
OUT/NAME.json (the network's settings, plus "segment_length" in samples) and OUT/NAME.safetensors
(every tensor of the state as float32, under its published name).

  convert_demucs.py CHECKPOINT.th OUTDIR [NAME]

NAME defaults to the checkpoint's file name up to its first "-" or ".". Demucs itself is not needed:
the package's class reference is read as a name only, and only tensors, plain values and fractions are
built from the file. Needs python3-torch.
"""
import json
import os
import pickle
import struct
import sys
import types
from fractions import Fraction

import torch


class _Clase:
    """Stand-in for a class the checkpoint names but this converter does not import."""

    def __init__(self, *a, **k):
        pass

    def __setstate__(self, state):
        self.state = state


# What a package may name and get for real; any other name (the model's class among them) becomes an
# inert stand-in and nothing is imported, so a checkpoint cannot run code while it is read.
_PERMITIDOS = {
    ("collections", "OrderedDict"),
    ("fractions", "Fraction"),
    ("torch._utils", "_rebuild_tensor_v2"),
    ("torch._utils", "_rebuild_parameter"),
    ("torch._utils", "_rebuild_parameter_with_state"),
    ("torch._tensor", "_rebuild_from_type_v2"),
    ("torch", "Size"),
    ("torch", "Tensor"),
    ("torch.nn.parameter", "Parameter"),
}


class _Unpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _PERMITIDOS:
            return super().find_class(module, name)
        return type(name, (_Clase,), {"__module__": module})


_modulo = types.ModuleType("lector_demucs")
_modulo.__dict__.update({k: v for k, v in pickle.__dict__.items() if not k.startswith("__")})
_modulo.Unpickler = _Unpickler
_modulo.load = lambda f, **kw: _Unpickler(f, **kw).load()


def leer_paquete(path):
    # Some torch releases ignore a pickle_module given to torch.load; the module it uses is swapped
    # for the time of the load instead.
    import torch.serialization as ser
    antes = ser.pickle
    ser.pickle = _modulo
    try:
        pkg = torch.load(path, map_location="cpu", pickle_module=_modulo)
    finally:
        ser.pickle = antes
    if not isinstance(pkg, dict) or "state" not in pkg or "kwargs" not in pkg:
        raise SystemExit("no es un paquete de Demucs: " + path)
    state = pkg["state"]
    if "__quantized" in state:
        raise SystemExit("los modelos cuantizados no se convierten: " + path)
    return pkg["kwargs"], state


def ajustes(kwargs):
    out = {}
    for k, v in kwargs.items():
        if isinstance(v, Fraction):
            v = float(v)
        try:
            json.dumps(v)
        except TypeError:
            continue
        out[k] = v
    sr = int(kwargs.get("samplerate", 44100))
    seg = kwargs.get("segment", 10)
    seg = seg if isinstance(seg, Fraction) else Fraction(seg).limit_denominator(1000000)
    out["segment_length"] = int(seg * sr)
    return out


def escribir_safetensors(path, state):
    head, blobs, pos = {}, [], 0
    for k, t in state.items():
        if not torch.is_tensor(t) or not t.is_floating_point():
            continue
        raw = t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tobytes()
        head[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [pos, pos + len(raw)]}
        blobs.append(raw)
        pos += len(raw)
    h = json.dumps(head).encode()
    tmp = path + ".parcial"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    name = sys.argv[3] if len(sys.argv) == 4 else os.path.basename(src).split("-")[0].split(".")[0]
    kwargs, state = leer_paquete(src)
    os.makedirs(out, exist_ok=True)
    escribir_safetensors(os.path.join(out, name + ".safetensors"), state)
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(ajustes(kwargs), f, indent=1)
    print(os.path.join(out, name))


if __name__ == "__main__":
    main()
