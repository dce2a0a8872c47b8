"""Reference Hybrid Transformer Demucs (v4) in PyTorch, written from the published architecture
(layer names as in the published checkpoints, attention written out), with Demucs's apply_model.

  htdemucs_ref.py aplicar CONFIG.json WEIGHTS.safetensors IN.safetensors OUT.safetensors [IN OUT ...]
      each IN holds "mix" [B, C, n]; its metadata: "desplazamientos" (list), "overlap", "split" (JSON).
      OUT receives "y" [B, S, C, n].
  htdemucs_ref.py paquete CONFIG.json SEED OUT.th OUT.safetensors
      a randomly initialised model saved as a Demucs package ({"klass", "args", "kwargs", "state"})
      and its state as safetensors.
"""
import json
import math
import struct
import sys
from fractions import Fraction

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

torch.set_grad_enabled(False)


def read_st(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        head = json.loads(f.read(n))
        data = f.read()
    meta = head.pop("__metadata__", {})
    out = {}
    for k, e in head.items():
        b, t = e["data_offsets"]
        out[k] = torch.from_numpy(np.frombuffer(data[b:t], dtype="<f4").copy().reshape(e["shape"]))
    return meta, out


def write_st(path, tensors):
    head, blobs, pos = {}, [], 0
    for k, t in tensors.items():
        raw = t.detach().contiguous().to(torch.float32).numpy().astype("<f4").tobytes()
        head[k] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [pos, pos + len(raw)]}
        blobs.append(raw)
        pos += len(raw)
    h = json.dumps(head).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


# ---- layers -------------------------------------------------------------------------------------

class LayerScale(nn.Module):
    def __init__(self, channels, init=0.0, channel_last=False):
        super().__init__()
        self.channel_last = channel_last
        self.scale = nn.Parameter(torch.full((channels,), float(init)))

    def forward(self, x):
        return self.scale * x if self.channel_last else self.scale[:, None] * x


class DConv(nn.Module):
    def __init__(self, channels, compress=4, depth=2, init=1e-4):
        super().__init__()
        hidden = int(channels / compress)
        self.layers = nn.ModuleList()
        for d in range(depth):
            dilation = 2 ** d
            self.layers.append(nn.Sequential(
                nn.Conv1d(channels, hidden, 3, dilation=dilation, padding=dilation),
                nn.GroupNorm(1, hidden), nn.GELU(),
                nn.Conv1d(hidden, 2 * channels, 1),
                nn.GroupNorm(1, 2 * channels), nn.GLU(1),
                LayerScale(channels, init)))

    def forward(self, x):
        for layer in self.layers:
            x = x + layer(x)
        return x


class HEncLayer(nn.Module):
    def __init__(self, chin, chout, kernel_size=8, stride=4, norm_groups=1, freq=True, dconv=True, norm=True,
                 context=0, dconv_kw={}, rewrite=True):
        super().__init__()
        norm_fn = (lambda d: nn.GroupNorm(norm_groups, d)) if norm else (lambda d: nn.Identity())
        pad = kernel_size // 4
        klass = nn.Conv1d
        self.freq, self.stride = freq, stride
        if freq:
            kernel_size, stride, pad, klass = [kernel_size, 1], [stride, 1], [pad, 0], nn.Conv2d
        self.conv = klass(chin, chout, kernel_size, stride, pad)
        self.norm1 = norm_fn(chout)
        self.rewrite = None
        if rewrite:
            self.rewrite = klass(chout, 2 * chout, 1 + 2 * context, 1, context)
            self.norm2 = norm_fn(2 * chout)
        self.dconv = DConv(chout, **dconv_kw) if dconv else None

    def forward(self, x):
        if not self.freq:
            le = x.shape[-1]
            if le % self.stride:
                x = F.pad(x, (0, self.stride - le % self.stride))
        y = F.gelu(self.norm1(self.conv(x)))
        if self.dconv:
            if self.freq:
                B, C, Fr, T = y.shape
                y = y.permute(0, 2, 1, 3).reshape(-1, C, T)
            y = self.dconv(y)
            if self.freq:
                y = y.view(B, Fr, C, T).permute(0, 2, 1, 3)
        if self.rewrite:
            return F.glu(self.norm2(self.rewrite(y)), dim=1)
        return y


class HDecLayer(nn.Module):
    def __init__(self, chin, chout, last=False, kernel_size=8, stride=4, norm_groups=1, freq=True, dconv=True,
                 norm=True, context=1, dconv_kw={}, rewrite=True):
        super().__init__()
        norm_fn = (lambda d: nn.GroupNorm(norm_groups, d)) if norm else (lambda d: nn.Identity())
        self.pad = kernel_size // 4
        self.last, self.freq = last, freq
        klass, klass_tr = nn.Conv1d, nn.ConvTranspose1d
        if freq:
            kernel_size, stride, klass, klass_tr = [kernel_size, 1], [stride, 1], nn.Conv2d, nn.ConvTranspose2d
        self.conv_tr = klass_tr(chin, chout, kernel_size, stride)
        self.norm2 = norm_fn(chout)
        self.rewrite = None
        if rewrite:
            self.rewrite = klass(chin, 2 * chin, 1 + 2 * context, 1, context)
            self.norm1 = norm_fn(2 * chin)
        self.dconv = DConv(chin, **dconv_kw) if dconv else None

    def forward(self, x, skip, length):
        x = x + skip
        y = F.glu(self.norm1(self.rewrite(x)), dim=1) if self.rewrite else x
        if self.dconv:
            if self.freq:
                B, C, Fr, T = y.shape
                y = y.permute(0, 2, 1, 3).reshape(-1, C, T)
            y = self.dconv(y)
            if self.freq:
                y = y.view(B, Fr, C, T).permute(0, 2, 1, 3)
        z = self.norm2(self.conv_tr(y))
        if self.freq:
            z = z[..., self.pad:-self.pad, :]
        else:
            z = z[..., self.pad:self.pad + length]
        if not self.last:
            z = F.gelu(z)
        return z


class ScaledEmbedding(nn.Module):
    def __init__(self, num, dim, scale=10.0):
        super().__init__()
        self.embedding = nn.Embedding(num, dim)
        self.scale = scale

    def forward(self, x):
        return self.embedding(x) * self.scale


class Attention(nn.Module):
    """Multi-head attention with PyTorch's parameter names, computed step by step."""

    def __init__(self, dim, heads):
        super().__init__()
        self.heads = heads
        self.in_proj_weight = nn.Parameter(torch.empty(3 * dim, dim))
        self.in_proj_bias = nn.Parameter(torch.zeros(3 * dim))
        nn.init.xavier_uniform_(self.in_proj_weight)
        self.out_proj = nn.Linear(dim, dim)

    def forward(self, q, kv):
        B, Tq, C = q.shape
        Tk = kv.shape[1]
        D = C // self.heads
        wq, wk, wv = self.in_proj_weight.chunk(3)
        bq, bk, bv = self.in_proj_bias.chunk(3)
        Q = (q @ wq.t() + bq).view(B, Tq, self.heads, D).transpose(1, 2)
        K = (kv @ wk.t() + bk).view(B, Tk, self.heads, D).transpose(1, 2)
        V = (kv @ wv.t() + bv).view(B, Tk, self.heads, D).transpose(1, 2)
        w = torch.softmax((Q @ K.transpose(-1, -2)) / math.sqrt(D), dim=-1)
        o = (w @ V).transpose(1, 2).reshape(B, Tq, C)
        return self.out_proj(o)


class GroupNormTC(nn.GroupNorm):
    def forward(self, x):  # x [B, T, C]
        return super().forward(x.transpose(1, 2)).transpose(1, 2)


class EncoderLayer(nn.Module):
    def __init__(self, dim, heads, hidden, cross, norm_out, layer_scale, gelu):
        super().__init__()
        self.cross = cross
        if cross:
            self.cross_attn = Attention(dim, heads)
        else:
            self.self_attn = Attention(dim, heads)
        self.linear1 = nn.Linear(dim, hidden)
        self.linear2 = nn.Linear(hidden, dim)
        self.norm1 = nn.LayerNorm(dim)
        self.norm2 = nn.LayerNorm(dim)
        if cross:
            self.norm3 = nn.LayerNorm(dim)
        self.norm_out = GroupNormTC(1, dim) if norm_out else None
        self.gamma_1 = LayerScale(dim, 1e-4, True) if layer_scale else nn.Identity()
        self.gamma_2 = LayerScale(dim, 1e-4, True) if layer_scale else nn.Identity()
        self.act = F.gelu if gelu else F.relu

    def ff(self, x):
        return self.linear2(self.act(self.linear1(x)))

    def forward(self, x, k=None):
        if self.cross:
            x = x + self.gamma_1(self.cross_attn(self.norm1(x), self.norm2(k)))
            x = x + self.gamma_2(self.ff(self.norm3(x)))
        else:
            h = self.norm1(x)
            x = x + self.gamma_1(self.self_attn(h, h))
            x = x + self.gamma_2(self.ff(self.norm2(x)))
        if self.norm_out is not None:
            x = self.norm_out(x)
        return x


def sin_embedding(length, dim, max_period):
    pos = torch.arange(length).view(-1, 1, 1)
    half = dim // 2
    adim = torch.arange(half).view(1, 1, -1)
    phase = pos / (max_period ** (adim / (half - 1)))
    return torch.cat([torch.cos(phase), torch.sin(phase)], dim=-1)  # [T, 1, C]


def sin_embedding_2d(d_model, height, width, max_period):
    pe = torch.zeros(d_model, height, width)
    d_model = int(d_model / 2)
    div_term = torch.exp(torch.arange(0.0, d_model, 2) * -(math.log(max_period) / d_model))
    pos_w = torch.arange(0.0, width).unsqueeze(1)
    pos_h = torch.arange(0.0, height).unsqueeze(1)
    pe[0:d_model:2] = torch.sin(pos_w * div_term).transpose(0, 1).unsqueeze(1).repeat(1, height, 1)
    pe[1:d_model:2] = torch.cos(pos_w * div_term).transpose(0, 1).unsqueeze(1).repeat(1, height, 1)
    pe[d_model::2] = torch.sin(pos_h * div_term).transpose(0, 1).unsqueeze(2).repeat(1, 1, width)
    pe[d_model + 1::2] = torch.cos(pos_h * div_term).transpose(0, 1).unsqueeze(2).repeat(1, 1, width)
    return pe[None]


class CrossTransformerEncoder(nn.Module):
    def __init__(self, dim, hidden_scale, num_heads, num_layers, cross_first, norm_in, norm_out, max_period,
                 layer_scale, gelu, weight_pos_embed):
        super().__init__()
        hidden = int(dim * hidden_scale)
        self.parity = 1 if cross_first else 0
        self.max_period, self.weight_pos_embed = max_period, weight_pos_embed
        self.norm_in = nn.LayerNorm(dim) if norm_in else nn.Identity()
        self.norm_in_t = nn.LayerNorm(dim) if norm_in else nn.Identity()
        self.layers = nn.ModuleList()
        self.layers_t = nn.ModuleList()
        for idx in range(num_layers):
            cross = idx % 2 != self.parity
            self.layers.append(EncoderLayer(dim, num_heads, hidden, cross, norm_out, layer_scale, gelu))
            self.layers_t.append(EncoderLayer(dim, num_heads, hidden, cross, norm_out, layer_scale, gelu))

    def forward(self, x, xt):
        B, C, Fr, T1 = x.shape
        pe2 = sin_embedding_2d(C, Fr, T1, self.max_period)
        pe2 = pe2.permute(0, 3, 2, 1).reshape(1, T1 * Fr, C)
        x = x.permute(0, 3, 2, 1).reshape(B, T1 * Fr, C)
        x = self.norm_in(x) + self.weight_pos_embed * pe2
        B, C, T2 = xt.shape
        xt = xt.permute(0, 2, 1)
        pe = sin_embedding(T2, C, self.max_period).permute(1, 0, 2)
        xt = self.norm_in_t(xt) + self.weight_pos_embed * pe
        for idx in range(len(self.layers)):
            if idx % 2 == self.parity:
                x = self.layers[idx](x)
                xt = self.layers_t[idx](xt)
            else:
                old_x = x
                x = self.layers[idx](x, xt)
                xt = self.layers_t[idx](xt, old_x)
        x = x.reshape(B, T1, Fr, C).permute(0, 3, 2, 1)
        xt = xt.permute(0, 2, 1)
        return x, xt


class HTDemucs(nn.Module):
    def __init__(self, sources, audio_channels=2, channels=48, growth=2, nfft=4096, depth=4, rewrite=True,
                 freq_emb=0.2, emb_scale=10, kernel_size=8, stride=4, context=1, context_enc=0, norm_starts=4,
                 norm_groups=4, dconv_mode=1, dconv_depth=2, dconv_comp=8, dconv_init=1e-3, bottom_channels=0,
                 t_layers=5, t_hidden_scale=4.0, t_heads=8, t_norm_in=True, t_norm_out=True, t_max_period=10000.0,
                 t_layer_scale=True, t_gelu=True, t_weight_pos_embed=1.0, t_cross_first=False, samplerate=44100,
                 segment=10, **ignored):
        super().__init__()
        self.sources, self.audio_channels, self.samplerate, self.segment = sources, audio_channels, samplerate, segment
        self.nfft, self.hop_length, self.depth, self.bottom_channels = nfft, nfft // 4, depth, bottom_channels
        self.encoder, self.decoder = nn.ModuleList(), nn.ModuleList()
        self.tencoder, self.tdecoder = nn.ModuleList(), nn.ModuleList()
        chin = audio_channels
        chin_z = chin * 2
        chout = chout_z = channels
        freqs = nfft // 2
        for index in range(depth):
            norm = index >= norm_starts
            kw = {"kernel_size": kernel_size, "stride": stride, "norm": norm, "rewrite": rewrite,
                  "norm_groups": norm_groups,
                  "dconv_kw": {"depth": dconv_depth, "compress": dconv_comp, "init": dconv_init}}
            self.encoder.append(HEncLayer(chin_z, chout_z, dconv=dconv_mode & 1, context=context_enc, freq=True, **kw))
            self.tencoder.append(HEncLayer(chin, chout, dconv=dconv_mode & 1, context=context_enc, freq=False, **kw))
            if index == 0:
                chin = audio_channels * len(sources)
                chin_z = chin * 2
            self.decoder.insert(0, HDecLayer(chout_z, chin_z, dconv=dconv_mode & 2, last=index == 0,
                                             context=context, freq=True, **kw))
            self.tdecoder.insert(0, HDecLayer(chout, chin, dconv=dconv_mode & 2, last=index == 0, context=context,
                                              freq=False, **kw))
            chin, chin_z = chout, chout_z
            chout, chout_z = int(growth * chout), int(growth * chout_z)
            freqs = 1 if freqs <= kernel_size else freqs // stride
            if index == 0:
                self.freq_emb = ScaledEmbedding(freqs, chin_z, scale=emb_scale)
                self.freq_emb_scale = freq_emb
        dim = channels * growth ** (depth - 1)
        if bottom_channels:
            self.channel_upsampler = nn.Conv1d(dim, bottom_channels, 1)
            self.channel_downsampler = nn.Conv1d(bottom_channels, dim, 1)
            self.channel_upsampler_t = nn.Conv1d(dim, bottom_channels, 1)
            self.channel_downsampler_t = nn.Conv1d(bottom_channels, dim, 1)
            dim = bottom_channels
        self.crosstransformer = CrossTransformerEncoder(dim, t_hidden_scale, t_heads, t_layers, t_cross_first,
                                                        t_norm_in, t_norm_out, t_max_period, t_layer_scale, t_gelu,
                                                        t_weight_pos_embed)

    def _espectro(self, x):
        hl, nfft = self.hop_length, self.nfft
        le = int(math.ceil(x.shape[-1] / hl))
        pad = hl // 2 * 3
        x = F.pad(x, (pad, pad + le * hl - x.shape[-1]), mode="reflect")
        *other, length = x.shape
        z = torch.stft(x.reshape(-1, length), nfft, hl, window=torch.hann_window(nfft), win_length=nfft,
                       normalized=True, center=True, return_complex=True, pad_mode="reflect")
        z = z.view(*other, *z.shape[-2:])[..., :-1, :]
        return z[..., 2:2 + le]

    def _iespectro(self, z, length):
        hl = self.hop_length
        z = F.pad(z, (0, 0, 0, 1))
        z = F.pad(z, (2, 2))
        pad = hl // 2 * 3
        le = hl * int(math.ceil(length / hl)) + 2 * pad
        *other, freqs, frames = z.shape
        n_fft = 2 * freqs - 2
        x = torch.istft(z.reshape(-1, freqs, frames), n_fft, hl, window=torch.hann_window(n_fft), win_length=n_fft,
                        normalized=True, length=le, center=True)
        x = x.view(*other, x.shape[-1])
        return x[..., pad:pad + length]

    def valid_length(self, length):
        training_length = int(self.segment * self.samplerate)
        if training_length < length:
            raise ValueError("too long")
        return training_length

    def forward(self, mix):
        length_pre_pad = None
        training_length = int(self.segment * self.samplerate)
        if mix.shape[-1] < training_length:
            length_pre_pad = mix.shape[-1]
            mix = F.pad(mix, (0, training_length - length_pre_pad))
        z = self._espectro(mix)
        B, C, Fr, T = z.shape
        x = torch.view_as_real(z).permute(0, 1, 4, 2, 3).reshape(B, C * 2, Fr, T)
        mean = x.mean(dim=(1, 2, 3), keepdim=True)
        std = x.std(dim=(1, 2, 3), keepdim=True)
        x = (x - mean) / (1e-5 + std)
        xt = mix
        meant = xt.mean(dim=(1, 2), keepdim=True)
        stdt = xt.std(dim=(1, 2), keepdim=True)
        xt = (xt - meant) / (1e-5 + stdt)
        saved, saved_t, lengths_t = [], [], []
        for idx, encode in enumerate(self.encoder):
            lengths_t.append(xt.shape[-1])
            xt = self.tencoder[idx](xt)
            saved_t.append(xt)
            x = encode(x)
            if idx == 0:
                frs = torch.arange(x.shape[-2])
                emb = self.freq_emb(frs).t()[None, :, :, None].expand_as(x)
                x = x + self.freq_emb_scale * emb
            saved.append(x)
        if self.bottom_channels:
            b, c, f, t = x.shape
            x = self.channel_upsampler(x.reshape(b, c, f * t)).reshape(b, -1, f, t)
            xt = self.channel_upsampler_t(xt)
        x, xt = self.crosstransformer(x, xt)
        if self.bottom_channels:
            b, c, f, t = x.shape
            x = self.channel_downsampler(x.reshape(b, c, f * t)).reshape(b, -1, f, t)
            xt = self.channel_downsampler_t(xt)
        for idx, decode in enumerate(self.decoder):
            x = decode(x, saved.pop(-1), None)
            xt = self.tdecoder[idx](xt, saved_t.pop(-1), lengths_t.pop(-1))
        S = len(self.sources)
        x = x.view(B, S, -1, Fr, T) * std[:, None] + mean[:, None]
        zout = torch.view_as_complex(x.view(B, S, -1, 2, Fr, T).permute(0, 1, 2, 4, 5, 3).contiguous())
        x = self._iespectro(zout, training_length)
        xt = xt.view(B, S, -1, training_length) * stdt[:, None] + meant[:, None]
        x = xt + x
        if length_pre_pad:
            x = x[..., :length_pre_pad]
        return x


# ---- Demucs's apply_model -----------------------------------------------------------------------

class TensorChunk:
    def __init__(self, tensor, offset=0, length=None):
        total_length = tensor.shape[-1]
        length = total_length - offset if length is None else min(total_length - offset, length)
        if isinstance(tensor, TensorChunk):
            self.tensor, self.offset = tensor.tensor, offset + tensor.offset
        else:
            self.tensor, self.offset = tensor, offset
        self.length = length

    @property
    def shape(self):
        s = list(self.tensor.shape)
        s[-1] = self.length
        return s

    def padded(self, target_length):
        delta = target_length - self.length
        total_length = self.tensor.shape[-1]
        start = self.offset - delta // 2
        end = start + target_length
        cs, ce = max(0, start), min(total_length, end)
        return F.pad(self.tensor[..., cs:ce], (cs - start, end - ce))


def center_trim(tensor, reference):
    delta = tensor.size(-1) - reference
    if delta:
        tensor = tensor[..., delta // 2:-(delta - delta // 2)]
    return tensor


def apply_model(model, mix, offsets, split=True, overlap=0.25):
    """Demucs's apply_model; `offsets` replaces the random shift draws (one per shift)."""
    batch, channels, length = mix.shape
    if offsets:
        max_shift = int(0.5 * model.samplerate)
        mix = mix if isinstance(mix, TensorChunk) else TensorChunk(mix)
        padded_mix = mix.padded(length + 2 * max_shift)
        out = 0.
        for offset in offsets:
            shifted = TensorChunk(padded_mix, offset, length + max_shift - offset)
            out += apply_model(model, shifted, [], split, overlap)[..., max_shift - offset:]
        return out / len(offsets)
    if split:
        out = torch.zeros(batch, len(model.sources), channels, length)
        sum_weight = torch.zeros(length)
        segment_length = int(model.samplerate * model.segment)
        stride = int((1 - overlap) * segment_length)
        weight = torch.cat([torch.arange(1, segment_length // 2 + 1),
                            torch.arange(segment_length - segment_length // 2, 0, -1)])
        weight = weight / weight.max()
        for offset in range(0, length, stride):
            chunk = TensorChunk(mix, offset, segment_length)
            chunk_out = apply_model(model, chunk, [], False, overlap)
            cl = chunk_out.shape[-1]
            out[..., offset:offset + segment_length] += weight[:cl] * chunk_out
            sum_weight[offset:offset + segment_length] += weight[:cl]
        return out / sum_weight
    mix = mix if isinstance(mix, TensorChunk) else TensorChunk(mix)
    padded_mix = mix.padded(model.valid_length(length))
    return center_trim(model(padded_mix), length)


def build(cfg):
    kw = dict(cfg)
    seg = Fraction(kw.pop("segment_length"), kw.get("samplerate", 44100))
    kw["segment"] = seg
    return HTDemucs(**kw).eval()


def main():
    torch.set_num_threads(int(__import__("os").environ.get("BV_TORCH_HILOS", "1")))
    mode = sys.argv[1]
    cfg = json.load(open(sys.argv[2]))
    if mode == "aplicar":
        model = build(cfg)
        _, w = read_st(sys.argv[3])
        model.load_state_dict(w, strict=True)
        args = sys.argv[4:]
        for a, b in zip(args[0::2], args[1::2]):
            meta, t = read_st(a)
            offs = json.loads(meta.get("desplazamientos", "[]"))
            y = apply_model(model, t["mix"], offs, json.loads(meta.get("split", "true")),
                            float(json.loads(meta.get("overlap", "0.25"))))
            write_st(b, {"y": y})
    elif mode == "paquete":
        torch.manual_seed(int(sys.argv[3]))
        model = build(cfg)
        for p in model.parameters():
            p.data.normal_(0.0, 0.1)
        kwargs = dict(cfg)
        n = kwargs.pop("segment_length")
        kwargs["segment"] = Fraction(n, kwargs.get("samplerate", 44100))
        torch.save({"klass": HTDemucs, "args": [], "kwargs": kwargs, "state": model.state_dict()}, sys.argv[4])
        write_st(sys.argv[5], model.state_dict())
    else:
        raise SystemExit("modo desconocido: " + mode)


if __name__ == "__main__":
    main()
