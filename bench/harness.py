"""What every benchmark here shares: how a command is run and measured,
how a pair of sides is reported, and the scratch files' helpers."""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

PASSWORD = "benchmark password"
# The rest before each run of the cases measured after a pause: longer than
# the 2 s after which this kind of guest hands freed memory back to its host.
IDLE = 3.5


class Run:
    def __init__(self, wall, peak_kib, cpu=None):
        # cpu: user and system seconds, which leave out waits for a shared disk
        self.wall, self.peak_kib, self.cpu = wall, peak_kib, cpu


def measure(argv, cwd, env, stdin=None):
    """Runs argv (a list: no shell; a string: through sh -c) and returns its
    wall time and peak memory. The peak is the kernel's account of the
    measured processes alone: GNU time, a small program, forks them and
    reads the largest resident set from wait4, so nothing of this Python
    process is counted (a child forked from it directly would start out
    with all of Python's pages)."""
    if isinstance(argv, str):
        argv = ["sh", "-c", argv]
    with tempfile.NamedTemporaryFile(prefix="kuvo-peak-") as peak:
        os.sync()  # no writeback left over from the last run
        stdin_file = open(stdin, "rb") if stdin else subprocess.DEVNULL
        start = time.perf_counter()
        process = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", peak.name] + argv,
                                 cwd=cwd, env=env, stdin=stdin_file,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if stdin:
            stdin_file.close()
        if process.returncode != 0:
            raise RuntimeError(f"{argv} exited with {process.returncode}: "
                               f"{process.stderr.decode(errors='replace')}")
        peak_kib, user, system = open(peak.name).read().split()[-3:]
        return Run(wall, int(peak_kib), float(user) + float(system))


def report(title, ours, theirs, target):
    ratios = [a.wall / b.wall for a, b in zip(ours, theirs)]
    ours_wall = statistics.median(r.wall for r in ours)
    theirs_wall = statistics.median(r.wall for r in theirs)
    ours_peak = statistics.median(r.peak_kib for r in ours)
    theirs_peak = statistics.median(r.peak_kib for r in theirs)
    print(f"\n{title}  ({len(ratios)} pairs)")
    slowest = max(r.wall for r in ours) / ours_wall
    print(f"  ours   {ours_wall:9.3f} s   peak {ours_peak / 1024:9.1f} MiB   "
          f"slowest {slowest:.2f} x its median")
    print(f"  peer   {theirs_wall:9.3f} s   peak {theirs_peak / 1024:9.1f} MiB")
    print(f"  ratio  {statistics.median(ratios):9.3f}     spread {min(ratios):.3f} .. "
          f"{max(ratios):.3f}   target {target}", flush=True)
    return (ours_wall, theirs_wall, ours_peak, statistics.median(ratios), theirs_peak,
            min(ratios), max(ratios), max(r.peak_kib for r in ours))


def make_file(path, size):
    with open("/dev/urandom", "rb") as source, open(path, "wb") as out:
        left = size
        while left:
            chunk = source.read(min(left, 1 << 24))
            out.write(chunk)
            left -= len(chunk)


def remove(*paths):
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
