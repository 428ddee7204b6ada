#!/usr/bin/env python3
"""Benchmarks of the driver on the simulated instrument, through corvane-ctl --sim.

    sim.py streaming --ctl PATH [--runs N] [--scale S]   simulated time over wall time, capacity, memory
    sim.py cost --ctl PATH                                instructions per isochronous packet and bulk stage
    sim.py bulk --ctl PATH                                loopback bytes per second of simulated bus time
    sim.py capture --ctl PATH [--runs N] [--scale S]      a 100,000-frame stream with --capture and --trace

See bench/README.md. The report is printed and, with --output, written to a file.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

# High-speed bulk: at most 13 packets of 512 bytes in a 125-us microframe.
HS_BULK_LIMIT = 13 * 512 * 8000


def run_measured(command):
    """Runs a command; returns (stdout, wall seconds, peak resident kilobytes of that command).

    The peak comes from GNU time: a child of this Python process would carry the parent's
    resident set over exec in its own maximum.
    """
    with tempfile.TemporaryDirectory() as work:
        memory_file = os.path.join(work, "maxrss")
        start = time.monotonic()
        process = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memory_file] + command,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wall = time.monotonic() - start
        if process.returncode != 0:
            sys.exit(f"sim.py: {' '.join(command)} failed ({process.returncode}):\n{process.stdout}")
        with open(memory_file) as f:
            peak = int(f.read().split()[-1])
    return process.stdout, wall, peak


SUMMARY = re.compile(
    r"(\d+) requests \((\d+) failed\), (\d+) packets, (\d+) bytes, (\d+) late packets, (\d+) frame gaps"
    r"(?: \((\d+) frames missed\))?, (\d+) restarts?")
BUS = re.compile(
    r"simulated bus time: ([0-9.]+) ms in ([0-9.]+) s of wall clock \(([0-9.]+)x real time\); "
    r"(\d+) of the (\d+) bytes the pipe carries in that time \(([0-9.]+)%\)")


def parse_stream(out):
    summary = SUMMARY.search(out)
    bus = BUS.search(out)
    if not summary or not bus:
        sys.exit("sim.py: the stream's summary is missing:\n" + out[-2000:])
    return {
        "requests": int(summary[1]), "failed": int(summary[2]), "packets": int(summary[3]),
        "bytes": int(summary[4]), "late": int(summary[5]), "gaps": int(summary[6]),
        "restarts": int(summary[8]), "bus_ms": float(bus[1]), "stream_wall": float(bus[2]),
        "capacity": int(bus[5]), "share": float(bus[6]),
    }


def command_list(args, commands):
    """The report's closing lines: the commands it ran."""
    return ["", "Commands (corvane-ctl " + args.ctl + "):", ""] + [f"    corvane-ctl {c}" for c in commands]


def mib(kilobytes):
    return f"{kilobytes / 1024:.1f} MiB"


def streaming(args):
    # (name, device, records, requests for the full length): 64 packets a read at high speed, a
    # million microframes; 8 packets a read at full speed, 100,000 frames.
    cases = [
        ("high speed", "default", False, 15625, "microframes"),
        ("high speed, records", "default", True, 15625, "microframes"),
        ("full speed", "fullspeed", False, 12500, "frames"),
        ("full speed, records", "fullspeed", True, 12500, "frames"),
    ]
    rows = []
    for name, device, records, full, unit in cases:
        requests = max(10, round(full * args.scale))
        command = [args.ctl, "--sim", device, "stream", "--requests", str(requests), "--pending", str(args.pending)]
        if records:
            command.append("--records")
        walls, memory = [], []
        for _ in range(args.runs):
            out, wall, peak = run_measured(command)
            walls.append(wall)
            memory.append(peak)
        stats = parse_stream(out)
        tenth_requests = max(1, round(requests / 10))
        tenth_command = command[:]
        tenth_command[tenth_command.index("--requests") + 1] = str(tenth_requests)
        _, _, tenth_peak = run_measured(tenth_command)
        wall = statistics.median(walls)
        rows.append((name, stats, wall, max(memory), tenth_peak, unit, " ".join(command[1:])))
        print(f"  {name}: {stats['packets']} {unit}, {wall:.2f} s", file=sys.stderr)

    lines = [
        f"Streaming: {args.pending} reads pending, median wall time of {args.runs} runs of the whole command "
        "(start-up, plug and unplug included); simulated time from the first read issued to the last collected.",
        "",
        "| stream | packets | simulated time | wall time | simulated / wall | in-stream simulated / wall "
        "| bytes / pipe capacity | late | frame gaps | restarts | peak memory | at a tenth of the length |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, s, wall, peak, tenth, unit, _ in rows:
        lines.append(
            f"| {name} | {s['packets']:,} {unit} | {s['bus_ms'] / 1000:.1f} s | {wall:.2f} s "
            f"| {s['bus_ms'] / 1000 / wall:.0f}x | {s['bus_ms'] / 1000 / s['stream_wall']:.0f}x "
            f"| {s['bytes']:,} / {s['capacity']:,} ({s['share']:.3f}%) | {s['late']} | {s['gaps']} | {s['restarts']} "
            f"| {mib(peak)} | {mib(tenth)} |")
    return lines + command_list(args, [row[6] for row in rows])


def parse_callgrind(path, top):
    """Ir of one callgrind run: the total, the driver's own code, and the tool's own code.

    A function belongs to the driver, the substitute or the tool by the file it is in; code inlined
    into it (headers) is its own. A library call (libc, libstdc++) counts for the caller's side.
    Everything that is neither the driver's nor the tool's is the substitute's.
    """
    def side(file):
        if file.startswith(os.path.join(top, "driver") + os.sep):
            return "driver"
        if file.startswith(os.path.join(top, "tools") + os.sep):
            return "tool"
        if file.startswith(os.path.join(top, "platform") + os.sep):
            return "substitute"
        return "library"

    own = {"driver": 0, "tool": 0, "substitute": 0, "library": 0}
    total = 0
    fn_side = "library"
    callee_file = None
    in_call = False
    current_file = ""
    with open(path) as f:
        for line in f:
            if line.startswith("fl="):
                current_file = line[3:].strip()
            elif line.startswith("fn="):
                fn_side = side(current_file)
                callee_file = None
            elif line.startswith(("cfl=", "cfi=")):
                callee_file = line[4:].strip()
            elif line.startswith("calls="):
                in_call = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
            elif line[:1].isdigit() or line[:1] in "+-*":
                fields = line.split()
                if len(fields) < 2:
                    continue
                cost = int(fields[1])
                if in_call:
                    # The inclusive cost of a call: library work done for a driver or tool function.
                    if fn_side in ("driver", "tool") and side(callee_file or current_file) == "library":
                        own[fn_side] += cost
                    in_call = False
                    callee_file = None
                else:
                    own[fn_side] += cost
    return total, own["driver"], own["tool"]


def callgrind(ctl, arguments, work, top):
    out_file = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                    f"--callgrind-out-file={out_file}", ctl] + arguments,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = parse_callgrind(out_file, top)
    os.remove(out_file)
    return result


def cost(args):
    top = os.path.abspath(args.source)
    # Each figure is the difference of two runs of different lengths over the difference of the
    # packets or stages they moved, so that start-up, plug and unplug drop out.
    cases = [
        ("isochronous packet, high speed", "default", ["stream", "--pending", "4"], "--requests", 100, 300, 64),
        ("isochronous packet, high speed, records", "default", ["stream", "--pending", "4", "--records"],
         "--requests", 100, 300, 64),
        ("isochronous packet, full speed", "fullspeed", ["stream", "--pending", "4"], "--requests", 400, 1200, 8),
        ("isochronous packet, full speed, records", "fullspeed", ["stream", "--pending", "4", "--records"],
         "--requests", 400, 1200, 8),
        # A loopback of N bytes is N / 256 stages out and as many back.
        ("bulk stage (256 bytes), high speed", "default", ["loopback", "--chunk", "65536"], None, 65536, 262144,
         2 / 256),
    ]
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for name, device, base, count_option, short, long, per in cases:
            measured = []
            for n in (short, long):
                arguments = ["--sim", device] + base
                arguments += [count_option, str(n)] if count_option else [str(n)]
                measured.append(callgrind(args.ctl, arguments, work, top))
            units = (long - short) * per
            total = (measured[1][0] - measured[0][0]) / units
            driver = (measured[1][1] - measured[0][1]) / units
            tool = (measured[1][2] - measured[0][2]) / units
            substitute = total - driver - tool
            rows.append((name, total, driver, substitute, tool))
            print(f"  {name}: {total:.0f} instructions", file=sys.stderr)
    lines = [
        "Cost: instructions (callgrind's Ir) per unit, the difference of two runs of different lengths over the "
        "difference of the units they moved; a function counts for the driver, the substitute or corvane-ctl by "
        "the file it is in, and library calls (libc, libstdc++) for the side that made them.",
        "",
        "| per | instructions | driver's own code | substitute | corvane-ctl |",
        "|---|---|---|---|---|",
    ]
    for name, total, driver, substitute, tool in rows:
        lines.append(f"| {name} | {total:,.0f} | {driver:,.0f} ({100 * driver / total:.1f}%) "
                     f"| {substitute:,.0f} ({100 * substitute / total:.1f}%) | {tool:,.0f} ({100 * tool / total:.1f}%) |")
    return lines


def bulk(args):
    lines = [
        "Bulk: `corvane-ctl --sim default loopback TOTAL --chunk SIZE` writes SIZE bytes to 0x01 and reads them "
        "back from 0x81, TOTAL / SIZE times; bytes per second of simulated bus time as the tool reports it. "
        f"The high-speed bus carries at most 13 bulk packets of 512 bytes a microframe ({HS_BULK_LIMIT:,} bytes "
        "per second one way); a loopback moves every byte twice, one way after the other, so its ceiling is "
        f"half that ({HS_BULK_LIMIT // 2:,}).",
        "",
        "| transfer size | bytes per second (simulated) | of the bus's limit one way | of the loopback's ceiling |",
        "|---|---|---|---|",
    ]
    size = 256
    while size <= 65536:
        total = max(65536, size * 16)
        out, _, _ = run_measured([args.ctl, "--sim", "default", "loopback", str(total), "--chunk", str(size)])
        rate = re.search(r"(\d+) bytes per second \(simulated bus time\)", out)
        if not rate:
            sys.exit("sim.py: loopback printed no simulated rate:\n" + out)
        value = int(rate[1])
        lines.append(f"| {size:,} | {value:,} | {100 * value / HS_BULK_LIMIT:.2f}% "
                     f"| {100 * value / (HS_BULK_LIMIT / 2):.2f}% |")
        print(f"  {size}: {value} bytes per second", file=sys.stderr)
        size *= 2
    return lines


def traced(command):
    """The command with its standard error (the trace) thrown away."""
    return ["sh", "-c", 'exec "$@" 2>/dev/null', "sh"] + command


def capture(args):
    # 100,000 high-speed frames (800,000 microframes): reads of eight frames, one URB a frame.
    requests = max(10, round(12500 * args.scale))
    work = os.path.dirname(os.path.abspath(args.output)) if args.output else tempfile.gettempdir()
    file = os.path.join(work, "capture.pcap")
    stream = ["--sim", "default", "stream", "--requests", str(requests), "--pending", str(args.pending)]
    cases = [
        ("no capture", []),
        ("--capture", ["--capture", file]),
        ("--capture --capture-bytes 64", ["--capture", file, "--capture-bytes", "64"]),
        ("--trace (to /dev/null)", ["--trace"]),
    ]
    rows = []
    for name, options in cases:
        command = [args.ctl] + options + stream
        tracing = "--trace" in options
        walls, memory = [], []
        for _ in range(args.runs):
            if os.path.exists(file):
                os.remove(file)  # each run writes a new file, not over the last one's
            os.sync()  # what the last run left to be written out goes before this one starts
            out, wall, peak = run_measured(traced(command) if tracing else command)
            walls.append(wall)
            memory.append(peak)
        stats = parse_stream(out)
        size = os.path.getsize(file) if "--capture" in options else 0
        tenth = command[:]
        tenth[tenth.index("--requests") + 1] = str(max(1, requests // 10))
        _, _, tenth_peak = run_measured(traced(tenth) if tracing else tenth)
        rows.append((name, stats, statistics.median(walls), max(memory), tenth_peak, size, " ".join(command[1:])))
        print(f"  {name}: {statistics.median(walls):.2f} s", file=sys.stderr)
    if os.path.exists(file):
        os.remove(file)
    base = rows[0][2]
    lines = [
        f"Capture: a stream of {rows[0][1]['packets'] // 8:,} high-speed frames ({rows[0][1]['packets']:,} packets, "
        f"{args.pending} reads pending), median wall time of {args.runs} runs of the whole command; the capture "
        "file on the disk this benchmark writes to, new for each run, with what the run before left to be written "
        "out synced before it starts (outside the time).",
        "",
        "| run | wall time | over no capture | peak memory | at a tenth of the length | file |",
        "|---|---|---|---|---|---|",
    ]
    for name, s, wall, peak, tenth, size, _ in rows:
        shown = f"{size / 1048576:.1f} MiB" if size else "-"
        lines.append(f"| {name} | {wall:.2f} s | {wall / base:.2f}x | {mib(peak)} | {mib(tenth)} | {shown} |")
    return lines + command_list(args, [row[6] for row in rows])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("benchmark", choices=["streaming", "cost", "bulk", "capture"])
    parser.add_argument("--ctl", required=True, help="the corvane-ctl to run")
    parser.add_argument("--runs", type=int, default=3, help="streaming: runs of each case (median)")
    parser.add_argument("--pending", type=int, default=4, help="streaming: reads pending at a time")
    parser.add_argument("--scale", type=float, default=1.0, help="streaming: share of the full lengths")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="cost: the source tree the tool was built from (default: this one)")
    parser.add_argument("--output", help="also write the report here")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    header = [f"{cores} cores, {time.strftime('%Y-%m-%d', time.gmtime())}", ""]
    body = {"streaming": streaming, "cost": cost, "bulk": bulk, "capture": capture}[args.benchmark](args)
    report = "\n".join(header + body) + "\n"
    print(report)
    if args.output:
        with open(args.output, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
