"""Every command on wallets of 4 MiB files at several sizes, against the
targets of a wallet larger than memory: each command's peak memory, a
small --add inside a memory limit, the times of a small --add, a --delete
and a --rename against the cipher's floor for the body and against 7-Zip
doing the same to a store-mode, header-encrypted archive of the same
files (followed by a flush, as ours flushes), and --get-all against 7z x.
Every row states its target and whether it was met; the run ends with one
table of them all, in Markdown (--table FILE keeps it)."""

import datetime
import hashlib
import os
import shlex
import statistics
import subprocess
import tempfile
import time

from harness import IDLE, PASSWORD, Run, measure, remove, report

FILE = 4 << 20
PEAK_TARGET_MIB = 64
TARGETS = {"floor": 1.2, "7z": 1.6, "slowest": 1.3, "get-all": 0.8}
# The commands whose peak memory is measured, in the order they run.
PEAK_ROWS = ("--create --add-all", "--add", "--delete", "--rename", "--replace --add",
             "--add-all", "--stdin --add", "--change-password", "--get-all",
             "--recursive --add-all", "--recursive --get-all")


def parse_sizes(text):
    """"256,1G,4096M" -> [256, 1024, 4096] (MiB; a bare number is MiB)."""
    sizes = []
    for word in text.split(","):
        word = word.strip().upper()
        scale = 1024 if word.endswith("G") else 1
        sizes.append(int(word.rstrip("GM")) * scale)
    return sizes


def size_name(mib):
    return f"{mib >> 10} GiB" if mib >= 1024 and mib % 1024 == 0 else f"{mib} MiB"


def load():
    """The load averages, and the share of the last minute in which every
    task waited for the disk (where the kernel tells it): the disk is
    shared, and a busy one stretches every flush."""
    words = open("/proc/loadavg").read().split()[:3]
    try:
        full = open("/proc/pressure/io").read().split("\n")[1].split()
        words.append(f"(disk {full[2].split('=')[1]}% stalled)")
    except (OSError, IndexError):
        pass
    return words


def random_files(folder, count, size):
    """count files of size random bytes in folder (made), named f00000.bin
    on; returns {name: sha256}. The bytes come from AES-CTR of a fresh key
    (openssl), several times faster than the kernel's generator."""
    os.makedirs(folder, exist_ok=True)
    key, iv = os.urandom(32).hex(), os.urandom(16).hex()
    stream = subprocess.Popen(["openssl", "enc", "-aes-256-ctr", "-K", key, "-iv", iv,
                               "-in", "/dev/zero"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    hashes = {}
    try:
        for i in range(count):
            data = stream.stdout.read(size)
            name = f"f{i:05d}.bin"
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
            hashes[name] = hashlib.sha256(data).hexdigest()
    finally:
        stream.kill()
        stream.wait()
    return hashes


def random_file(path, size):
    data = os.urandom(size)
    with open(path, "wb") as out:
        out.write(data)
    return hashlib.sha256(data).hexdigest()


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()


class MemoryLimit:
    """A memory cgroup of its own below this process's, limited to `limit`
    bytes, for one command at a time: cgroup v2 (memory.max) where the
    memory controller is there, else v1 (memory.limit_in_bytes). Page cache
    counts against the limit in both, as on a machine of that size."""

    def __init__(self, limit):
        self.limit, self.path, self.files = limit, None, None
        for mount, version in self.mounts():
            own = self.own_group(version)
            if own is None:
                continue
            path = os.path.join(mount, own.lstrip("/"), f"kuvo-bench-{os.getpid()}")
            files = (("memory.max", "memory.peak", "memory.events") if version == 2 else
                     ("memory.limit_in_bytes", "memory.max_usage_in_bytes", "memory.oom_control"))
            try:
                os.makedirs(path, exist_ok=True)
                with open(os.path.join(path, files[0]), "w") as f:
                    f.write(str(limit))
            except OSError as error:
                self.why = f"{path}: {error.strerror}"
                self.remove_group(path)
                continue
            self.path, self.files = path, files
            return
        self.why = getattr(self, "why", "no memory cgroup on this machine")

    @staticmethod
    def mounts():
        found = []
        for line in open("/proc/mounts"):
            _, mount, kind, options = line.split()[:4]
            if kind == "cgroup" and "memory" in options.split(","):
                found.append((mount, 1))
            elif kind == "cgroup2":
                controllers = os.path.join(mount, "cgroup.controllers")
                if os.path.exists(controllers) and "memory" in open(controllers).read().split():
                    found.insert(0, (mount, 2))
        return found

    @staticmethod
    def own_group(version):
        for line in open("/proc/self/cgroup"):
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (version == 2 and controllers == "") or (
                    version == 1 and "memory" in controllers.split(",")):
                return path
        return None

    def run(self, argv, cwd, env):
        """Runs argv inside the group: its exit status, wall time, peak RSS
        (GNU time), the group's peak (RSS and page cache) and OOM kills."""
        with tempfile.NamedTemporaryFile("w+", prefix="kuvo-peak-") as peak:
            script = 'echo $$ > "$0/cgroup.procs" && exec "$@"'
            start = time.perf_counter()
            process = subprocess.run(["sh", "-c", script, self.path, "/usr/bin/time", "-f", "%M",
                                      "-o", peak.name] + argv, cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            wall = time.perf_counter() - start
            words = peak.read().split()
        rss = int(words[-1]) if words and words[-1].isdigit() else 0
        group_peak = int(open(os.path.join(self.path, self.files[1])).read())
        kills = 0
        for line in open(os.path.join(self.path, self.files[2])):
            if line.startswith("oom_kill "):
                kills = int(line.split()[1])
        return process.returncode, Run(wall, rss), group_peak, kills, process.stderr.decode(
            errors="replace").strip()

    def close(self):
        if self.path:
            self.remove_group(self.path)

    @staticmethod
    def remove_group(path):
        for _ in range(50):  # the last process may take a moment to leave
            try:
                os.rmdir(path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)


class Scale:
    def __init__(self, bench):
        self.b, self.args, self.env = bench, bench.args, bench.env
        self.work = os.path.join(bench.work, "scale")
        os.makedirs(self.work)
        self.walletfile = os.path.join(self.work, "scale.kvw")
        self.archive = os.path.join(self.work, "scale.7z")
        self.floor = os.path.join(self.args.build, "bench", "cipher_floor")
        pw = shlex.quote(PASSWORD)
        self.z = f"7z -bd -bso0 -bsp0 -p{pw}"
        self.z_change = f"{self.z} -mx=0 -mhe=on"
        self.peaks = {}   # command -> {mib: Run}
        self.timed = []   # rows of the times table
        self.others = []  # the memory-limit and --get-all rows
        self.loads = {}   # mib -> the load average when its size began

    def ours(self, *command, create=False):
        argv = [self.b.cli, "--wallet-file", self.walletfile, "--password-file", self.b.pw]
        return argv + (["--create"] if create else []) + list(command)

    def ours_line(self, *command):
        return " ".join(map(shlex.quote, self.ours(*command)))

    def run(self):
        started = datetime.datetime.now(datetime.timezone.utc)
        # Taken now: the tree may move on while a long run goes on.
        self.commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                                      "log", "-1", "--format=%h %s"], capture_output=True,
                                     text=True).stdout.strip()
        for mib in self.args.sizes:
            self.at(mib)
        table = self.table(started)
        print("\n" + table, flush=True)
        if self.args.table:
            with open(self.args.table, "w") as f:
                f.write(table)

    def at(self, mib):
        self.loads[mib] = load()
        print(f"\n==== wallets of 4 MiB files: {size_name(mib)} (load {' '.join(load())}) ====",
              flush=True)
        w = self.work
        self.expect = random_files(os.path.join(w, "src"), mib * (1 << 20) // FILE, FILE)
        self.peak(mib, "--create --add-all", measure(self.ours("--add-all", "src", create=True),
                                                     w, self.env))
        measure(f"cd src && {self.z_change} a {shlex.quote(self.archive)} . && sync -f .", w,
                self.env)
        remove(os.path.join(w, "src"))  # kept as hashes: the disk is shared
        self.added, self.serial, self.renames = [], 0, 0
        if mib in self.args.timed_sizes:
            self.times(mib)
        else:
            for name, command in (("--add", self.add), ("--delete", self.delete),
                                  ("--rename", self.rename)):
                self.peak(mib, name, measure(command(), w, self.env))
        self.other_changes(mib)
        if mib in self.args.limit_sizes:
            self.limited_add(mib)
        self.get_all(mib)
        self.trees(mib)
        remove(self.walletfile, self.archive, *(os.path.join(w, n) for n in os.listdir(w)))

    def peak(self, mib, name, run):
        """Keeps the largest peak of the command at that size."""
        print(f"  {name:24s} {run.wall:8.2f} s  peak {run.peak_kib / 1024:7.1f} MiB", flush=True)
        runs = self.peaks.setdefault(name, {})
        if mib not in runs or runs[mib].peak_kib < run.peak_kib:
            runs[mib] = run

    # ---- the changes: each keeps the wallet (and the archive) at its size ----

    def next_tiny(self):
        self.serial += 1
        name = f"t{self.serial}"
        os.makedirs(os.path.join(self.work, "tiny"), exist_ok=True)
        random_file(os.path.join(self.work, "tiny", name), 1024)
        self.added.append(name)
        return name

    def add(self):
        return self.ours("--add", os.path.join("tiny", self.next_tiny()))

    def delete(self):
        return self.ours("--delete", self.added.pop(0))

    def rename_names(self):
        """f00000.bin and g.bin by turns, the expected files following."""
        self.renames += 1
        old, new = ("f00000.bin", "g.bin") if self.renames % 2 else ("g.bin", "f00000.bin")
        self.expect[new] = self.expect.pop(old)
        return old, new

    def rename(self):
        return self.ours("--rename", *self.rename_names())

    def other_changes(self, mib):
        w = self.work
        os.makedirs(os.path.join(w, "repl"))
        self.expect["f00001.bin"] = random_file(os.path.join(w, "repl", "f00001.bin"), FILE)
        os.makedirs(os.path.join(w, "few"))
        for i in range(4):
            self.expect[f"a{i}.bin"] = random_file(os.path.join(w, "few", f"a{i}.bin"), 64 << 10)
        piped = os.path.join(w, "piped")
        self.expect["piped.bin"] = random_file(piped, 8 << 20)
        new_password = os.path.join(w, "new-password")  # the same password, written anew
        with open(new_password, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(new_password, 0o600)
        for name, command in (
                ("--replace --add", self.ours("--replace", "--add", "repl/f00001.bin")),
                ("--add-all", self.ours("--add-all", "few")),
                ("--stdin --add", f"cat piped | {self.ours_line('--stdin', '--add', 'piped.bin')}"),
                ("--change-password", self.ours("--change-password", "--new-password-file",
                                                new_password))):
            self.peak(mib, name, measure(command, w, self.env))

    # ---- times against the floor and 7-Zip ---------------------------------

    def times(self, mib):
        body = os.path.getsize(self.walletfile)
        floor = [self.floor, str(body)]
        archive = shlex.quote(self.archive)
        # 7z changes the archive in place; the flush after it is of the
        # archive's folder, where ours flushes the new file and its folder.
        z_add = lambda: (f"cd tiny && {self.z_change} u {archive} {self.added[-1]} && "
                         f"sync -f {shlex.quote(self.work)}")
        z_delete = lambda: f"{self.z_change} d {archive} {self.gone} && sync -f ."
        z_rename = lambda: f"{self.z_change} rn {archive} {' '.join(self.names)} && sync -f ."
        for idle in (0, IDLE):
            when = "back to back" if idle == 0 else f"after {IDLE} s idle"
            for name, ours, peer, prepare in (
                    ("--add", lambda: self.ours("--add", f"tiny/{self.added[-1]}"), z_add,
                     self.next_tiny),
                    ("--delete", lambda: self.ours("--delete", self.gone), z_delete,
                     self.next_gone),
                    ("--rename", lambda: self.ours("--rename", *self.names), z_rename,
                     self.next_names)):
                self.rounds(mib, name, when, idle, prepare,
                            {"ours": ours, "floor": lambda: floor, "7z": peer})

    def next_gone(self):
        self.gone = self.added.pop(0)

    def next_names(self):
        self.names = self.rename_names()

    @staticmethod
    def rest(idle):
        if idle:
            os.sync()
            time.sleep(idle)

    def rounds(self, mib, name, when, idle, prepare, commands):
        """Each round runs the three once, in an order that rotates (so each
        holds each place equally often over a multiple of three rounds),
        prepare() first and, after a pause, the rest before each command;
        each ratio is taken within its round."""
        runs = {side: [] for side in commands}
        sides = list(commands)
        count = -(-max(self.args.pairs, 7) // 3) * 3
        for i in range(count):
            prepare()
            order = sides[i % 3:] + sides[:i % 3]
            for side in order:
                self.rest(idle)
                runs[side].append(measure(commands[side](), self.work, self.env))
        ours = runs["ours"]
        median = statistics.median(r.wall for r in ours)
        row = {"command": name, "mib": mib, "when": when, "ours": median,
               "slowest": max(r.wall for r in ours) / median, "load": load()}
        what = "1 KiB --add" if name == "--add" else name
        print(f"\n{what} in {size_name(mib)}, {when} ({count} rounds, load "
              f"{' '.join(row['load'])})")
        print(f"  ours   {median:8.3f} s   slowest {row['slowest']:.2f} x median "
              f"(target <= {TARGETS['slowest']})")
        print("  ours' runs in turn: " + " ".join(f"{r.wall:.2f}" for r in ours))
        row["cpu"] = statistics.median(r.cpu for r in ours)
        print(f"  ours' processor time (user + system) {row['cpu']:.3f} s, median")
        for side in ("floor", "7z"):
            ratios = [a.wall / c.wall for a, c in zip(ours, runs[side])]
            row[side] = (statistics.median(ratios), min(ratios), max(ratios),
                         statistics.median(r.wall for r in runs[side]))
            print(f"  {side:6s} {row[side][3]:8.3f} s   ours/{side} {row[side][0]:.3f} "
                  f"({row[side][1]:.3f} .. {row[side][2]:.3f})   target <= {TARGETS[side]}",
                  flush=True)
        self.timed.append(row)
        self.peak(mib, name, max(ours, key=lambda r: r.peak_kib))

    # ---- a small add inside a memory limit -----------------------------------

    def limited_add(self, mib):
        limit_mib = self.args.memory_limit_mib
        group = MemoryLimit(limit_mib << 20)
        title = f"1 KiB `--add` into {size_name(mib)} inside a {limit_mib} MiB memory cgroup"
        try:
            if not group.path:
                print(f"\n{title}: not measured ({group.why})")
                self.others.append((title, "not measured: " + group.why, "exit 0", None))
                return
            before = sorted(os.listdir(self.work))
            name = self.next_tiny()
            status, run, group_peak, kills, err = group.run(
                self.ours("--add", f"tiny/{name}"), self.work, self.env)
        finally:
            group.close()
        listing = subprocess.run(self.ours("--list"), env=self.env, capture_output=True,
                                 text=True).stdout.split("\n")
        if name not in listing:
            self.added.remove(name)
        intact = subprocess.run(self.ours("--check"), env=self.env,
                                capture_output=True).returncode == 0
        left = sorted(set(os.listdir(self.work)) - set(before) - {"tiny"})
        figure = (f"exit {status}, {run.wall:.2f} s, peak RSS {run.peak_kib / 1024:.1f} MiB, "
                  f"cgroup peak (with page cache) {group_peak / (1 << 20):.0f} MiB, "
                  f"OOM kills {kills}, entry {'stored' if name in listing else 'absent'}, "
                  f"wallet {'checks' if intact else 'fails its check'}"
                  + (f", left behind: {' '.join(left)}" if left else ""))
        print(f"\n{title}\n  {figure}" + (f"\n  {err}" if err else ""), flush=True)
        self.others.append((title, figure, "exit 0", status == 0 and name in listing and intact))

    # ---- retrieval -------------------------------------------------------------

    def get_all(self, mib):
        out = os.path.join(self.work, "OUT")

        def fresh_out(side=None):
            remove(out)
            os.makedirs(out)

        ours = lambda: f"cd OUT && {self.ours_line('--get-all')}"
        if mib not in self.args.timed_sizes:
            fresh_out()
            self.peak(mib, "--get-all", measure(ours(), self.work, self.env))
            remove(out)
            return
        result = self.b.pairs(f"--get-all of {size_name(mib)} vs 7z x, then sync -f .", ours,
                              f"cd OUT && {self.z} x {shlex.quote(self.archive)} && sync -f .",
                              f"<= {TARGETS['get-all']}", prepare=fresh_out, cwd=self.work)
        remove(out)
        self.peak(mib, "--get-all", Run(result[0], result[7]))
        self.others.append((f"`--get-all` of {size_name(mib)} / (`7z x`, then `sync -f .`), "
                            f"{self.args.pairs} alternated pairs",
                            f"{result[3]:.3f} ({result[5]:.2f}..{result[6]:.2f}); ours "
                            f"{result[0]:.2f} s, 7z {result[1]:.2f} s",
                            f"<= {TARGETS['get-all']}", result[3] <= TARGETS["get-all"]))

    def trees(self, mib):
        """--recursive --add-all of a small tree, then --recursive --get-all
        of everything, whose files are checked against what went in."""
        w = self.work
        for folder, name in (("", "r0.bin"), ("d1", "r1.bin"), ("d1/d2", "r2.bin"),
                             ("d3", "r3.bin")):
            os.makedirs(os.path.join(w, "tree", folder), exist_ok=True)
            self.expect[os.path.join(folder, name)] = random_file(
                os.path.join(w, "tree", folder, name), 64 << 10)
        self.peak(mib, "--recursive --add-all",
                  measure(self.ours("--recursive", "--add-all", "tree"), w, self.env))
        os.makedirs(os.path.join(w, "TREE"))
        self.peak(mib, "--recursive --get-all",
                  measure(f"cd TREE && {self.ours_line('--recursive', '--get-all')}", w,
                          self.env))
        wrong = [n for n, h in self.expect.items()
                 if not os.path.exists(os.path.join(w, "TREE", n))
                 or file_hash(os.path.join(w, "TREE", n)) != h]
        if wrong:
            raise RuntimeError(f"--recursive --get-all gave wrong or no files: {wrong[:5]}")
        remove(os.path.join(w, "TREE"))

    # ---- the table ----------------------------------------------------------------

    def table(self, started):
        sizes = self.args.sizes
        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                    if l.startswith("model name")), "?")
        memory = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
        seven = subprocess.run(["7z"], capture_output=True, text=True).stdout.strip().split("\n")[0]
        lines = [f"Run of {started:%Y-%m-%d %H:%M} UTC on {os.cpu_count()} processors ({cpu}), "
                 f"{memory >> 20} GiB of memory; tree at {self.commit}; {seven}.", "",
                 "Load average (1, 5, 15 min; with the share of the last minute in which "
                 "every task waited for the disk) when each size began: "
                 + "; ".join(f"{size_name(m)} {' '.join(l)}" for m, l in self.loads.items())
                 + ".", "",
                 f"Peak memory (RSS, MiB) of each command; target <= {PEAK_TARGET_MIB} MiB each:",
                 "", "| command | " + " | ".join(size_name(m) for m in sizes) + " | target met |",
                 "|---|" + "---:|" * len(sizes) + "---|"]
        for name in PEAK_ROWS:
            runs = self.peaks.get(name, {})
            cells = [f"{runs[m].peak_kib / 1024:.1f}" if m in runs else "-" for m in sizes]
            met = all(r.peak_kib <= PEAK_TARGET_MIB * 1024 for r in runs.values()) if runs else None
            lines.append(f"| `{name}` | " + " | ".join(cells) + f" | {yes(met)} |")
        lines += ["", "Times of a 1 KiB `--add`, a `--delete` and a `--rename`: ours' median, "
                  "then the median of the per-round ratios ours / peer and their spread "
                  "(min..max), and ours' median user + system time (what waits for the shared "
                  "disk leave out); the cipher floor is libgcrypt's AES-256-CBC of the wallet's "
                  "bytes in memory on one core, 7z is `7z u` / `d` / `rn` `-mx=0 -mhe=on` of "
                  "the same files, then `sync -f` of the archive's folder:", "",
                  f"| command | wallet | condition | ours (s) | / cipher floor "
                  f"(<= {TARGETS['floor']}) | / 7z (<= {TARGETS['7z']}) | slowest / median "
                  f"(<= {TARGETS['slowest']}) | ours' CPU (s) | load |",
                  "|---|---|---|---:|---|---|---|---:|---|"]
        for row in self.timed:
            cells = []
            for side in ("floor", "7z"):
                median, low, high, _ = row[side]
                cells.append(f"{median:.3f} ({low:.2f}..{high:.2f}) {yes(median <= TARGETS[side])}")
            lines.append(f"| `{row['command']}` | {size_name(row['mib'])} | {row['when']} | "
                         f"{row['ours']:.2f} | " + " | ".join(cells) +
                         f" | {row['slowest']:.2f} {yes(row['slowest'] <= TARGETS['slowest'])} | "
                         f"{row['cpu']:.2f} | {' '.join(row['load'])} |")
        lines += ["", "| row | measured | target | met |", "|---|---|---|---|"]
        for title, figure, target, met in self.others:
            lines.append(f"| {title} | {figure} | {target} | {yes(met)} |")
        return "\n".join(lines) + "\n"


def yes(met):
    return "not measured" if met is None else "met" if met else "not met"
