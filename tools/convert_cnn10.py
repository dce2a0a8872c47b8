#!/usr/bin/python3
"""Converts the published PANNs CNN10 checkpoint (Cnn10_mAP=0.380.pth, a torch.save'd {"model": state})
into the speech-model weights the AI add-on fetches: one safetensors file of float32 tensors under their
published names ("logmel_extractor.melW", "spectrogram_extractor.stft.conv_real.weight", ...), step
counters left out (6,306,703 values for the 32 kHz, 64-band network).

  convert_cnn10.py CHECKPOINT.pth OUT.safetensors

Needs python3-torch.
"""
import json
import os
import struct
import sys

import torch


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    pkg = torch.load(sys.argv[1], map_location="cpu", weights_only=True)  # tensors and plain values only
    state = pkg["model"] if isinstance(pkg, dict) and "model" in pkg else pkg
    head, blobs, pos, valores = {}, [], 0, 0
    for k, t in state.items():
        if not torch.is_tensor(t) or k.endswith("num_batches_tracked") or not t.is_floating_point():
            continue
        raw = t.detach().to(torch.float32).contiguous().numpy().astype("<f4").tobytes()
        head[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [pos, pos + len(raw)]}
        blobs.append(raw)
        pos += len(raw)
        valores += t.numel()
    h = json.dumps(head).encode()
    tmp = sys.argv[2] + ".parcial"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h)
        for b in blobs:
            f.write(b)
    os.replace(tmp, sys.argv[2])
    print(valores)


if __name__ == "__main__":
    main()
