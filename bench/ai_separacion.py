"""PyTorch side of bench_ai_separacion: the reference networks of tests/ai (written from the published
architectures) timed on the CPU at BV_TORCH_HILOS threads, for inference (no gradient records, as
ours keeps none), after one warm-up run on a short input that
is not timed (the bench warms ours the same way). Prints one JSON line
{"segundos": wall seconds, "audio": seconds of audio run, "blas": ai_blas.describe()}.

  ai_separacion.py htdemucs CONFIG.json SECONDS   apply_model (one shift, split) on noise
  ai_separacion.py cnn10 WINDOWS                  2-s windows (one per second of a scan), batches of 32
"""
import json
import os
import random
import sys
import time

import torch

import ai_blas

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ai"))
import cnn10_ref  # noqa: E402
import htdemucs_ref  # noqa: E402

WARM_HTDEMUCS_S = 10.0  # one split segment and a piece of the next
WARM_CNN10 = 32  # one batch


def main():
    torch.set_num_threads(int(os.environ.get("BV_TORCH_HILOS", "1")))
    torch.manual_seed(0)
    if sys.argv[1] == "htdemucs":
        model = htdemucs_ref.build(json.load(open(sys.argv[2])))
        run = float(sys.argv[3])
        warm = torch.randn(1, 2, int(WARM_HTDEMUCS_S * model.samplerate)) * 0.1
        mix = torch.randn(1, 2, int(run * model.samplerate)) * 0.1
        random.seed(0)
        htdemucs_ref.apply_model(model, warm, [random.randint(0, int(0.5 * model.samplerate))])
        t0 = time.perf_counter()
        htdemucs_ref.apply_model(model, mix, [random.randint(0, int(0.5 * model.samplerate))])
    elif sys.argv[1] == "cnn10":
        net = cnn10_ref.Cnn10().eval()
        run = int(sys.argv[2])
        x = torch.randn(32, 64000) * 0.1
        net(x[:WARM_CNN10])
        t0 = time.perf_counter()
        for i in range(0, run, 32):
            net(x[:min(32, run - i)])
    else:
        raise SystemExit(__doc__)
    took = time.perf_counter() - t0
    print(json.dumps({"segundos": took, "audio": float(run), "blas": ai_blas.describe()}))


if __name__ == "__main__":
    with torch.no_grad():
        main()
