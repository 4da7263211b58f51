"""Writes the stress planes of scripts/cross/compare-stress: one folder a set, each with red.fits,
green.fits and blue.fits (a file `tiled` in the folder: the planes are in extension 1; a file
`quantised`: their tiles are quantised floats).

    /usr/bin/python3 stress-planes.py FOLDER
"""
import os
import subprocess
import sys

import numpy as np
from astropy.io import fits

folder = sys.argv[1]
rng = np.random.default_rng(20261212)


def write(name, planes, blacks, bscale=None, bzero=None):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    for colour, data, black in zip(("red", "green", "blue"), planes, blacks):
        hdu = fits.PrimaryHDU()
        hdu.data = data  # stored as they are: the scaling cards below are written as given
        hdu.header["CBLACK"] = black
        hdu.header["CWHITE"] = 65535
        if bscale is not None:
            hdu.header["BSCALE"] = bscale
            hdu.header["BZERO"] = bzero
        hdu.writeto(os.path.join(folder, name, colour + ".fits"), overwrite=True,
                    output_verify="silentfix")


def fpacked(source, name, options, quantised=False):
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    for colour in ("red", "green", "blue"):
        out = os.path.join(folder, name, colour + ".fits")
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["fpack", *options, "-O", out, os.path.join(folder, source, colour + ".fits")],
                       check=True)
    open(os.path.join(folder, name, "tiled"), "w").close()
    if quantised:
        open(os.path.join(folder, name, "quantised"), "w").close()


# Every 16-bit value, as cameras store them (BZERO 32768), in three orders.
every = np.arange(65536, dtype=np.int64) - 32768
every = every.astype(np.int16).reshape(256, 256)
write("every16", [every, every[::-1].copy(), rng.permutation(every.ravel()).reshape(256, 256)],
      [1000, 0, -1], 1.0, 32768.0)

# The conversion's rounding traps: values whose sample lies at or a hair from a whole number for
# the ratios compare-stress uses, and black levels given as 100.7, 70000 and a string.
ratios = (1.3, 1.0, 1.63, 10.0, -3.7, 0.001)
steps = np.arange(-60, 66000, 37, dtype=np.float64)
traps = []
for black in (100.0, 4464.0, 0.0):
    values = [black + (steps - 50) / k for k in ratios]
    values = np.concatenate(values)
    values = np.concatenate([values, np.nextafter(values, np.inf), np.nextafter(values, -np.inf)])
    traps.append(values)
size = min(len(t) for t in traps) // 512 * 512
write("traps", [t[:size].reshape(-1, 512) for t in traps], ["100.7", 70000, "'100'"])

# Scaled integers: the factors whose multiply-and-add a fused machine rounds once.
for name, dtype, low, high in (("scaled16", np.int16, -32768, 32767),
                               ("scaled32", np.int32, -20000000, 20000000)):
    planes = [rng.integers(low, high, size=(200, 300), endpoint=True).astype(dtype) for _ in range(3)]
    planes[0].flat[0] = -9531678 if dtype == np.int32 else low
    write(name, planes, [0, 100, 50000], 0.001, 12345.678)

# Floats with NaN, infinities and the extremes; signed bytes.
floats = rng.standard_normal((3, 150, 200)).astype(np.float32) * 30000
for plane in floats:
    plane.flat[:6] = [np.nan, np.inf, -np.inf, 3.4e38, -3.4e38, 1e-45]
write("floats", list(floats), [0, 10, 20])
write("bytes", [rng.integers(0, 255, size=(100, 100), endpoint=True).astype(np.uint8) for _ in range(3)],
      [0, 5, 200], 1.0, -128.0)

# Tile-compressed: Rice integers (read as stored), and quantised floats (CFITSIO's dequantising).
fpacked("every16", "every16-rice", ["-r", "-t", "100,30"])
fpacked("traps", "traps-quantised", ["-qt", "4"], quantised=True)
