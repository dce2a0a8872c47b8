"""PyTorch side of bench_ai_separacion: the reference networks of tests/ai (written from the published
architectures) timed on the CPU at BV_TORCH_HILOS threads. Prints one JSON line
{"segundos": wall seconds, "audio": seconds of audio run, "blas": ai_blas.describe()}.

  ai_separacion.py htdemucs CONFIG.json SECONDS [LIMIT]   apply_model (one shift, split) on noise
  ai_separacion.py cnn10 SECONDS [LIMIT]                  one 2-s window per second, batches of 32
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


def main():
    torch.set_num_threads(int(os.environ.get("BV_TORCH_HILOS", "1")))
    torch.manual_seed(0)
    if sys.argv[1] == "htdemucs":
        model = htdemucs_ref.build(json.load(open(sys.argv[2])))
        secs = float(sys.argv[3])
        run = min(secs, float(sys.argv[4]) if len(sys.argv) > 4 else secs)
        mix = torch.randn(1, 2, int(run * model.samplerate)) * 0.1
        random.seed(0)
        t0 = time.perf_counter()
        htdemucs_ref.apply_model(model, mix, [random.randint(0, int(0.5 * model.samplerate))])
    elif sys.argv[1] == "cnn10":
        net = cnn10_ref.Cnn10().eval()
        secs = float(sys.argv[2])
        run = float(int(min(secs, float(sys.argv[3]) if len(sys.argv) > 3 else secs)))
        x = torch.randn(32, 64000) * 0.1
        t0 = time.perf_counter()
        for i in range(0, int(run), 32):
            net(x[:min(32, int(run) - i)])
    else:
        raise SystemExit(__doc__)
    took = time.perf_counter() - t0
    print(json.dumps({"segundos": took, "audio": run, "blas": ai_blas.describe()}))


if __name__ == "__main__":
    main()
