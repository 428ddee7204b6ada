#!/usr/bin/env python3
"""libarchive's zip reading in the Windows build, under Wine.

Runs zip-smoke.exe (cmake/windows/smoke) on archives made here and checks
what it read: every method velmoor reads (stored, deflate, bzip2, LZMA, xz,
zstd) gives back the bytes that went in; a damaged entry of each method is
reported as such and the entries around it still read; and entry names come
back in the forms the program's name rule relies on.

    zip-reading.py ZIP_SMOKE_EXE SCRATCH_FOLDER [--names-table]

Needs WINEPREFIX with a running Wine session and the zstd program.
--names-table prints what libarchive returns for each name case, for people.
"""
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

STORED, DEFLATE, BZIP2, LZMA, ZSTD, XZ = 0, 8, 12, 14, 93, 95
UTF8_FLAG = 1 << 11


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sample_data(seed, size, text):
    """Bytes that compress (words) or hardly compress (random bytes)."""
    rng = random.Random(seed)
    if not text:
        return rng.randbytes(size)
    words = [b"velmoor", b"sample", b"loop", b"C4", b"velocity", b"\n", b"zone"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def compress(method, data):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == XZ:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if method == ZSTD:
        return zstd_compress(data)
    raise ValueError(f"no hand-made compression for method {method}")


class Entry:
    def __init__(self, name, data, method=STORED, flags=0, crc=None):
        self.name = name if isinstance(name, bytes) else name.encode("utf-8")
        self.data = data
        self.method = method
        self.flags = flags
        self.crc = zlib.crc32(data) if crc is None else crc
        self.packed = compress(method, data)


def write_zip(path, entries):
    """A plain zip written field by field, for the methods and name flags
    Python's zipfile does not write."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        fields = struct.pack("<HHHHHIIIHH", 63, e.flags, e.method, 0, 0x5a21,
                             e.crc, len(e.packed), len(e.data), len(e.name), 0)
        out += b"PK\3\4" + fields + e.name + e.packed
        central += (b"PK\1\2" + struct.pack("<H", 63) + fields
                    + struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, offset) + e.name)
    end = struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(out + central + b"PK\5\6" + end)


def data_offsets(path):
    """(start, length) of each entry's stored data, from the archive itself."""
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    raw = open(path, "rb").read()
    spans = []
    for info in infos:
        at = info.header_offset
        name_len, extra_len = struct.unpack_from("<HH", raw, at + 26)
        spans.append((at + 30 + name_len + extra_len, info.compress_size))
    return spans


class Smoke:
    def __init__(self, exe, scratch):
        self.exe = exe
        self.scratch = scratch

    def read(self, archive, options=()):
        """Runs zip-smoke.exe; returns (entries, end line, folder of the data)."""
        out = tempfile.mkdtemp(dir=self.scratch, prefix="out.")
        args = ["wine", self.exe, windows_path(archive), windows_path(out)] + list(options)
        # Output into files, not pipes: a Wine service started on the way
        # would hold a pipe open, and reading it would never end.
        with open(out + ".stdout", "w+b") as stdout, open(out + ".stderr", "w+b") as stderr:
            run = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, timeout=120)
            stdout.seek(0)
            stderr.seek(0)
            printed, complaints = stdout.read(), stderr.read()
        os.remove(out + ".stdout")
        os.remove(out + ".stderr")
        lines = printed.decode("utf-8", "replace").replace("\r", "").splitlines()
        entries = []
        end = None
        for line in lines:
            if line.startswith("entry "):
                fields = {}
                head, _, message = line.partition(" [")
                for word in head.split()[2:]:
                    key, _, value = word.partition("=")
                    fields[key] = value
                fields["message"] = ("[" + message) if message else ""
                entries.append(fields)
            elif line.startswith("end "):
                end = line
        if end is None:
            raise AssertionError(f"zip-smoke.exe gave no end line (status {run.returncode}):\n"
                                 f"{printed.decode(errors='replace')}{complaints.decode(errors='replace')}")
        if run.returncode != (0 if end == "end eof" else 1):
            raise AssertionError(f"zip-smoke.exe ended with '{end}' and status {run.returncode}")
        return entries, end, out


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures += 1


def payloads():
    """(name, data) pairs that cover empty, tiny, several read blocks, and
    data that does or does not compress."""
    return [
        ("empty.bin", b""),
        ("one.bin", b"\x7f"),
        ("words.txt", sample_data(1, 300_000, text=True)),
        ("noise.bin", sample_data(2, 200_000, text=False)),
    ]


def check_methods(smoke, checks, scratch):
    # The methods Python's zipfile writes, with its own framing of each.
    made_by_zipfile = os.path.join(scratch, "zipfile-methods.zip")
    expected = []
    with zipfile.ZipFile(made_by_zipfile, "w") as z:
        for method, label in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflate"),
                              (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
            for name, data in payloads():
                if method == zipfile.ZIP_LZMA and not data:
                    continue  # see the empty LZMA case in check_damage
                z.writestr(zipfile.ZipInfo(f"{label}/{name}"), data, compress_type=method)
                expected.append((f"{label}/{name}", data))
    # xz and zstd, which zipfile does not write, framed here.
    made_here = os.path.join(scratch, "xz-zstd.zip")
    entries = [Entry(f"{label}/{name}", data, method)
               for method, label in ((XZ, "xz"), (ZSTD, "zstd"), (DEFLATE, "deflate"))
               for name, data in payloads()]
    write_zip(made_here, entries)

    for archive, wanted in ((made_by_zipfile, expected),
                            (made_here, [(e.name.decode(), e.data) for e in entries])):
        got, end, out = smoke.read(archive)
        label = os.path.basename(archive)
        checks.expect(end == "end eof", f"{label}: read to its end ({end})")
        checks.expect(len(got) == len(wanted), f"{label}: {len(got)} entries of {len(wanted)}")
        for index, (name, data) in enumerate(wanted[:len(got)]):
            entry = got[index]
            written = open(os.path.join(out, f"{index}.bin"), "rb").read()
            checks.expect(entry["header"] == "ok" and entry["data"] == "ok" and written == data
                          and bytes.fromhex(entry["utf8"]) == name.encode()
                          and entry["size"] == str(len(data)),
                          f"{label}: {name} ({len(data)} bytes) reads back "
                          f"(header {entry['header']}, data {entry['data']}, {len(written)} bytes) {entry['message']}")
        shutil.rmtree(out)


def flip_byte_in_entry(path, index):
    start, length = data_offsets(path)[index]
    raw = bytearray(open(path, "rb").read())
    raw[start + length // 2] ^= 0x20
    open(path, "wb").write(raw)


def zipfile_archive(path, entries):
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in entries:
            z.writestr(name, data, compress_type=method)


# A damaged entry between two good ones. "warn": the read of its data ends
# with a warning (a CRC or size mismatch) and the archive goes on; "fatal":
# the codec's own error ends the whole archive there, the entry after it is
# never listed. libarchive behaves so natively too.
#   label, how the middle entry is written (method, by zipfile or here),
#   damage (flip a byte of its data, or a CRC off by one), outcome
DAMAGE_CASES = [
    ("stored, flipped byte", STORED, "here", "flip", "warn"),
    ("deflate, flipped byte", DEFLATE, "here", "flip", "warn"),
    ("deflate, wrong CRC", DEFLATE, "here", "crc", "warn"),
    ("xz, flipped byte", XZ, "here", "flip", "fatal"),
    ("xz, wrong CRC", XZ, "here", "crc", "warn"),
    ("zstd, flipped byte", ZSTD, "here", "flip", "fatal"),
    ("zstd, wrong CRC", ZSTD, "here", "crc", "warn"),
    ("bzip2, flipped byte", zipfile.ZIP_BZIP2, "zipfile", "flip", "fatal"),
    ("lzma, flipped byte", zipfile.ZIP_LZMA, "zipfile", "flip", "fatal"),
]


def check_damage(smoke, checks, scratch):
    before = sample_data(3, 5000, text=True)
    victim = sample_data(4, 80_000, text=True)
    after = sample_data(5, 7000, text=True)
    for number, (label, method, writer, damage, outcome) in enumerate(DAMAGE_CASES):
        path = os.path.join(scratch, f"damaged-{number}.zip")
        if writer == "here":
            crc = zlib.crc32(victim) ^ (1 if damage == "crc" else 0)
            write_zip(path, [Entry("before.txt", before, DEFLATE), Entry("victim.txt", victim, method, crc=crc),
                             Entry("after.txt", after, DEFLATE)])
        else:
            zipfile_archive(path, [("before.txt", before, zipfile.ZIP_DEFLATED), ("victim.txt", victim, method),
                                   ("after.txt", after, zipfile.ZIP_DEFLATED)])
        if damage == "flip":
            flip_byte_in_entry(path, 1)
        got, end, out = smoke.read(path)
        listed = len(got)
        checks.expect(listed >= 2 and got[0]["data"] == "ok"
                      and open(os.path.join(out, "0.bin"), "rb").read() == before,
                      f"{label}: the entry before it reads")
        if listed >= 2:
            checks.expect(got[1]["data"] == outcome,
                          f"{label}: its read ends in {got[1]['data']}, want {outcome} {got[1]['message']}")
        if outcome == "warn":
            checks.expect(end == "end eof" and listed == 3 and got[2]["data"] == "ok"
                          and open(os.path.join(out, "2.bin"), "rb").read() == after,
                          f"{label}: the entry after it reads ({end})")
        else:
            checks.expect(end == "end fatal" and listed == 2, f"{label}: the archive ends there ({end})")
        shutil.rmtree(out)

    # An empty entry that Python's zipfile writes with LZMA (a header and an
    # end marker): libarchive's LZMA reader fails on it, and that ends the
    # archive, natively too.
    path = os.path.join(scratch, "empty-lzma.zip")
    zipfile_archive(path, [("empty.bin", b"", zipfile.ZIP_LZMA), ("after.txt", after, zipfile.ZIP_LZMA)])
    got, end, out = smoke.read(path)
    checks.expect(len(got) == 1 and got[0]["data"] == "fatal" and end == "end fatal",
                  f"empty LZMA entry: its read fails and ends the archive ({got and got[0]['data']}, {end})")
    shutil.rmtree(out)


# The name cases. In the "C" locale (velmoor.exe's) libarchive's Windows build
# keeps an unflagged name's bytes as they are: the byte form is the raw name,
# the wide form one unit per byte. A flagged name is decoded as strict UTF-8
# into the wide form; one that is not UTF-8 is a warning with no name in any
# form. With zip:hdrcharset=UTF-8 every name, flagged or not, is decoded that
# way. Both views together give the raw bytes, the flag's verdict and a
# validated decoding: they agree exactly for flagged and ASCII names. A name
# decoded from UTF-8 is composed (NFD to NFC) on the way; raw bytes are not.
# Every name also stops at its first NUL byte.
#   label, name bytes, flagged,
#   (header, byte form, wide form) read plainly,
#   (header, wide form) read with zip:hdrcharset=UTF-8
# where None is "not checked" and "null" is "no name in this form".
NAME_CASES = [
    ("unflagged CP437", b"caf\x82 \x8e\xe1.txt", False,
     ("ok", b"caf\x82 \x8e\xe1.txt", "caf\x82 \x8e\xe1.txt"), ("warn", "null")),
    ("unflagged valid UTF-8", "café ∆.txt".encode(), False,
     ("ok", "café ∆.txt".encode(), "café ∆.txt".encode().decode("latin-1")), ("ok", "café ∆.txt")),
    ("flagged valid UTF-8", "café ∆.txt".encode(), True,
     ("ok", None, "café ∆.txt"), ("ok", "café ∆.txt")),
    ("flagged valid UTF-8, Latin-1 range", "café.txt".encode(), True,
     ("ok", b"caf\xe9.txt", "café.txt"), ("ok", "café.txt")),
    ("flagged NFD", b"e\xcc\x81.txt", True,
     ("ok", None, "\u00e9.txt"), ("ok", "\u00e9.txt")),
    ("unflagged NFD", b"e\xcc\x81.txt", False,
     ("ok", b"e\xcc\x81.txt", "e\xcc\x81.txt"), ("ok", "\u00e9.txt")),
    ("flagged invalid UTF-8", b"a\xf0/b.txt", True,
     ("warn", "null", "null"), ("warn", "null")),
    ("flagged overlong slash", b"a\xc0\xafb.txt", True,
     ("warn", "null", "null"), ("warn", "null")),
    ("flagged UTF-16 surrogate", b"a\xed\xa0\x80b.txt", True,
     ("warn", "null", "null"), ("warn", "null")),
    ("unflagged bytes of a broken name", b"a\xaf../", False,
     ("ok", b"a\xaf../", "a\xaf../"), ("warn", "null")),
    ("unflagged name with NUL", b"a\0../b.txt", False,
     ("ok", b"a", "a"), ("ok", "a")),
    ("flagged name with NUL", b"a\0../b.txt", True,
     ("ok", b"a", "a"), ("ok", "a")),
]


def wide_hex(text):
    units = text.encode("utf-16-le")
    return "".join(f"{u:04x}" for u in struct.unpack(f"<{len(units) // 2}H", units)) or "empty"


def check_names(smoke, checks, scratch, table):
    path = os.path.join(scratch, "names.zip")
    write_zip(path, [Entry(raw, b"x", STORED, UTF8_FLAG if flagged else 0)
                     for _, raw, flagged, *_ in NAME_CASES] + [Entry("last.txt", b"last")])
    for mode, options in (("plain", []), ("hdrcharset=UTF-8", ["--options=zip:hdrcharset=UTF-8"])):
        got, end, out = smoke.read(path, options=options)
        checks.expect(end == "end eof" and len(got) == len(NAME_CASES) + 1,
                      f"names, {mode}: every entry listed ({len(got)}, {end})")
        for (label, raw, flagged, plain, utf8_view), entry in zip(NAME_CASES, got):
            what = f"names, {mode}: {label}"
            if table:
                print(f"  {what:50} flag={int(flagged)} bytes={raw.hex()} header={entry['header']} "
                      f"mbs={entry['mbs']} wcs={entry['wcs']} utf8={entry['utf8']} {entry['message']}")
            if mode == "plain":
                header, mbs, wcs = plain
            else:
                (header, wcs), mbs = utf8_view, None
            checks.expect(entry["header"] == header, f"{what}: header {entry['header']}, want {header}")
            if mbs is not None:
                want = mbs if mbs == "null" else mbs.hex()
                checks.expect(entry["mbs"] == want, f"{what}: byte form {entry['mbs']}, want {want}")
            if wcs is not None:
                want = wcs if wcs == "null" else wide_hex(wcs)
                checks.expect(entry["wcs"] == want, f"{what}: wide form {entry['wcs']}, want {want}")
            checks.expect(entry["data"] == "ok", f"{what}: its data reads")
        if len(got) == len(NAME_CASES) + 1:
            checks.expect(got[-1]["data"] == "ok" and bytes.fromhex(got[-1]["utf8"]) == b"last.txt"
                          and open(os.path.join(out, f"{len(NAME_CASES)}.bin"), "rb").read() == b"last",
                          f"names, {mode}: the entry after them reads")
        shutil.rmtree(out)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        sys.exit(__doc__)
    exe, scratch_root = args
    table = "--names-table" in sys.argv
    os.makedirs(scratch_root, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=scratch_root, prefix="zip-reading.")
    smoke = Smoke(exe, scratch)
    checks = Checks()
    try:
        check_methods(smoke, checks, scratch)
        check_damage(smoke, checks, scratch)
        check_names(smoke, checks, scratch, table)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{checks.failures} failed")
    sys.exit(1 if checks.failures else 0)


if __name__ == "__main__":
    main()
