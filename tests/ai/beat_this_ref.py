"""Reference of the Beat This tracker for the beat tests, written with PyTorch 1.13 and torchaudio 0.13
from the published architecture (attention written out, rotary pairs interleaved).

  espectro IN OUT [IN OUT...]  IN raw float32 mono samples at 22050 Hz; OUT safetensors "y" [frames, 128]
  modelo CONFIG SEED CKPT      a seeded model as a published-style checkpoint ("state_dict" under
                               "model.", "hyper_parameters"); CONFIG is JSON text
  red CKPT IN OUT              IN safetensors "x" [frames, 128]; OUT safetensors "beat", "downbeat"
                               (whole-song logits: excerpts of 1500, border 6, the first kept)
  bench CKPT SECONDS           prints the seconds the network takes on a random spectrogram
"""
import json
import os
import math
import sys
import time
from collections import OrderedDict

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

torch.set_num_threads(1)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from htdemucs_ref import read_st, write_st  # noqa: E402


# ------------------------------------------------------------------ front end

def espectro(x):
    # In double: torch's own float32 rounding reaches 4e-4 after log1p(1000 x) in near-silent bands.
    import torchaudio
    fb = torchaudio.functional.melscale_fbanks(513, 30.0, 11000.0, 128, 22050, norm=None,
                                               mel_scale="slaney").double()
    win = torch.hann_window(1024, dtype=torch.float64)
    s = torch.stft(x.double(), 1024, 441, window=win, center=True, pad_mode="reflect", normalized=True,
                   return_complex=True).abs()
    mel = torch.matmul(s.transpose(-1, -2), fb)
    return torch.log1p(1000 * mel)


# ------------------------------------------------------------------ network

class RMSNorm(nn.Module):
    def __init__(self, size):
        super().__init__()
        self.scale = size ** 0.5
        self.gamma = nn.Parameter(torch.ones(size))

    def forward(self, x):
        return F.normalize(x, dim=-1) * self.scale * self.gamma


class Rotary(nn.Module):
    def __init__(self, dim, theta=10000):
        super().__init__()
        self.freqs = nn.Parameter(1.0 / (theta ** (torch.arange(0, dim, 2)[: dim // 2].float() / dim)),
                                  requires_grad=False)

    def forward(self, t):  # t [..., n, d]; pairs (2i, 2i+1) rotated
        n = t.shape[-2]
        ang = torch.arange(n, dtype=self.freqs.dtype)[:, None] * self.freqs[None, :]
        ang = ang.repeat_interleave(2, dim=-1)
        x = t.unflatten(-1, (-1, 2))
        x1, x2 = x.unbind(-1)
        rot = torch.stack((-x2, x1), dim=-1).flatten(-2)
        return t * ang.cos() + rot * ang.sin()


class FeedForward(nn.Module):
    def __init__(self, dim, mult=4):
        super().__init__()
        self.net = nn.Sequential(RMSNorm(dim), nn.Linear(dim, dim * mult), nn.GELU(), nn.Dropout(0.0),
                                 nn.Linear(dim * mult, dim), nn.Dropout(0.0))

    def forward(self, x):
        return self.net(x)


class Attention(nn.Module):
    def __init__(self, dim, heads, dim_head, rotary_embed):
        super().__init__()
        self.heads = heads
        self.rotary_embed = rotary_embed
        self.norm = RMSNorm(dim)
        self.to_qkv = nn.Linear(dim, heads * dim_head * 3, bias=False)
        self.to_gates = nn.Linear(dim, heads)
        self.to_out = nn.Sequential(nn.Linear(heads * dim_head, dim, bias=False), nn.Dropout(0.0))

    def forward(self, x):
        x = self.norm(x)
        b, n, _ = x.shape
        qkv = self.to_qkv(x).view(b, n, 3, self.heads, -1).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        q = self.rotary_embed(q)
        k = self.rotary_embed(k)
        w = torch.matmul(q, k.transpose(-1, -2)) * (q.shape[-1] ** -0.5)
        out = torch.matmul(w.softmax(-1), v)
        gates = self.to_gates(x)
        out = out * gates.permute(0, 2, 1).unsqueeze(-1).sigmoid()
        out = out.permute(0, 2, 1, 3).reshape(b, n, -1)
        return self.to_out(out)


class Partial(nn.Module):
    def __init__(self, dim, dim_head, rotary_embed):
        super().__init__()
        h = dim // dim_head
        self.attnF = Attention(dim, h, dim_head, rotary_embed)
        self.ffF = FeedForward(dim)
        self.attnT = Attention(dim, h, dim_head, rotary_embed)
        self.ffT = FeedForward(dim)

    def forward(self, x):
        b, c, f, t = x.shape
        x = x.permute(0, 3, 2, 1).reshape(b * t, f, c)
        x = x + self.attnF(x)
        x = x + self.ffF(x)
        x = x.reshape(b, t, f, c).permute(0, 2, 1, 3).reshape(b * f, t, c)
        x = x + self.attnT(x)
        x = x + self.ffT(x)
        return x.reshape(b, f, t, c).permute(0, 3, 1, 2)


class Stem(nn.Module):
    def __init__(self, spect_dim, stem_dim):
        super().__init__()
        self.bn1d = nn.BatchNorm1d(spect_dim)
        self.conv2d = nn.Conv2d(1, stem_dim, (4, 3), (4, 1), (0, 1), bias=False)
        self.bn2d = nn.BatchNorm2d(stem_dim)

    def forward(self, x):  # [b, t, f]
        x = self.bn1d(x.transpose(1, 2)).unsqueeze(1)
        return F.gelu(self.bn2d(self.conv2d(x)))


class Block(nn.Module):
    def __init__(self, dim, dim_head, rotary_embed, partial):
        super().__init__()
        self.partial = Partial(dim, dim_head, rotary_embed) if partial else nn.Identity()
        self.conv2d = nn.Conv2d(dim, dim * 2, (2, 3), (2, 1), (0, 1), bias=False)
        self.norm = nn.BatchNorm2d(dim * 2)

    def forward(self, x):
        return F.gelu(self.norm(self.conv2d(self.partial(x))))


class Frontend(nn.Module):
    def __init__(self, c, rotary_embed):
        super().__init__()
        self.stem = Stem(c["spect_dim"], c["stem_dim"])
        dim, f = c["stem_dim"], c["spect_dim"] // 4
        blocks = []
        for _ in range(3):
            blocks.append(Block(dim, c["head_dim"], rotary_embed, c["partial_transformers"]))
            dim, f = dim * 2, f // 2
        self.blocks = nn.Sequential(*blocks)
        self.linear = nn.Linear(dim * f, c["transformer_dim"])

    def forward(self, x):
        x = self.blocks(self.stem(x))
        b, ch, f, t = x.shape
        return self.linear(x.permute(0, 3, 1, 2).reshape(b, t, ch * f))


class Transformer(nn.Module):
    def __init__(self, c, rotary_embed):
        super().__init__()
        d = c["transformer_dim"]
        self.layers = nn.ModuleList([
            nn.ModuleList([Attention(d, d // c["head_dim"], c["head_dim"], rotary_embed), FeedForward(d, c["ff_mult"])])
            for _ in range(c["n_layers"])])
        self.norm = RMSNorm(d)

    def forward(self, x):
        for attn, ff in self.layers:
            x = attn(x) + x
            x = ff(x) + x
        return self.norm(x)


class Head(nn.Module):
    def __init__(self, d):
        super().__init__()
        self.beat_downbeat_lin = nn.Linear(d, 2)


class BeatThis(nn.Module):
    PUBLICADA = dict(spect_dim=128, transformer_dim=512, ff_mult=4, n_layers=6, head_dim=32, stem_dim=32,
                     sum_head=True, partial_transformers=True)

    def __init__(self, c):
        super().__init__()
        self.c = dict(self.PUBLICADA, **c)
        rotary = Rotary(self.c["head_dim"])
        self.frontend = Frontend(self.c, rotary)
        self.transformer_blocks = Transformer(self.c, rotary)
        self.task_heads = Head(self.c["transformer_dim"])

    def forward(self, x):
        y = self.task_heads.beat_downbeat_lin(self.transformer_blocks(self.frontend(x)))
        beat, down = y[..., 0], y[..., 1]
        if self.c["sum_head"]:
            beat = beat + down
        return beat, down


def sembrar(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("freqs"):
                continue
            if name.endswith("gamma") or (p.dim() == 1 and "norm" in name) or "bn" in name:
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif p.dim() == 1:
                p.copy_(0.05 * torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel()
                p.copy_(torch.randn(p.shape, generator=g) / math.sqrt(fan_in))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.2 * torch.randn(b.shape, generator=g))
            elif name.endswith("running_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=g))
            elif name.endswith("num_batches_tracked"):
                b.fill_(1234)


def cargar(ckpt):
    c = torch.load(ckpt, map_location="cpu")
    m = BeatThis({k: v for k, v in c["hyper_parameters"].items() if k in BeatThis.PUBLICADA})
    m.load_state_dict({k[len("model."):]: v for k, v in c["state_dict"].items()})
    return m.eval()


def logits(model, spect, chunk=1500, border=6):
    n = spect.shape[0]
    starts = list(range(-border, n - border, chunk - 2 * border))
    if n > chunk - 2 * border:
        starts[-1] = n - (chunk - border)
    beat = torch.full((n,), -1000.0)
    down = torch.full((n,), -1000.0)
    for s in reversed(starts):
        part = spect[max(s, 0):min(s + chunk, n)]
        part = F.pad(part, (0, 0, max(0, -s), max(0, min(border, s + chunk - n))))
        with torch.no_grad():
            b, d = model(part.unsqueeze(0))
        b, d = b[0][border:-border], d[0][border:-border]
        beat[s + border:s + chunk - border] = b
        down[s + border:s + chunk - border] = d
    return beat, down


def main(a):
    if a[0] == "espectro":
        for i in range(1, len(a), 2):
            x = torch.from_numpy(np.fromfile(a[i], dtype="<f4").copy())
            write_st(a[i + 1], {"y": espectro(x)})
    elif a[0] == "modelo":
        m = BeatThis(json.loads(a[1]))
        sembrar(m, int(a[2]))
        sd = OrderedDict(("model." + k, v) for k, v in m.state_dict().items())
        torch.save({"state_dict": sd, "hyper_parameters": dict(m.c, dropout={"frontend": 0.1, "transformer": 0.2}),
                    "epoch": 3}, a[3])
    elif a[0] == "red":
        m = cargar(a[1])
        b, d = logits(m, read_st(a[2])[1]["x"])
        write_st(a[3], {"beat": b, "downbeat": d})
    elif a[0] == "bench":
        m = cargar(a[1])
        torch.set_num_threads(int(a[3]) if len(a) > 3 else 1)
        x = torch.randn(int(float(a[2]) * 50) + 1, m.c["spect_dim"])
        t0 = time.perf_counter()
        logits(m, x)
        print(time.perf_counter() - t0)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
