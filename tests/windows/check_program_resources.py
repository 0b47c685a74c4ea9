#!/usr/bin/env python3
"""Reads back what a Windows executable carries for the system: its version
information, its application manifest and its icon, through icoutils'
wrestool (the PE file as Windows reads it, not the build's inputs), and
compares them with the build settings. Prints one line per mismatch and exits 1
if there is any.

Usage: check_program_resources.py EXE --version V --publisher P --product P
       --description D --original-filename NAME --icon ICO
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
# Vista, 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def resource(exe, rtype):
    """The raw bytes of the executable's one resource of the given type."""
    listing = subprocess.run(["wrestool", "-l", f"--type={rtype}", exe], check=True, capture_output=True,
                             text=True).stdout
    if len(listing.splitlines()) != 1:
        raise ValueError(f"expected one resource of type {rtype}, found:\n{listing}")
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={rtype}", exe], check=True,
                          capture_output=True).stdout


def version_nodes(data, offset=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children, end offset)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if value_type == 1:  # text: the length counts UTF-16 units
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = version_nodes(data, pos)
        children.append(child)
        pos = (child[3] + 3) & ~3
    return key, value, children, end


def check_version(data, args, errors):
    key, fixed, children, _ = version_nodes(data)
    if key != "VS_VERSION_INFO":
        errors.append(f"version resource is '{key}', not VS_VERSION_INFO")
        return
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    parts = [int(p) for p in args.version.split(".")] + [0, 0, 0]
    expected = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    if signature != 0xFEEF04BD:
        errors.append(f"fixed version information has signature {signature:#x}")
    if (file_ms, file_ls) != expected or (product_ms, product_ls) != expected:
        errors.append(f"numeric file/product version {file_ms:#x},{file_ls:#x} / {product_ms:#x},{product_ls:#x} "
                      f"is not {args.version}")
    strings = {}
    translations = None
    for child_key, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, entries, _ in grandchildren:
                if table_key.lower() != "040904b0":
                    errors.append(f"string table {table_key} is not U.S. English UTF-16 (040904b0)")
                strings.update({entry[0]: entry[1] for entry in entries})
        elif child_key == "VarFileInfo":
            translations = [node[1] for node in grandchildren if node[0] == "Translation"]
    expected_strings = {
        "CompanyName": args.publisher,
        "ProductName": args.product,
        "FileDescription": args.description,
        "FileVersion": args.version,
        "ProductVersion": args.version,
        "OriginalFilename": args.original_filename,
        "InternalName": os.path.splitext(args.original_filename)[0],
    }
    for name, want in expected_strings.items():
        if strings.get(name) != want:
            errors.append(f"{name} is {strings.get(name)!r}, expected {want!r}")
    if args.publisher not in strings.get("LegalCopyright", ""):
        errors.append(f"LegalCopyright {strings.get('LegalCopyright')!r} does not name the publisher")
    if translations != [struct.pack("<HH", 0x409, 1200)]:
        errors.append(f"VarFileInfo translation is {translations!r}, expected 0x409 1200")


def check_manifest(data, errors):
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        errors.append(f"manifest is not well-formed XML: {error}")
        return
    if root.tag != f"{{{ASM_V1}}}assembly" or root.get("manifestVersion") != "1.0":
        errors.append(f"manifest root is {root.tag} {root.attrib}")
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
    if levels != [("asInvoker", "false")]:
        errors.append(f"requestedExecutionLevel is {levels}, expected asInvoker without uiAccess")
    supported = {e.get("Id") for e in root.iter(f"{{{COMPAT}}}supportedOS")}
    if supported != SUPPORTED_OS:
        errors.append(f"supportedOS ids are {sorted(supported)}, expected Vista to 11")

    def setting(namespace, name):
        return [(e.text or "").strip() for e in root.iter(f"{{{namespace}}}{name}")]

    if setting(SETTINGS_2005, "dpiAware") != ["true/pm"]:
        errors.append(f"dpiAware is {setting(SETTINGS_2005, 'dpiAware')}, expected true/pm")
    if setting(SETTINGS_2016, "dpiAwareness") != ["PerMonitorV2, PerMonitor"]:
        errors.append(f"dpiAwareness is {setting(SETTINGS_2016, 'dpiAwareness')}, expected PerMonitorV2 then PerMonitor")
    if setting(SETTINGS_2016, "longPathAware") != ["true"]:
        errors.append(f"longPathAware is {setting(SETTINGS_2016, 'longPathAware')}, expected true")


def icon_images(path):
    listing = subprocess.run(["icotool", "-l", path], check=True, capture_output=True, text=True).stdout
    return sorted(re.sub(r"--index=\d+ ", "", line) for line in listing.splitlines())


def check_icon(exe, icon, errors):
    groups = subprocess.run(["wrestool", "-l", "--type=group_icon", exe], check=True, capture_output=True,
                            text=True).stdout
    if "--name='IDI_ICON1'" not in groups:
        errors.append(f"no icon group IDI_ICON1 (the window's icon):\n{groups}")
        return
    with tempfile.TemporaryDirectory() as work:
        extracted = os.path.join(work, "extracted.ico")
        with open(extracted, "wb") as out:
            out.write(subprocess.run(["wrestool", "-x", "--type=group_icon", "--name=IDI_ICON1", exe], check=True,
                                     capture_output=True).stdout)
        carried, configured = icon_images(extracted), icon_images(icon)
        if carried != configured:
            errors.append(f"the executable's icon images {carried} are not those of {icon}: {configured}")
        sizes = {int(m) for m in re.findall(r"--width=(\d+)", "\n".join(carried))}
        if not {16, 32, 48, 256} <= sizes:
            errors.append(f"icon sizes {sorted(sizes)} lack one of 16, 32, 48, 256")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    for option in ("version", "publisher", "product", "description", "original-filename", "icon"):
        parser.add_argument(f"--{option}", required=True)
    args = parser.parse_args()
    errors = []
    try:
        check_version(resource(args.exe, 16), args, errors)
        check_manifest(resource(args.exe, 24), errors)
        check_icon(args.exe, args.icon, errors)
    except (subprocess.CalledProcessError, ValueError, struct.error, UnicodeDecodeError) as error:
        errors.append(f"cannot read the resources: {error}")
    for error in errors:
        print(f"{args.exe}: {error}")
    if not errors:
        print(f"{args.exe}: version {args.version}, publisher {args.publisher!r}, manifest and icon as built")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
