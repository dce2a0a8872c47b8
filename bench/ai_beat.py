"""PyTorch side of bench_ai_beat: the tests' reference tracker (tests/ai/beat_this_ref.py) on a random
spectrogram of SECONDS, at BV_TORCH_HILOS threads: one warm-up pass, not timed, then ROUNDS timed ones.
Prints one JSON line {"segundos": [seconds of each timed round], "blas": ai_blas.describe()}.

  ai_beat.py CKPT SECONDS [ROUNDS=1]
"""
import json
import os
import sys
import time

import torch

import ai_blas

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ai"))
import beat_this_ref  # noqa: E402


def main():
    torch.set_num_threads(int(os.environ.get("BV_TORCH_HILOS", "1")))
    m = beat_this_ref.cargar(sys.argv[1])
    x = torch.randn(int(float(sys.argv[2]) * 50) + 1, m.c["spect_dim"])
    beat_this_ref.logits(m, x)  # warm-up, as the bench warms ours
    took = []
    for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 1):
        t0 = time.perf_counter()
        beat_this_ref.logits(m, x)
        took.append(time.perf_counter() - t0)
    print(json.dumps({"segundos": took, "blas": ai_blas.describe()}))


if __name__ == "__main__":
    main()
