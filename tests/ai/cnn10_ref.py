"""Reference PANNs CNN10 in PyTorch, written from the published architecture (spectrogram by strided
convolutions with the weights' kernels, log-mel, bn0 over mel bands, four conv blocks, max + mean).

  cnn10_ref.py aplicar WEIGHTS.safetensors IN.safetensors OUT.safetensors
      IN holds "wav" [B, T]; OUT receives "y" [B, 527], "logmel" [B, F, 64] and "mapa" (after block 4).
  cnn10_ref.py paquete SEED OUT.pth OUT.safetensors
      a randomly initialised network saved as the published checkpoint ({"model": state}, published
      names) and its state under the network's names as safetensors.
"""
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from htdemucs_ref import read_st, write_st  # noqa: E402

torch.set_grad_enabled(False)


class ConvBlock(nn.Module):
    def __init__(self, i, o):
        super().__init__()
        self.conv1 = nn.Conv2d(i, o, 3, 1, 1, bias=False)
        self.conv2 = nn.Conv2d(o, o, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(o)
        self.bn2 = nn.BatchNorm2d(o)

    def forward(self, x):
        x = F.relu(self.bn1(self.conv1(x)))
        x = F.relu(self.bn2(self.conv2(x)))
        return F.avg_pool2d(x, kernel_size=(2, 2))


class Cnn10(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn0 = nn.BatchNorm2d(64)
        self.conv_block1 = ConvBlock(1, 64)
        self.conv_block2 = ConvBlock(64, 128)
        self.conv_block3 = ConvBlock(128, 256)
        self.conv_block4 = ConvBlock(256, 512)
        self.fc1 = nn.Linear(512, 512)
        self.fc_audioset = nn.Linear(512, 527)
        self.register_buffer("melW", torch.zeros(513, 64))
        self.register_buffer("cr", torch.zeros(513, 1, 1024))
        self.register_buffer("ci", torch.zeros(513, 1, 1024))

    def logmel(self, wav):
        x = F.pad(wav[:, None, :], (512, 512), mode="reflect")
        re = F.conv1d(x, self.cr, stride=320)
        im = F.conv1d(x, self.ci, stride=320)
        p = (re ** 2 + im ** 2).transpose(1, 2)  # [B, F, 513]
        return 10.0 * torch.log10(torch.clamp(p @ self.melW, min=1e-10))

    def mapa(self, wav):
        x = self.logmel(wav)[:, None]  # [B, 1, F, 64]
        x = self.bn0(x.transpose(1, 3)).transpose(1, 3)
        for b in (self.conv_block1, self.conv_block2, self.conv_block3, self.conv_block4):
            x = b(x)
        return x

    def forward(self, wav):
        x = torch.mean(self.mapa(wav), dim=3)
        x1, _ = torch.max(x, dim=2)
        x = x1 + torch.mean(x, dim=2)
        x = F.relu(self.fc1(x))
        return torch.sigmoid(self.fc_audioset(x))


def main():
    torch.set_num_threads(int(os.environ.get("BV_TORCH_HILOS", "1")))
    mode = sys.argv[1]
    if mode == "aplicar":
        net = Cnn10().eval()
        _, w = read_st(sys.argv[2])
        net.load_state_dict(w, strict=True)
        _, t = read_st(sys.argv[3])
        wav = t["wav"]
        write_st(sys.argv[4], {"y": net(wav), "logmel": net.logmel(wav), "mapa": net.mapa(wav)})
    elif mode == "paquete":
        torch.manual_seed(int(sys.argv[2]))
        net = Cnn10().eval()
        for t in list(net.parameters()) + [b for n, b in net.named_buffers() if not n.endswith("num_batches_tracked")]:
            t.data.normal_(0.0, 0.1)
        nombres = {"melW": "logmel_extractor.melW", "cr": "spectrogram_extractor.stft.conv_real.weight",
                   "ci": "spectrogram_extractor.stft.conv_imag.weight"}
        state = {nombres.get(k, k): v for k, v in net.state_dict().items()}
        torch.save({"model": state, "iteration": 0}, sys.argv[3])
        write_st(sys.argv[4], {k: v for k, v in net.state_dict().items() if not k.endswith("num_batches_tracked")})
    else:
        raise SystemExit("modo desconocido: " + mode)


if __name__ == "__main__":
    main()
