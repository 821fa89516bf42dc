#!/usr/bin/python3
"""GetScreen at 1920x1080: the agent's PNG + base64 next to Python's PIL (default settings) on the
same pixels, in the same run. Usage: bench/compare_png.py [build-dir]"""
import base64
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

W, H = 1920, 1080


def desktop_pixels():
    """A screen-like picture: gradient background, flat windows and one noisy photo area."""
    rng = random.Random(7)
    rows = []
    for y in range(H):
        row = bytearray()
        for block in range(W // 64):
            window = (block // 5 + y // 200) % 3 == 0
            colour = bytes((240, 240, 240)) if window else bytes((y * 255 // H, 80, block * 8))
            row += colour * 64
        if 300 <= y < 600:
            row[600 * 3:1000 * 3] = rng.randbytes(400 * 3)
        rows.append(bytes(row))
    return b"".join(rows)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    pixels = desktop_pixels()
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(pixels)
        path = f.name
    try:
        out = subprocess.run([str(build / "bench" / "png_bench"), "--benchmark_format=json"],
                             env=dict(os.environ, NUV_BENCH_PIXELS=path), check=True,
                             capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    agent = json.loads(out)["benchmarks"][0]

    runs = []
    for _ in range(10):
        start = time.perf_counter()
        image = Image.frombytes("RGB", (W, H), pixels)
        buffer = io.BytesIO()
        image.save(buffer, "PNG")
        text = base64.b64encode(buffer.getvalue())
        runs.append(time.perf_counter() - start)
    pil_ms = sorted(runs)[len(runs) // 2] * 1000

    print("GetScreen 1920x1080, PNG + base64 (median ms; sizes in bytes)")
    print("%-8s %10s %12s %12s" % ("encoder", "ms", "png", "base64"))
    print("%-8s %10.1f %12d %12d" % ("agent", agent["real_time"], agent["png_bytes"],
                                      agent["base64_bytes"]))
    print("%-8s %10.1f %12d %12d" % ("PIL", pil_ms, len(buffer.getvalue()), len(text)))


if __name__ == "__main__":
    main()
