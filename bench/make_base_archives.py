#!/usr/bin/env python3
"""Writes main.zip and pack.zip into the folder given: the smallest base
archives patchlist accepts, each holding only its marker files."""
import os
import sys
import zipfile

MARKERS = {
    "main.zip": ["BGM/xmas.mp3", "granny2.dll"],
    "pack.zip": ["pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk"],
}

for name, markers in MARKERS.items():
    with zipfile.ZipFile(os.path.join(sys.argv[1], name), "w") as archive:
        for marker in markers:
            archive.writestr(marker, marker)
