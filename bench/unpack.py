#!/usr/bin/env python3
"""Times velmoor against unzip, bsdtar and 7zz on generated sound-library archives.

Run through bench/unpack.sh or bench/reinstall.sh, which build velmoor and
bring up a private X display; see bench/README.md for what is measured.
"""
import argparse
import datetime
import filecmp
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

ENTRY_TIME = (2024, 5, 1, 12, 0, 0)
AUDIO_BYTES = 1 << 30     # the whole audio workload
AUDIO_FILES = 200
TEXT_FILES = 20000
TEXT_FILES_PER_FOLDER = 500

WORDS = ("the of and to in is that for on with as by at from this be are or it an was which "
         "sample velocity layer release loop round robin legato mic close room hall stereo mono "
         "patch preset bank key zone group note octave tune gain pan filter cutoff envelope attack "
         "decay sustain curve script engine voice instrument library articulation staccato tremolo "
         "pizzicato marcato harmonic noise sweep").split()


# --- workloads --------------------------------------------------------------

class Family:
    """The files of one kind of library: their names, sizes and contents."""

    def __init__(self, kind, scale):
        self.kind = kind
        if kind == "audio":
            self.count = max(1, round(AUDIO_FILES * scale))
            self.size = AUDIO_BYTES // AUDIO_FILES
        else:
            self.count = max(1, round(TEXT_FILES * scale))

    def name(self, index):
        if self.kind == "audio":
            return "Samples/%s/note-%03d.wav" % ("abcd"[index % 4], index)
        return "Docs/part-%02d/text-%05d.txt" % (index // TEXT_FILES_PER_FOLDER, index)

    def content(self, index, variant):
        """Variant 0 is what the archive holds; 1 is other content (of the same size for audio)."""
        rng = random.Random("%s-%d-%d" % (self.kind, index, variant))
        if self.kind == "audio":
            return audio_like(rng, self.size)
        return text_like(rng, rng.randint(1024, 8192))


def audio_like(rng, size):
    # 16-bit samples: a random low byte over a slow wave in the high byte,
    # which deflate shrinks by a few percent, as it does recorded sound.
    half = size // 2 + 1
    period = rng.randint(80, 400)
    amplitude = rng.randint(20, 110)
    wave = bytes((128 + int(amplitude * math.sin(2 * math.pi * i / period))) & 255 for i in range(period))
    samples = bytearray(2 * half)
    samples[0::2] = rng.randbytes(half)
    samples[1::2] = (wave * (half // period + 1))[:half]
    return bytes(samples[:size])


def text_like(rng, size):
    words = []
    length = 0
    while length < size:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    text = " ".join(words)
    lines = [text[i:i + 72] for i in range(0, len(text), 72)]
    return "\n".join(lines).encode()[:size]


WORKLOADS = {
    "audio-deflated": ("audio", zipfile.ZIP_DEFLATED),
    "audio-stored": ("audio", zipfile.ZIP_STORED),
    "text-deflated": ("text", zipfile.ZIP_DEFLATED),
}


def scale_tag(scale):
    return ("%g" % scale).replace(".", "_")


def write_archive(path, family, method):
    if os.path.exists(path):
        return
    print("  writing %s (%d files)" % (path, family.count), flush=True)
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w", method, allowZip64=True) as archive:
        for index in range(family.count):
            info = zipfile.ZipInfo(family.name(index), ENTRY_TIME)
            info.compress_type = method
            archive.writestr(info, family.content(index, 0))
    os.replace(partial, path)


def write_tree(path, family, variant_of):
    """A destination tree; variant_of(index) says which content each file gets."""
    if os.path.exists(path):
        return
    print("  writing %s" % path, flush=True)
    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    for index in range(family.count):
        file = os.path.join(partial, family.name(index))
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "wb") as out:
            out.write(variant_of(index))
    os.replace(partial, path)


def with_one_byte_changed(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


def prepare_workload(work, name, scale):
    """The call folder velmoor is started with, holding the archive; returns its paths."""
    kind, method = WORKLOADS[name]
    family = Family(kind, scale)
    tag = scale_tag(scale)
    call = os.path.join(work, "%s-%s" % (name, tag), "Call")
    resources = os.path.join(call, "Resources")
    os.makedirs(resources, exist_ok=True)
    archive = os.path.join(resources, "Library.zip")
    write_archive(archive, family, method)
    with open(os.path.join(resources, "windows.manifest"), "w") as manifest:
        manifest.write("Library.zip\r\n")
    return family, call, archive


def prepare_trees(work, family, scale, modes):
    """What each mode finds in the destination before a run."""
    tag = scale_tag(scale)
    trees = {}
    wanted = {
        "replace": ("other", lambda i: family.content(i, 1)),
        "identical": ("same", lambda i: family.content(i, 0)),
        "tenth": ("tenth", lambda i: with_one_byte_changed(family.content(i, 0)) if i % 10 == 0
                  else family.content(i, 0)),
    }
    # Content checks compare with the identical tree, so it is always made.
    for mode in set(modes) | {"identical"}:
        if mode in wanted:
            label, variant_of = wanted[mode]
            trees[mode] = os.path.join(work, "trees", "%s-%s-%s" % (family.kind, tag, label))
            write_tree(trees[mode], family, variant_of)
    return trees


# --- running ----------------------------------------------------------------

class Run:
    def __init__(self, seconds, peak_kib, io):
        self.seconds = seconds
        self.peak_kib = peak_kib
        self.io = io


def read_io(pid):
    try:
        with open("/proc/%d/io" % pid) as io:
            return {key: int(value) for key, value in (line.split(": ") for line in io)}
    except OSError:
        return None


def timed(command, environment, work, cpus=None):
    """Runs a command under /usr/bin/time: wall time, peak resident memory, I/O counters.

    The peak is the one /usr/bin/time reports (-f %M, as in -v). The I/O
    counters are read from /proc/PID/io of /usr/bin/time once it has reaped
    the command, which adds the command's counters to its own, and before it
    is reaped itself.
    """
    peak_file = os.path.join(work, "peak.txt")
    errors_file = os.path.join(work, "stderr.txt")
    command = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + command
    if cpus:
        command = [shutil.which("taskset"), "-c", cpus] + command
    null = os.open(os.devnull, os.O_RDWR)
    errors = os.open(errors_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(command[0], command, environment,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, errors, 2)])
    finally:
        os.close(null)
        os.close(errors)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    seconds = time.perf_counter() - start
    io = read_io(pid)
    _, status, _ = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        with open(errors_file) as text:
            raise RuntimeError("%s ended with %d:\n%s" % (" ".join(command), code, text.read()))
    with open(peak_file) as peak:
        return Run(seconds, int(peak.read().split()[-1]), io)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.dest = os.path.join(self.work, "run", "Base")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.environment = dict(os.environ, HOME=self.home)

    def command(self, tool, archive, call, total_bytes):
        if tool == "velmoor":
            return [os.path.join(self.dest, "Suite", "bin", "velmoor"), call]
        if tool == "unzip":
            return ["unzip", "-o", "-q", archive, "-d", self.dest]
        if tool == "bsdtar":
            return ["bsdtar", "-xf", archive, "-C", self.dest]
        if tool == "7zz":
            return ["7zz", "x", "-y", "-o" + self.dest, archive]
        if tool == "dd":
            return ["dd", "if=/dev/zero", "of=" + os.path.join(self.dest, "dd.bin"), "bs=1M",
                    "count=%d" % total_bytes, "iflag=count_bytes", "conv=fdatasync"]
        raise ValueError(tool)

    def prepare_destination(self, tree, tool):
        subprocess.run(["rm", "-rf", self.dest], check=True)
        if tree is None:
            os.makedirs(self.dest)
        else:
            os.makedirs(os.path.dirname(self.dest), exist_ok=True)
            subprocess.run(["cp", "-a", tree, self.dest], check=True)
        if tool == "velmoor":
            # Laid out as an installation: the program unpacks two levels up.
            os.makedirs(os.path.join(self.dest, "Suite", "bin"))
            shutil.copy2(self.args.velmoor, os.path.join(self.dest, "Suite", "bin", "velmoor"))
        os.sync()

    def check_destination(self, family, tool, identical_tree):
        if tool == "dd":
            return
        for index in range(family.count):
            file = os.path.join(self.dest, family.name(index))
            expected = family.size if family.kind == "audio" else None
            if not os.path.isfile(file) or (expected is not None and os.path.getsize(file) != expected):
                raise RuntimeError("%s left %s missing or short" % (tool, file))
            if identical_tree is not None and not filecmp.cmp(file, os.path.join(identical_tree, family.name(index)),
                                                              shallow=False):
                raise RuntimeError("%s wrote %s with other content" % (tool, file))

    def cpus(self, cores):
        """The first `cores` of the cores the runs are pinned to, as taskset takes them."""
        return ",".join(str(c) for c in self.args.cpu_list[:cores])

    def measure(self, name, scale, modes):
        """Each mode's runs by (tool, cores): every tool on every core count in
        turn within a round, the order rotating from round to round; dd, which
        writes on one core, once a round."""
        family, call, archive = prepare_workload(self.work, name, scale)
        trees = prepare_trees(self.work, family, scale, modes)
        total_bytes = sum(info.file_size for info in zipfile.ZipFile(archive).infolist())
        subprocess.run(["cat", archive], stdout=subprocess.DEVNULL, check=True)   # warm the page cache
        results = {}
        for mode in modes:
            cases = [(tool, cores) for cores in self.args.cores for tool in self.args.tools]
            if mode in ("first", "replace"):
                cases.append(("dd", 1))
            runs = {case: [] for case in cases}
            for round_number in range(self.args.runs):
                shift = round_number % len(cases)
                for tool, cores in cases[shift:] + cases[:shift]:
                    run = self.checked_run(tool, family, trees, mode, archive, call, total_bytes, self.cpus(cores),
                                           check_content=tool == "velmoor" and round_number == 0)
                    runs[(tool, cores)].append(run)
                    print("    %-14s %-9s %-7s %d core%s %7.3f s" % (name, mode, tool, cores, "" if cores == 1 else "s",
                                                                    run.seconds), flush=True)
            results[mode] = runs
        subprocess.run(["rm", "-rf", self.dest], check=True)
        return family, total_bytes, results

    def checked_run(self, tool, family, trees, mode, archive, call, total_bytes, cpus, check_content):
        """One timed run, checked for completeness (and content, if asked).

        Only one velmoor runs at a time on a machine: one started while
        another runs ends at once, having done nothing. That run is repeated.
        """
        for attempt in range(3):
            self.prepare_destination(trees.get(mode), tool)
            run = timed(self.command(tool, archive, call, total_bytes), self.environment, self.work, cpus)
            try:
                self.check_destination(family, tool, trees["identical"] if check_content else None)
                return run
            except RuntimeError as problem:
                if tool != "velmoor" or attempt == 2:
                    raise
                print("    (%s; another velmoor running on this machine? once more)" % problem, flush=True)

    def velmoor_peak(self, name, scale):
        """velmoor's peak with its largest number of threads, on all the cores given."""
        family, call, archive = prepare_workload(self.work, name, scale)
        saved = self.environment
        self.environment = dict(saved, VELMOOR_DECODER_THREADS="8")
        try:
            run = self.checked_run("velmoor", family, {}, "first", archive, call, 0, self.cpus(max(self.args.cores)),
                                   check_content=False)
        finally:
            self.environment = saved
        subprocess.run(["rm", "-rf", self.dest], check=True)
        return run.peak_kib


# --- report -----------------------------------------------------------------

MODE_TITLES = {
    "first": "first install (empty destination)",
    "replace": "replacement (every file present with other content)",
    "identical": "reinstall over an identical tree",
    "tenth": "reinstall over a tree where a tenth of the files differ (one byte in the middle)",
}


def mib(value):
    return value / (1 << 20)


# velmoor's time over bsdtar's that each workload and mode aims at, by core count.
GOALS = {
    ("audio-deflated", "first"): {1: 0.85, 2: 0.50, 4: 0.30},
    ("audio-deflated", "identical"): {1: 0.75, 2: 0.40, 4: 0.25},
    ("text-deflated", "first"): {1: 1.00, 2: 0.70, 4: 0.50},
    ("text-deflated", "replace"): {1: 1.00, 2: 0.80, 4: 0.60},
}

# velmoor's time over unzip's before it decoded on several threads (bench/RESULTS.md,
# two cores, one thread): no figure may be worse now.
UNZIP_BEFORE = {
    ("audio-deflated", "first"): 0.56, ("audio-deflated", "replace"): 0.62,
    ("audio-stored", "first"): 0.20, ("audio-stored", "replace"): 0.20,
    ("text-deflated", "first"): 0.86, ("text-deflated", "replace"): 1.16,
    ("audio-deflated", "identical"): 0.51, ("audio-stored", "identical"): 0.13, ("text-deflated", "identical"): 0.18,
    ("audio-deflated", "tenth"): 0.55, ("audio-stored", "tenth"): 0.14, ("text-deflated", "tenth"): 0.29,
}


def median_of(runs):
    return statistics.median(run.seconds for run in runs)


def report_mode(lines, name, mode, runs, cores):
    median = {case: median_of(case_runs) for case, case_runs in runs.items()}
    tools = [tool for tool in dict.fromkeys(tool for tool, _ in runs) if tool != "dd"]
    lines.append("%s:" % MODE_TITLES[mode])
    lines.append("")
    lines.append("| tool | " + " | ".join("%d core%s: median s, velmoor / tool" % (c, "" if c == 1 else "s") for c in cores)
                 + " | peak RSS MiB | written MiB (write_bytes) |")
    lines.append("|---|" + "---:|" * len(cores) + "---:|---:|")
    for tool in tools:
        cells = []
        for c in cores:
            ratio = median[("velmoor", c)] / median[(tool, c)]
            cells.append("%.3f%s" % (median[(tool, c)], "" if tool == "velmoor" else " (%.2f)" % ratio))
        tool_runs = [run for c in cores for run in runs[(tool, c)]]
        written = [run.io["write_bytes"] for run in tool_runs if run.io is not None]
        lines.append("| %s | %s | %.1f | %s |" % (
            tool, " | ".join(cells), max(run.peak_kib for run in tool_runs) / 1024,
            "%.1f" % mib(statistics.median(written)) if written else "-"))
    if ("dd", 1) in runs:
        dd_runs = runs[("dd", 1)]
        written = [run.io["write_bytes"] for run in dd_runs if run.io is not None]
        lines.append("| dd conv=fdatasync, the same bytes | %.3f | %s | %.1f | %s |" % (
            median[("dd", 1)], " | ".join("-" for _ in cores[1:]) if len(cores) > 1 else "",
            max(run.peak_kib for run in dd_runs) / 1024,
            "%.1f" % mib(statistics.median(written)) if written else "-"))
    lines.append("")
    lines.extend(goal_lines(name, mode, median, cores))
    lines.append("")


def goal_lines(name, mode, median, cores):
    """The goals of this workload and mode, each as velmoor's ratio (met at or below the goal)."""
    goals = []
    dd = median.get(("dd", 1))
    for c in cores:
        velmoor = median[("velmoor", c)]
        goal = GOALS.get((name, mode), {}).get(c)
        if goal is not None and ("bsdtar", c) in median:
            ratio = velmoor / median[("bsdtar", c)]
            near_disk = dd is not None and velmoor <= 1.2 * dd
            verdict = "met" if ratio <= goal else "met: within 1.2x of dd (%.2fx)" % (velmoor / dd) if near_disk else "missed"
            goals.append("goal, %d core%s: velmoor / bsdtar %.2f, at most %.2f wanted (%s)" % (
                c, "" if c == 1 else "s", ratio, goal, verdict))
        before = UNZIP_BEFORE.get((name, mode))
        if before is not None and ("unzip", c) in median:
            ratio = velmoor / median[("unzip", c)]
            goals.append("against unzip, %d core%s: %.2f, %.2f before (%s)" % (
                c, "" if c == 1 else "s", ratio, before, "no worse" if ratio <= before else "worse"))
    return goals


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    cores = len(os.sched_getaffinity(0))
    return "%s UTC, %d cores usable (%s), Linux %s" % (
        datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), cores, model, platform.release())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--velmoor", required=True, help="the built program")
    parser.add_argument("--work", required=True, help="where archives, trees and runs go (same disk as the runs)")
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full workloads (0.1 for a quick run)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool per case; the median is shown")
    parser.add_argument("--workloads", default=",".join(WORKLOADS))
    parser.add_argument("--modes", default="first,replace")
    parser.add_argument("--tools", default="velmoor,unzip,bsdtar,7zz")
    parser.add_argument("--cores", default="1,2,4", help="the core counts each tool runs pinned to")
    parser.add_argument("--cpu-list", help="the cores to pin to, the first N for N cores (default: the first of this "
                        "process's own; pick idle ones)")
    parser.add_argument("--memory", action="store_true", help="also velmoor's peak at this size and a tenth of it")
    parser.add_argument("--output", help="also write the report here")
    args = parser.parse_args()
    args.tools = args.tools.split(",")
    args.cores = [int(c) for c in args.cores.split(",")]
    args.cpu_list = ([int(c) for c in args.cpu_list.split(",")] if args.cpu_list
                     else sorted(os.sched_getaffinity(0)))
    if len(args.cpu_list) < max(args.cores):
        parser.error("--cpu-list names %d cores, fewer than %d" % (len(args.cpu_list), max(args.cores)))
    modes = args.modes.split(",")

    bench = Bench(args)
    started = time.monotonic()
    lines = ["Measured %s; scale %g, median of %d runs per tool and core count, interleaved; pinned to cores %s; "
             "load average %s at the start." % (machine_line(), args.scale, args.runs,
                                                ",".join(str(c) for c in args.cpu_list[:max(args.cores)]),
                                                " ".join("%.1f" % v for v in os.getloadavg())), ""]
    for name in args.workloads.split(","):
        print("== %s" % name, flush=True)
        family, total_bytes, results = bench.measure(name, args.scale, modes)
        lines.append("### %s: %d files, %.1f MiB unpacked, archive %.1f MiB" % (
            name, family.count, mib(total_bytes),
            mib(os.path.getsize(prepare_workload(bench.work, name, args.scale)[2]))))
        lines.append("")
        for mode in modes:
            report_mode(lines, name, mode, results[mode], args.cores)
        if args.memory:
            small = args.scale / 10
            lines.append("velmoor's peak RSS with 8 decoder threads: %.1f MiB at %d files, %.1f MiB at %d files." % (
                bench.velmoor_peak(name, args.scale) / 1024, family.count,
                bench.velmoor_peak(name, small) / 1024, Family(family.kind, small).count))
            lines.append("")
    lines.append("The whole benchmark took %.0f s; load average %s at the end." % (
        time.monotonic() - started, " ".join("%.1f" % v for v in os.getloadavg())))
    text = "\n".join(lines)
    print()
    print(text)
    if args.output:
        with open(args.output, "w") as out:
            out.write(text + "\n")


if __name__ == "__main__":
    sys.exit(main())
