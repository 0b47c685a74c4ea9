#!/usr/bin/env python3
"""Builds a small demo update server tree for the launcher, and checks a game
folder against it.

  make_demo.py build --out DIR --base-url URL --patchlist BIN [--sign KEY]
      Writes DIR/www with everything the update server serves:
        pl.txt            the patch list, written by the `patchlist` tool
        pl.txt.minisig    with --sign: its signature with the minisign secret
                          key KEY (an unencrypted one, made by `minisign -G -W`)
        web.html          the news page (served at "/web"), from news-template.html
        news/*.png        its images (served under "/news/")
        client/...        the client files (served under "/client/")
        archives/*.zip    the two base archives (served under "/archives/")
      The archives' download URLs are URL + "/archives/<name>". The list has a
      [Delta] section: every pack gets a control file for delta fetches.

  make_demo.py change --out DIR --base-url URL --patchlist BIN [--sign KEY]
      A patch day: inserts 1,000 bytes into pack/uiscript.epk on the server and
      writes the list again, so a launcher that ran before fetches only the
      changed blocks of that pack.

  make_demo.py verify --list pl.txt --game DIR
      Exit status 0 when every file listed in [Files] exists in the game folder
      with its listed MD5, 1 otherwise (the missing or different names are
      printed). Used by the demo's headless mode and the end-to-end test.

Only the standard library is used: zipfile for the archives, hashlib for MD5.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import zipfile
import zlib

# The news page (served at "/web") and its images (under "/news/"): the template
# operators start from, in the same folder as this script.
NEWS_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "news-template.html")


def png(width, height, pixel):
    """A PNG of width x height RGB pixels, pixel(x, y) giving each (r, g, b)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def header_pixel(x, y):
    """The banner: dark red to amber from left to right, darker towards the bottom."""
    t, shade = x / 799, 1 - 0.35 * y / 89
    return tuple(int((a + (b - a) * t) * shade) for a, b in ((122, 200), (29, 110), (29, 30)))


def emblem_pixel(x, y):
    """A gold disc with a dark ring on the banner's red."""
    d = ((x - 27.5) ** 2 + (y - 27.5) ** 2) ** 0.5
    if d < 20:
        return (242, 195, 107)
    if d < 25:
        return (60, 20, 20)
    return (122, 29, 29)


def news_files():
    """The news page and its images, by their path under www."""
    with open(NEWS_TEMPLATE, "rb") as f:
        page = f.read()
    return {"web.html": page, "news/header.png": png(800, 90, header_pixel),
            "news/emblem.png": png(56, 56, emblem_pixel)}


def pattern(seed, length):
    """Deterministic, not very compressible bytes."""
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < length:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:length])


def client_files():
    """Every file of a current installation: list name -> bytes."""
    files = {
        # Marker files of the main archive.
        "BGM/xmas.mp3": pattern("xmas", 48 * 1024),
        "granny2.dll": pattern("granny2", 24 * 1024),
        # Marker files of the pack archive.
        "pack/Zone.epk": pattern("zone", 64 * 1024),
        "pack/PC.epk": pattern("pc", 40 * 1024),
        "pack/pc2.epk": pattern("pc2", 40 * 1024),
        # Stand-ins for the game client and the configuration tool.
        "ostridclient.bin": b"Demo stand-in for the game client (not a real program).\n",
        "config.exe": b"Demo stand-in for the configuration tool (not a real program).\n",
        # Loose files.
        "readme.txt": b"Demo installation written by the launcher.\n",
        "locale/ro/locale_game.txt": "Salut, lume!\n".encode(),
        "BGM/login.mp3": pattern("login", 16 * 1024),
    }
    # The six guarded index/pack pairs the game launch tests.
    for name in ("locale_ro", "uiscript", "root"):
        files[f"pack/{name}.eix"] = pattern(name + ".eix", 2 * 1024)
        files[f"pack/{name}.epk"] = pattern(name + ".epk", 32 * 1024)
    return files


# Archive members: the markers, plus copies that are out of date on purpose so
# that the first run shows the check pass and the pack pass fetching files.
MAIN_MEMBERS = ["BGM/xmas.mp3", "granny2.dll", "config.exe"]
PACK_MEMBERS = ["pack/Zone.epk", "pack/PC.epk", "pack/pc2.epk", "pack/root.eix", "pack/root.epk"]
STALE = {
    "config.exe": b"An older configuration tool.\n",
    "pack/root.eix": b"old index",
}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_archive(path, members, files):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name in members:
            archive.writestr(name, STALE.get(name, files[name]))


def build(args):
    www = os.path.join(os.path.abspath(args.out), "www")
    files = client_files()
    for name, data in files.items():
        write(os.path.join(www, "client", name), data)
    for name, data in news_files().items():
        write(os.path.join(www, name), data)
    archives = os.path.join(www, "archives")
    os.makedirs(archives, exist_ok=True)
    make_archive(os.path.join(archives, "main.zip"), MAIN_MEMBERS, files)
    make_archive(os.path.join(archives, "pack.zip"), PACK_MEMBERS, files)
    write_list(www, args.base_url, args.patchlist, args.sign)
    print(www)


def write_list(www, base_url, patchlist, sign):
    archives = os.path.join(www, "archives")
    base = base_url.rstrip("/")
    # The demo's packs are small: control files from 16 KiB on, not the usual 4 MiB.
    subprocess.run([patchlist,
                    "--client", os.path.join(www, "client"),
                    "--main-archive", os.path.join(archives, "main.zip"),
                    "--main-url", base + "/archives/main.zip",
                    "--pack-archive", os.path.join(archives, "pack.zip"),
                    "--pack-url", base + "/archives/pack.zip",
                    "--delta", "--delta-min-size", "16384",
                    "-o", os.path.join(www, "pl.txt")]
                   + (["--sign", sign] if sign else []),
                   # Its summary is for the operator: standard output is the folder's path.
                   check=True, stdout=sys.stderr)


CHANGED_PACK = "pack/uiscript.epk"


def change(args):
    www = os.path.join(os.path.abspath(args.out), "www")
    path = os.path.join(www, "client", CHANGED_PACK)
    with open(path, "rb") as f:
        data = f.read()
    write(path, data[:10000] + pattern("patch day", 1000) + data[10000:])
    write_list(www, args.base_url, args.patchlist, args.sign)
    print(CHANGED_PACK)


def listed_files(list_path):
    """[Files] entries of a list written by `patchlist`: name -> md5."""
    entries, section = {}, None
    with open(list_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("["):
                section = line[1:line.index("]")]
            elif section == "Files" and "=" in line:
                name, value = line.split("=", 1)
                fields = value.split(" ")
                entries[name.strip()] = fields[1].lower() if len(fields) > 1 else None
    return entries


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(32768), b""):
            digest.update(block)
    return digest.hexdigest()


def verify(args):
    wrong = []
    for name, md5 in listed_files(args.list).items():
        path = os.path.join(args.game, name)
        if not os.path.isfile(path) or md5_of(path) != md5:
            wrong.append(name)
    for name in wrong:
        print("not current:", name)
    return 1 if wrong else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    # The commands that write the server tree share its options.
    for name, help_text in [("build", "write the demo server tree"),
                            ("change", "change a pack on the server and write the list again"),
                            ("relist", "write the list again after client files changed")]:
        writer = commands.add_parser(name, help=help_text)
        writer.add_argument("--out", required=True)
        writer.add_argument("--base-url", required=True)
        writer.add_argument("--patchlist", required=True)
        writer.add_argument("--sign", help="minisign secret key to sign the list with")
    v = commands.add_parser("verify", help="check a game folder against a list")
    v.add_argument("--list", required=True)
    v.add_argument("--game", required=True)
    args = parser.parse_args()
    if args.command == "build":
        build(args)
        return 0
    if args.command == "change":
        change(args)
        return 0
    if args.command == "relist":
        write_list(os.path.join(os.path.abspath(args.out), "www"), args.base_url, args.patchlist, args.sign)
        return 0
    return verify(args)


if __name__ == "__main__":
    sys.exit(main())
