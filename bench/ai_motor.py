"""Times the AI engine's benchmark shapes with PyTorch (CPU) for bench_ai_motor.

Argument: threads, then a JSON list of [name, op, params]. Prints the BLAS torch was built with, then
one line "name<TAB>best milliseconds" per shape.
"""
import json
import re
import sys
import time

import torch
import torch.nn.functional as F


def main():
    threads = int(sys.argv[1])
    shapes = json.loads(sys.argv[2])
    torch.set_num_threads(threads)
    m = re.search(r"BLAS_INFO=([^,\s]+)", torch.__config__.show())
    print("BLAS", m.group(1) if m else "unknown", flush=True)
    g = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for name, op, p in shapes:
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
            print(f"{name}\t{best * 1000:.3f}", flush=True)


main()
