"""Reference results for the AI engine's layer tests, computed with PyTorch on the CPU.

Each argument is a pair IN OUT: IN is a safetensors file whose metadata holds "op" and "params" (JSON)
and whose tensors are the layer's inputs; OUT receives the tensor "y" as safetensors.
"""
import json
import os
import sys

import torch
import torch.nn.functional as F

torch.set_num_threads(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from htdemucs_ref import read_st, write_st  # noqa: E402


def write(path, y):
    write_st(path, {"y": y})


def opt(t, k):
    return t.get(k)


def run(op, p, t):
    x = t.get("x")
    if op == "conv":
        fn = F.conv1d if x.dim() == 3 else F.conv2d
        return fn(x, t["w"], opt(t, "b"), stride=p["stride"], padding=p["padding"], dilation=p["dilation"],
                  groups=p["groups"])
    if op == "conv_transpose":
        fn = F.conv_transpose1d if x.dim() == 3 else F.conv_transpose2d
        return fn(x, t["w"], opt(t, "b"), stride=p["stride"], padding=p["padding"],
                  output_padding=p["output_padding"], groups=p["groups"], dilation=p["dilation"])
    if op == "matmul":
        return torch.matmul(t["a"], t["b"])
    if op == "linear":
        return F.linear(x, t["w"], opt(t, "b"))
    if op == "softmax":
        return torch.softmax(x, p["axis"])
    if op == "avg_pool2d":
        return F.avg_pool2d(x, p["kernel"], p["stride"], p["padding"])
    if op == "max_pool2d":
        return F.max_pool2d(x, p["kernel"], p["stride"], p["padding"])
    if op == "batch_norm":
        return F.batch_norm(x, t["mean"], t["var"], t["gamma"], t["beta"], False, 0.0, p["eps"])
    if op == "group_norm":
        return F.group_norm(x, p["groups"], t["gamma"], t["beta"], p["eps"])
    if op == "layer_norm":
        return F.layer_norm(x, (x.shape[-1],), t["gamma"], t["beta"], p["eps"])
    if op == "rms_norm":
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + p["eps"]) * t["w"]
    if op == "relu":
        return F.relu(x)
    if op == "sigmoid":
        return torch.sigmoid(x)
    if op == "gelu":
        return F.gelu(x)
    if op == "glu":
        return F.glu(x, p["dim"])
    if op == "pad":
        return F.pad(x, p["pads"], mode=p["mode"], value=p.get("value", 0.0))
    if op == "rotary":
        d = x.shape[-1]
        inv = 1.0 / (p["base"] ** (torch.arange(0, d, 2).float() / d))
        ang = (torch.arange(x.shape[-2]).float() + p["offset"])[:, None] * inv[None, :]
        c, s = ang.cos(), ang.sin()
        a, b = x[..., 0::2], x[..., 1::2]
        return torch.stack([a * c - b * s, b * c + a * s], dim=-1).flatten(-2)
    if op == "attention":
        q, k, v = t["q"], t["k"], t["v"]
        w = torch.softmax(q @ k.transpose(-2, -1) / (q.shape[-1] ** 0.5), -1)
        return w @ v
    if op == "stft":
        return torch.view_as_real(torch.stft(x, p["n_fft"], p["hop"], window=t["window"], center=True,
                                             pad_mode="reflect", return_complex=True))
    if op == "istft":
        return torch.istft(torch.view_as_complex(x.contiguous()), p["n_fft"], p["hop"], window=t["window"],
                           center=True, length=p["length"])
    raise SystemExit("unknown op " + op)


def main(args):
    with torch.no_grad():
        for i in range(0, len(args), 2):
            meta, t = read_st(args[i])
            write(args[i + 1], run(meta["op"], json.loads(meta["params"]), t))


if __name__ == "__main__":
    main(sys.argv[1:])
