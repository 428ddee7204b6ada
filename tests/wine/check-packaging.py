#!/usr/bin/env python3
"""Reads how a Windows program is packaged, from the .exe file itself.

    check-packaging.py PROGRAM.exe [--binutils-prefix i686-w64-mingw32-]

Checks, each printed as PASS or FAIL:
  - PE32 for i386, console subsystem;
  - the entry is MinGW's console start-up, whose main() goes on to WinMain
    (the framework's desktop entry), read from the symbols and the code;
  - only Windows' own DLLs are imported (the runtime is linked in);
  - one application manifest asking for execution level "asInvoker" with
    uiAccess "false";
  - one icon group with exactly two images: 256x256 stored as PNG, and 48x48
    with 32-bit colour.
Exits 0 when every check passed.
"""
import argparse
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
IMAGE_FILE_MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_WINDOWS_CUI = 3
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# DLLs that every Windows installation has; a MinGW runtime DLL (libstdc++,
# libgcc, winpthread) or a third-party one must not appear.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d2d1.dll", "dwrite.dll",
    "dxgi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
    "oleaut32.dll", "rpcrt4.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "uxtheme.dll",
    "version.dll", "winhttp.dll", "wininet.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll",
}


class PeFile:
    """The few parts of a PE image that the checks read."""

    def __init__(self, data: bytes):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_MAGIC:
            # The rest of the layout differs for PE32+; report what it is and stop there.
            self.entry_rva = self.image_base = self.subsystem = None
            self.directories = []
            self.sections = []
            return
        self.entry_rva = struct.unpack_from("<I", data, optional + 16)[0]
        self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        count = struct.unpack_from("<I", data, optional + 92)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva: int) -> int:
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def c_string(self, rva: int) -> str:
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def imports(self) -> list:
        if len(self.directories) < 2 or self.directories[1][0] == 0:
            return []
        names, at = [], self.offset(self.directories[1][0])
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", self.data, at)
            if name_rva == 0 and thunks == 0:
                return names
            names.append(self.c_string(name_rva))
            at += 20

    def resources(self) -> dict:
        """{type: {name: [data, ...]}} with integer types and names."""
        if len(self.directories) < 3 or self.directories[2][0] == 0:
            return {}
        root = self.offset(self.directories[2][0])

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                yield ident, target

        result = {}
        for rtype, type_target in entries(root):
            by_name = result.setdefault(rtype, {})
            for name, name_target in entries(root + (type_target & 0x7FFFFFFF)):
                for _, lang_target in entries(root + (name_target & 0x7FFFFFFF)):
                    data_rva, size = struct.unpack_from("<II", self.data, root + lang_target)
                    start = self.offset(data_rva)
                    by_name.setdefault(name, []).append(self.data[start:start + size])
        return result


class Report:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name: str, ok: bool, detail: str = ""):
        print(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail else ""))
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def check_entry(report: Report, pe: PeFile, path: str, binutils: str):
    try:
        symbols = subprocess.run([binutils + "nm", path], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        report.check("entry symbols readable", False, str(error))
        return
    addresses = {}
    for line in symbols.splitlines():
        parts = line.split()
        if len(parts) == 3:
            addresses[parts[2]] = int(parts[0], 16)
    entry = pe.image_base + pe.entry_rva
    start = addresses.get("_mainCRTStartup")
    report.check("entry is the console start-up (mainCRTStartup)", start == entry,
                 f"entry {entry:#x}, mainCRTStartup {start:#x}" if start is not None else "no _mainCRTStartup symbol")
    report.check("WinMain is defined", "_WinMain@16" in addresses)
    try:
        code = subprocess.run([binutils + "objdump", "-d", "--disassemble=_main", path],
                              check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        report.check("main calls WinMain", False, str(error))
        return
    report.check("main calls WinMain", re.search(r"call\s+[0-9a-f]+ <_WinMain@16>", code) is not None)


def check_manifest(report: Report, resources: dict):
    manifests = [data for items in resources.get(RT_MANIFEST, {}).values() for data in items]
    report.check("exactly one application manifest", len(manifests) == 1, f"{len(manifests)} found")
    if len(manifests) != 1:
        return
    try:
        root = ET.fromstring(manifests[0])
    except ET.ParseError as error:
        report.check("manifest is well-formed XML", False, str(error))
        return
    levels = [e for e in root.iter() if e.tag.split("}")[-1] == "requestedExecutionLevel"]
    report.check("one requestedExecutionLevel", len(levels) == 1, f"{len(levels)} found")
    if len(levels) == 1:
        report.check('execution level "asInvoker"', levels[0].get("level") == "asInvoker", repr(levels[0].get("level")))
        report.check('uiAccess "false"', levels[0].get("uiAccess") == "false", repr(levels[0].get("uiAccess")))


def describe_icon(image: bytes):
    """(width, height, bits, is_png) of one RT_ICON resource."""
    if image.startswith(PNG_SIGNATURE) and image[12:16] == b"IHDR":
        width, height, depth, colour_type = struct.unpack_from(">IIBB", image, 16)
        channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour_type, 0)
        return width, height, depth * channels, True
    header_size, width, height, _, bits = struct.unpack_from("<IiiHH", image, 0)
    if header_size != 40:
        return None
    return width, height // 2, bits, False       # the height counts the AND mask too


def check_icons(report: Report, resources: dict):
    groups = [data for items in resources.get(RT_GROUP_ICON, {}).values() for data in items]
    report.check("exactly one icon group", len(groups) == 1, f"{len(groups)} found")
    if len(groups) != 1:
        return
    group = groups[0]
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    report.check("icon group holds two images", kind == 1 and count == 2, f"type {kind}, {count} images")
    icons = resources.get(RT_ICON, {})
    found = []
    for i in range(count):
        width, height, _, _, _, _, _, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images = icons.get(ident, [])
        if len(images) != 1:
            report.check(f"icon image {ident} present", False)
            continue
        described = describe_icon(images[0])
        if described is None:
            report.check(f"icon image {ident} is a PNG or a bitmap", False)
            continue
        found.append(described)
        listed = (width or 256, height or 256)
        report.check(f"icon image {ident} matches its group entry", listed == described[:2],
                     f"group says {listed}, image is {described[:2]}")
    report.check("a 256x256 image stored as PNG",
                 any(d[:2] == (256, 256) and d[3] for d in found), str(found))
    report.check("a 48x48 image with 32-bit colour",
                 any(d[:3] == (48, 48, 32) for d in found), str(found))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--binutils-prefix", default="i686-w64-mingw32-")
    args = parser.parse_args()

    with open(args.program, "rb") as f:
        pe = PeFile(f.read())

    report = Report()
    report.check("machine is i386", pe.machine == IMAGE_FILE_MACHINE_I386, f"{pe.machine:#x}")
    report.check("PE32 image", pe.magic == PE32_MAGIC, f"magic {pe.magic:#x}")
    if pe.magic == PE32_MAGIC:
        report.check("console subsystem", pe.subsystem == SUBSYSTEM_WINDOWS_CUI, f"subsystem {pe.subsystem}")
        check_entry(report, pe, args.program, args.binutils_prefix)
        foreign = sorted(n for n in pe.imports() if n.lower() not in SYSTEM_DLLS)
        report.check("imports only Windows' own DLLs", not foreign, ", ".join(foreign))
        resources = pe.resources()
        check_manifest(report, resources)
        check_icons(report, resources)
    print(f"{report.passed} passed, {report.failed} failed")
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
