"""Times the AI engine's benchmark shapes with PyTorch (CPU) for bench_ai_motor, one shape at a time.

Argument: threads. First prints "BLAS <ai_blas.describe()>" and "THREADS <n>", then reads one
JSON [name, op, params] per line on standard input and answers "name<TAB>best milliseconds" for each,
so the caller can alternate torch and its own runs shape by shape under the same machine load.
"""
import json
import sys
import time

import torch
import torch.nn.functional as F

import ai_blas


def timed(name, op, p, g):
    r = lambda s: torch.randn(*s, generator=g)
    if op == "conv":
        x, w = r(p["x"]), r(p["w"])
        fn = F.conv1d if len(p["x"]) == 3 else F.conv2d
        f = lambda: fn(x, w, None, stride=p["stride"], padding=p["padding"])
    elif op == "conv_transpose":
        x, w = r(p["x"]), r(p["w"])
        fn = F.conv_transpose1d if len(p["x"]) == 3 else F.conv_transpose2d
        f = lambda: fn(x, w, None, stride=p["stride"], padding=p["padding"])
    elif op == "linear":
        x, w = r(p["x"]), r(p["w"])
        f = lambda: F.linear(x, w)
    elif op == "attention":
        q, k, v = r(p["q"]), r(p["q"]), r(p["q"])
        f = lambda: torch.softmax(q @ k.transpose(-2, -1) / (q.shape[-1] ** 0.5), -1) @ v
    else:
        raise SystemExit("unknown op " + op)
    t = time.perf_counter()
    f()
    # As many runs as ours (5) where they are short; the slow ones need fewer to be stable.
    reps = 5 if time.perf_counter() - t < 0.2 else 3
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    torch.set_num_threads(int(sys.argv[1]))
    with torch.no_grad():
        print("BLAS", ai_blas.describe(), flush=True)
        print("THREADS", torch.get_num_threads(), flush=True)
        g = torch.Generator().manual_seed(1)
        for line in sys.stdin:
            if not line.strip():
                continue
            name, op, p = json.loads(line)
            print(f"{name}\t{timed(name, op, p, g) * 1000:.3f}", flush=True)


main()
