"""The BLAS a PyTorch process of the AI benches really runs on, and its threads, for their output.

Debian's torch is built against the generic libblas.so.3, so torch.__config__ alone does not tell which
library the loader found: /proc/self/maps does.
"""
import ctypes
import os
import re

import torch


def describe():
    """'<BLAS_INFO> <mapped libraries>, BLAS threads <n>, torch threads <n>, allocation <glibc settings>'
    after one product."""
    torch.ones(64, 64) @ torch.ones(64, 64)  # the BLAS is mapped by now
    m = re.search(r"BLAS_INFO=([^,\s]+)", torch.__config__.show())
    found = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            parts = line.split()
            path = parts[-1] if len(parts) >= 6 else ""
            if re.search(r"blas|mkl", os.path.basename(path)):
                found.add(os.path.realpath(path))
    blas_threads = "1 (single-threaded library)"
    for path in sorted(found):
        if "openblas" in path:
            blas_threads = str(ctypes.CDLL(path).openblas_get_num_threads())
    mm = os.environ.get("MALLOC_MMAP_THRESHOLD_")
    tr = os.environ.get("MALLOC_TRIM_THRESHOLD_")
    alloc = "glibc default" if mm is None and tr is None else "mmap threshold %s, trim threshold %s" % (
        mm or "default", tr or "default")
    return "%s %s, BLAS threads %s, torch threads %d, allocation %s" % (
        m.group(1) if m else "unknown", ",".join(sorted(found)) or "none", blas_threads, torch.get_num_threads(),
        alloc)
