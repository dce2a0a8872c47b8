#!/usr/bin/python3
"""Converts a Beat This checkpoint (such as the published "final0") into the AI add-on's model files:
beat_this_final0.safetensors (float32 weights, the "model." prefix stripped) and
beat_this_final0.json (the network's hyperparameters).

  python3 tools/convert_beat_this.py CHECKPOINT.ckpt OUTPUT_FOLDER

The checkpoint is unpickled here with an allow-list (tensors rebuilt from their raw storages, plain
containers and numbers, the training library's attribute dictionary read as a plain one), so a
tampered file cannot run code: any other class stops the conversion with its name. (torch.load of
PyTorch 1.13 ignores a given pickle module, and its weights-only mode refuses plain floats.)
Batch-norm counters are dropped; the rotary frequencies are checked against the standard formula
(the engine computes them) and dropped.
"""
import collections
import io
import json
import os
import pickle
import struct
import sys
import zipfile

import torch

CLAVES = ("spect_dim", "transformer_dim", "ff_mult", "n_layers", "head_dim", "stem_dim", "sum_head",
          "partial_transformers")

def _tensor(almacen, desplazamiento, forma, pasos, *resto):
    return almacen.as_strided(tuple(forma), tuple(pasos), desplazamiento).clone()


def _parametro(datos, *resto):
    return datos


# What a checkpoint may name: tensors rebuilt by our own functions over their raw storage, plain
# containers, and the training library's attribute dictionary read as a plain one.
PERMITIDAS = {
    ("torch._utils", "_rebuild_tensor_v2"): _tensor,
    ("torch._utils", "_rebuild_parameter"): _parametro,
    ("collections", "OrderedDict"): collections.OrderedDict,
    ("pytorch_lightning.utilities.parsing", "AttributeDict"): dict,
    ("lightning.fabric.utilities.data", "AttributeDict"): dict,
    ("lightning_fabric.utilities.data", "AttributeDict"): dict,
}
ALMACENES = {"FloatStorage": torch.float32, "DoubleStorage": torch.float64, "HalfStorage": torch.float16,
             "BFloat16Storage": torch.bfloat16, "LongStorage": torch.int64, "IntStorage": torch.int32,
             "ShortStorage": torch.int16, "CharStorage": torch.int8, "ByteStorage": torch.uint8,
             "BoolStorage": torch.bool}


class _Unpickler(pickle.Unpickler):
    def __init__(self, f, zipf, raiz):
        super().__init__(f)
        self.zipf, self.raiz, self.almacenes = zipf, raiz, {}

    def find_class(self, modulo, nombre):
        if modulo == "torch" and nombre in ALMACENES:
            return ALMACENES[nombre]
        if (modulo, nombre) not in PERMITIDAS:
            raise pickle.UnpicklingError("clase no permitida en el punto de control: %s.%s" % (modulo, nombre))
        return PERMITIDAS[(modulo, nombre)]

    def persistent_load(self, pid):
        if not isinstance(pid, tuple) or len(pid) != 5 or not isinstance(pid[1], torch.dtype):
            raise pickle.UnpicklingError("referencia de datos no válida en el punto de control")
        clave = pid[2].decode() if isinstance(pid[2], bytes) else str(pid[2])
        if clave not in self.almacenes:
            datos = bytearray(self.zipf.read(self.raiz + "data/" + clave))
            self.almacenes[clave] = torch.frombuffer(datos, dtype=pid[1]) if datos else torch.empty(0, dtype=pid[1])
        return self.almacenes[clave]


def cargar_seguro(ruta):
    """The checkpoint's object, read without importing or calling anything the allow-list lacks."""
    with zipfile.ZipFile(ruta) as z:
        pkl = [n for n in z.namelist() if n == "data.pkl" or n.endswith("/data.pkl")]
        if len(pkl) != 1:
            raise SystemExit("el archivo no es un punto de control de PyTorch")
        return _Unpickler(io.BytesIO(z.read(pkl[0])), z, pkl[0][: -len("data.pkl")]).load()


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
    c = cargar_seguro(ckpt)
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
