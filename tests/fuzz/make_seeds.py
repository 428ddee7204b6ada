#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/ from the readable scripts below.

Each target reads its input front to back (driver/rig.h, Input); the helpers
here spell out the same layout. Run it again after changing a format:
    python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


# ---- pipe_open: instrument selector, then names one a line ----------------
PIPE_OPEN = {
    'standard-names': b'0' + b'\n'.join([b'\\129', b'\\0129', b'\\pipe129', b'\\129x', b'\\1-29',
                                          b'\\3000000000', b'\\pipe', b'', b'\\2', b'\\1', b'\\131']),
    'wrapping-number': b'0' + b'\n'.join([b'\\4294967425', b'\\4294967296', b'\\2147483648', b'\\-129']),
    'full-speed': b'1' + b'\n'.join([b'\\130', b'\\3', b'x\\129', b'\\\\129']),
    'odd-addresses': b'2' + b'\n'.join([b'\\15', b'\\143', b'\\5', b'\\133', b'\\0', b'\\128']),
}

# ---- control_code: speed, then calls ---------------------------------------
# call: handle kind, code selector (0: u32 follows; 2: known code (sel >> 2) % 8),
#       output selector and u16, input selector (vendor codes, even: a header)
GET_CONFIG, RESET_DEVICE, RESET_PIPE, VENDOR_IN, VENDOR_OUT, HIGH_SPEED, RECORDS, VERSION = range(8)


def known(index):
    return bytes([2 | index << 2])


def out(selector, value):
    return bytes([selector]) + u16(value)


def raw_input(data):
    return bytes([len(data) << 1]) + data


def vendor(request_in, index, length, data=b''):
    flags = 0 if request_in is None else 4
    head = bytes([flags]) + (bytes([request_in]) if request_in is not None else b'')
    return head + u16(index) + u16(length) + bytes([len(data)]) + data


CONTROL_CODE = {
    'every-code': b'\x00' + b''.join(
        bytes([kind]) + known(code) + out(2, 64) + raw_input(b'')
        for kind, code in [(0, GET_CONFIG), (2, RESET_PIPE), (0, VENDOR_IN), (0, HIGH_SPEED),
                           (4, RECORDS), (0, VERSION), (0, RESET_DEVICE)]),
    'vendor-memory': b'\x00' + b''.join([
        bytes([0]) + known(VENDOR_OUT) + out(0, 0) + vendor(None, 100, 4, b'\x01\x02\x03\x04'),
        bytes([0]) + known(VENDOR_IN) + out(2, 16) + vendor(None, 98, 16),
        bytes([0]) + known(VENDOR_IN) + out(2, 16) + vendor(None, 4090, 16),
        bytes([0]) + known(VENDOR_OUT) + out(2, 2) + vendor(None, 4095, 8, b'\xff' * 8),
        bytes([0]) + known(VENDOR_IN) + out(2, 8) + vendor(7, 0, 8),
    ]),
    'short-buffers': b'\x01' + b''.join([
        bytes([0]) + known(GET_CONFIG) + out(1, 4) + raw_input(b''),
        bytes([0]) + known(VERSION) + out(1, 7) + raw_input(b''),
        bytes([0]) + known(HIGH_SPEED) + out(1, 3) + raw_input(b''),
        bytes([0]) + known(VENDOR_IN) + out(0, 0) + raw_input(b'\x00\x00\x01'),
        bytes([0]) + known(VENDOR_OUT) + out(3, 0xFFFF) + raw_input(b''),
    ]),
    'odd-codes': b'\x00' + b''.join([
        bytes([0]) + b'\x00' + u32(0x00220020) + out(2, 16) + raw_input(b''),
        bytes([1]) + b'\x00' + u32(0x0022000F) + out(2, 16) + raw_input(b'abc'),
        bytes([3]) + b'\x00' + u32(0xFFFFFFFF) + out(0, 0) + raw_input(b''),
        bytes([5]) + bytes([1 | 3 << 2 | 2 << 5]) + out(2, 32) + raw_input(b''),
    ]),
}

# ---- transfer and sequence: setup byte, then operations ---------------------
# Transfer ops (op % 6) and sequence ops (op % 13) share the first six codes.
OPEN, READ, WRITE, RECORDS_ON, RUN, WAIT = range(6)
CANCEL, CLOSE, RESET_PIPE_OP, RESET_DEVICE_OP, POWER, RESTART, UNPLUG = range(6, 13)
CONTROL, BULK_OUT, BULK_IN, INTERRUPT, ISO_IN, ISO_OUT = range(6)


def op_open(kind):
    return bytes([OPEN, kind])


def length(selector, count, extra=b''):
    return bytes([selector, count]) + extra


def op_read(handle, shaped, prefix=b''):
    return bytes([READ, handle]) + shaped + bytes([len(prefix)]) + prefix


def op_write(handle, shaped, prefix=b''):
    return bytes([WRITE, handle]) + shaped + bytes([len(prefix)]) + prefix


def op_records(handle):
    return bytes([RECORDS_ON, handle, 1])


def op_run(us8):
    return bytes([RUN]) + u16(us8)


def op_wait(back, limit16):
    return bytes([WAIT, back]) + u16(limit16)


def record(length_):
    return struct.pack('<qII', 0, 0, length_)


TRANSFER = {
    'bulk-loopback': b'\x02' + op_open(BULK_OUT) + op_open(BULK_IN) +
        op_write(0, length(2 | 11 << 3, 2)) + op_read(1, length(2 | 11 << 3, 2)) + op_wait(0, 60000) +
        op_write(0, length(1, 3)) + op_read(1, length(0, 200)) + op_wait(0, 60000),
    'interrupt-reports': b'\x00' + op_open(INTERRUPT) + op_read(0, length(0, 16)) + op_wait(0, 60000) +
        op_read(0, length(0, 5)) + op_read(0, length(0, 64)) + op_run(3000) + op_wait(1, 60000),
    'iso-in-records': b'\x04' + op_open(ISO_IN) + op_records(0) + op_read(0, length(4, 2)) +
        op_wait(0, 60000) + op_read(0, length(4, 1), b'\xff' * 32) + op_read(0, length(3, 1)) + op_wait(0, 60000),
    'iso-out-records': b'\x06' + op_open(ISO_OUT) + op_records(0) +
        op_write(0, length(5, 8), b''.join(record(n) for n in (512, 100, 0, 600, 1, 513, 0xFFFFFFFF, 512))) +
        op_wait(0, 60000) + op_write(0, length(3, 1)) + op_wait(0, 60000),
    'full-speed-everything': b'\x01' + b''.join(op_open(k) for k in range(1, 6)) +
        op_records(3) + op_read(3, length(4, 4)) + op_write(4, length(3, 4)) +
        op_write(0, length(1, 9)) + op_read(1, length(1, 9)) + op_read(2, length(0, 64)) + op_run(20000) +
        op_wait(0, 60000) + op_wait(1, 60000) + op_wait(2, 60000),
    'odd-lengths': b'\x08' + op_open(BULK_OUT) + op_open(ISO_IN) + op_open(ISO_OUT) +
        op_write(0, length(6, 0, u32(0x3FFFF))) + op_read(1, length(0, 7)) + op_write(2, length(0, 1)) +
        op_read(1, length(7, 64)) + op_write(0, length(7, 65)) + op_wait(0, 60000),
}


def op_cancel(back):
    return bytes([CANCEL, back])


def op_close(index):
    return bytes([CLOSE, index])


def op_reset_pipe(handle, wait=True):
    return bytes([RESET_PIPE_OP, handle, 1 if wait else 0])


def op_reset_device(handle, wait=True):
    return bytes([RESET_DEVICE_OP, handle, 1 if wait else 0])


SEQUENCE = {
    'cancel-pending-read': b'\x02' + op_open(BULK_IN) + op_read(0, length(1, 1)) + op_run(200) +
        op_cancel(0) + op_wait(0, 1000),
    'close-while-streaming': b'\x04' + op_open(ISO_IN) + op_records(0) + op_read(0, length(4, 4)) +
        op_read(0, length(4, 4)) + op_run(250) + op_close(0) + op_run(1000) + bytes([UNPLUG]),
    'reset-device-with-io': b'\x06' + op_open(BULK_OUT) + op_open(BULK_IN) + op_open(INTERRUPT) +
        op_read(1, length(1, 2)) + op_read(2, length(0, 16)) + op_write(0, length(2, 3)) +
        op_reset_device(0, False) + op_run(100) + op_reset_pipe(1) + op_wait(0, 30000),
    'unplug-mid-write': b'\x80\x20' + op_open(ISO_OUT) + op_open(BULK_OUT) + op_write(0, length(3, 3)) +
        op_write(1, length(1, 4)) + op_run(300) + bytes([UNPLUG]) + op_open(BULK_IN) + op_read(0, length(1, 1)),
    'power-and-restart': b'\x0a' + op_open(INTERRUPT) + op_open(ISO_IN) + op_read(0, length(0, 16)) +
        op_read(1, length(3, 2)) + bytes([POWER, 20]) + op_wait(0, 20000) + bytes([RESTART]) +
        op_read(0, length(0, 16)) + op_read(1, length(3, 1)) + op_wait(0, 20000) + op_cancel(0),
}

# ---- instrument: flags, interfaces of endpoints, damage ----------------------
# flags: bit 0 full speed, 1 remote wake, 2 a second interface, 3 it is an alternate
# setting of the first, 4 bNumInterfaces given; endpoint: address, attributes, size
# selector (3: u16 follows), interval; damage: bits 0 wTotalLength, 1 cut, 2 bytes
# changed, 3 size answer, 4 trailing bytes.


def endpoint(address, attributes, size, interval):
    return bytes([address, attributes, 3]) + u16(size) + bytes([interval])


STANDARD = [endpoint(0x01, 2, 512, 0), endpoint(0x81, 2, 512, 0), endpoint(0x83, 3, 16, 4),
            endpoint(0x82, 1, 512, 1), endpoint(0x03, 1, 512, 1)]


def interface(endpoints):
    return bytes([len(endpoints)]) + b''.join(endpoints)


INSTRUMENT = {
    'standard': b'\x02' + interface(STANDARD) + b'\x00',
    'no-endpoints': b'\x00' + interface([]) + b'\x00',
    'lying-total-length': b'\x02' + interface(STANDARD) + b'\x01' + u16(0xFFFF),
    'short-total-length': b'\x00' + interface(STANDARD) + b'\x01' + u16(20),
    'cut-block': b'\x00' + interface(STANDARD) + b'\x02' + u16(30),
    'size-answer-zero': b'\x00' + interface(STANDARD) + b'\x08' + u16(0),
    'packet-sizes': b'\x00' + interface([endpoint(0x81, 2, 0, 0), endpoint(0x01, 2, 0xFFFF, 0),
                                         endpoint(0x82, 1, 0x1400, 1), endpoint(0x03, 1, 1024 | 2 << 11, 1)]) +
        b'\x00',
    'intervals': b'\x01' + interface([endpoint(0x83, 3, 8, 0), endpoint(0x84, 3, 8, 17), endpoint(0x82, 1, 192, 0),
                                      endpoint(0x03, 1, 192, 255)]) + b'\x00',
    'duplicates': b'\x00' + interface([endpoint(0x81, 2, 512, 0), endpoint(0x81, 3, 16, 4),
                                       endpoint(0x01, 2, 512, 0), endpoint(0x01, 1, 512, 1)]) + b'\x00',
    'many-endpoints': b'\x00' + interface([endpoint(a | d, 2, 512, 0) for a in range(1, 16) for d in (0, 0x80)] +
                                          [endpoint(0x81, 2, 64, 0), endpoint(0x00, 2, 64, 0)]) + b'\x00',
    'two-interfaces': b'\x04' + interface(STANDARD[:2]) + interface(STANDARD[2:]) + b'\x00',
    'alternate-setting': b'\x0c' + interface(STANDARD[:2]) + interface(STANDARD[2:]) + b'\x00',
    'damaged-lengths': b'\x00' + interface(STANDARD) + b'\x04\x03' + u16(9) + b'\x00' + u16(18) + b'\xff' +
        u16(25) + b'\x01',
    'trailing-junk': b'\x00' + interface(STANDARD) + b'\x10\x06\x02\x05\x81\x02',
}

# ---- extraction: u16 manifest length, the manifest, then Resources/a.zip -----
# The manifest's last line is always a.zip; what is given here comes before it.


def zip_of(entries, **options):
    import io
    import zipfile
    data = io.BytesIO()
    with zipfile.ZipFile(data, 'w', **options) as z:
        for name, content, method in entries:
            # Bytes: a name stored as it is, without the UTF-8 flag (read as code page 437).
            text = name.decode('cp437') if isinstance(name, bytes) else name
            info = zipfile.ZipInfo(text, date_time=(2020, 5, 17, 10, 30, 0))
            info.compress_type = method
            z.writestr(info, content)
    return data.getvalue()


def extraction(manifest, archive):
    return u16(len(manifest)) + manifest + archive


STORED, DEFLATED, BZIP2, LZMA = 0, 8, 12, 14


def unicode_path(stored, utf8):
    """A Unicode Path extra field (0x7075) naming the stored bytes."""
    import zlib
    return struct.pack('<HHBI', 0x7075, 5 + len(utf8), 1, zlib.crc32(stored)) + utf8


def windows_zip(comment_size):
    """Names as Windows tools store them: cp866 bytes from an NTFS host with a
    Unicode Path field, and a long archive comment."""
    import io
    import zipfile
    data = io.BytesIO()
    with zipfile.ZipFile(data, 'w') as z:
        for text, content in (('Новый документ.txt', b'doc'), ('Sounds/Кик.wav', b'kick')):
            stored = text.encode('cp866')
            info = zipfile.ZipInfo(stored.decode('cp437'), date_time=(2020, 5, 17, 10, 30, 0))
            info.create_system = 10
            info.extra = unicode_path(stored, text.encode('utf-8'))
            z.writestr(info, content)
        z.comment = b'#' * comment_size
    return data.getvalue()


def seven_zip(method, files):
    """An archive that 7-Zip writes with one of the methods Python does not."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        for name, content in files:
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(content)
            os.utime(os.path.join(folder, name), (1589711400, 1589711400))
        # No NTFS times, and a fixed modification time: the same seed every time.
        subprocess.run(['7z', 'a', '-tzip', '-mtc=off', '-mm=' + method, 'out.zip'] + [n for n, _ in files], cwd=folder,
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, 'out.zip'), 'rb') as f:
            return f.read()


def bad_crc(archive):
    # The first entry's CRC in both headers, one off: the data no longer matches.
    out = bytearray(archive)
    for sig, at in ((b'PK\x03\x04', 14), (b'PK\x01\x02', 16)):
        i = out.find(sig)
        out[i + at] ^= 1
    return bytes(out)


EXTRACTION = {
    'replace-old-files': extraction(b'', zip_of([('a.txt', b'new a\n', DEFLATED),
                                                ('dir/b.bin', bytes(range(256)) * 3, DEFLATED),
                                                ('Sounds/kick.wav', b'RIFF new kick', STORED),
                                                ('ro.txt', b'not allowed', STORED)])),
    'folders-and-new-files': extraction(b'', zip_of([('new/', b'', STORED), ('new/deep/file.txt', b'x' * 1000, DEFLATED),
                                                    ('Sounds\\snare.wav', b'snare', STORED)])),
    'escapes': extraction(b'', zip_of([('../Outside/keep.txt', b'escaped', STORED), ('/tmp/velmoor-escape', b'abs', STORED),
                                      ('dir/../../top.txt', b'up', STORED), ('..\\Outside\\keep.txt', b'bs', STORED),
                                      ('a.txt', b'fine', STORED)])),
    'bad-crc': extraction(b'', bad_crc(zip_of([('a.txt', b'corrupt replacement', STORED),
                                               ('dir/b.bin', b'good', STORED)]))),
    'zip64-and-names': extraction(b'', zip_of([('\u00e9t\u00e9.txt', b'utf8 name', DEFLATED),
                                              (b'\x82t\x82.txt', b'cp437 name', STORED),
                                              ('a.txt', b'', STORED)], allowZip64=True)),
    'manifest-lines': extraction(b'missing.zip\r\n..\\Outside\\keep.txt\n\xef\xbb\xbfa.zip\n/etc/passwd\n',
                                 zip_of([('a.txt', b'twice', STORED)])),
    'duplicates': extraction(b'a.zip\n', zip_of([('a.txt', b'first', STORED), ('a.txt', b'second', DEFLATED),
                                                 ('a.txt/', b'', STORED)])),
    'not-a-zip': extraction(b'', b'PK\x05\x06' + bytes(18)),
    'bzip2-and-lzma': extraction(b'', zip_of([('a.txt', b'bzip2 ' * 200, BZIP2), ('dir/b.bin', bytes(range(256)) * 4, LZMA)])),
    'deflate64': extraction(b'', seven_zip('Deflate64', [('a.txt', b'deflate64 ' * 300), ('c.txt', bytes(range(256)) * 2)])),
    'ppmd': extraction(b'', seven_zip('PPMd', [('a.txt', b'ppmd ' * 300)])),
    'windows-names-and-comment': extraction(b'', windows_zip(300)),
}

TARGETS = {'pipe_open': PIPE_OPEN, 'control_code': CONTROL_CODE, 'transfer': TRANSFER,
           'sequence': SEQUENCE, 'instrument': INSTRUMENT, 'extraction': EXTRACTION}


def main():
    for target, seeds in TARGETS.items():
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        for name, data in seeds.items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
