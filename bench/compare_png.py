#!/usr/bin/python3
"""GetScreen at 1920x1080 on a desktop-like picture: the agent's PNG (and PNG + base64) next to
Python's PIL (default settings) on the same pixels, in the same run.
Usage: bench/compare_png.py [build-dir] [--rows FILE]   (--rows: append bench/run's table rows)"""
import base64
import io
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from desktop_screen import desktop_pixels  # noqa: E402

W, H = 1920, 1080


def pil_times(pixels, runs=10):
    png_only, with_base64, png = [], [], b""
    for _ in range(runs):
        start = time.perf_counter()
        buffer = io.BytesIO()
        Image.frombytes("RGB", (W, H), pixels).save(buffer, "PNG")
        png = buffer.getvalue()
        middle = time.perf_counter()
        base64.b64encode(png)
        end = time.perf_counter()
        png_only.append(middle - start)
        with_base64.append(end - start)
    median = lambda v: sorted(v)[len(v) // 2] * 1000  # noqa: E731
    return median(png_only), median(with_base64), png


def main():
    rows_file = harness.take_option("--rows")
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    pixels = desktop_pixels(W, H)
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(pixels)
        path = f.name
    try:
        out = subprocess.run([str(build / "bench" / "png_bench"), "--benchmark_format=json",
                              "--benchmark_filter=GetScreen|PngEncode"],
                             env=dict(os.environ, NUV_BENCH_PIXELS=path), check=True,
                             capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    ours = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
    png_ms, both_ms = ours["PngEncode1920x1080"]["real_time"], ours["GetScreen1920x1080"]["real_time"]
    pil_png_ms, pil_both_ms, pil_png = pil_times(pixels)

    print("GetScreen 1920x1080 desktop-like picture (median ms; sizes in bytes)")
    print("%-8s %10s %14s %12s" % ("encoder", "PNG ms", "PNG+base64 ms", "PNG bytes"))
    print("%-8s %10.1f %14.1f %12d" % ("agent", png_ms, both_ms,
                                        ours["PngEncode1920x1080"]["png_bytes"]))
    print("%-8s %10.1f %14.1f %12d" % ("PIL", pil_png_ms, pil_both_ms, len(pil_png)))
    if rows_file:
        with open(rows_file, "a") as f:
            for row in (
                    {"figure": "PNG encode 1920x1080 (ms)", "ours": png_ms, "anchor": pil_png_ms,
                     "anchor_name": "PIL PNG", "goal": "<= 0.5 x", "limit": 0.5},
                    {"figure": "PNG + base64 1920x1080 (ms)", "ours": both_ms,
                     "anchor": pil_both_ms, "anchor_name": "PIL PNG + base64", "goal": "report"}):
                f.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
