#!/usr/bin/env python3
"""Benchmarks kuvo_wallet against openssl, tar and Python's hashlib on this
machine: both sides of each comparison run in the same run, alternating,
and whole-process wall time and peak memory are reported as medians with
their ratio and the target. Started by bench/run; see the README."""

import argparse
import hashlib
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PASSWORD = "benchmark password"
WALLET = "bench"
OPENSSL_ENC = ["openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-iter", "10000", "-pass", "stdin"]


class Measurement:
    def __init__(self, wall, peak_kib, fsync=0.0):
        self.wall = wall          # seconds
        self.peak_kib = peak_kib  # largest resident set, KiB (sum over a pipeline)
        self.fsync = fsync        # seconds spent in fsync


PEAK_LOGS = []


def measured(argv):
    """Wraps a command in GNU time, which forks it from a small process: the
    peak it reports is the command's own, not that of this Python process."""
    log = tempfile.NamedTemporaryFile(prefix="kuvo-peak-", delete=False)
    log.close()
    PEAK_LOGS.append(log.name)
    return ["/usr/bin/time", "-f", "%M", "-o", log.name] + argv


def wait_measured(processes, start):
    for process in processes:
        process.wait()
    wall = time.perf_counter() - start
    for process in processes:
        if process.returncode != 0:
            raise RuntimeError(f"{process.args} exited with {process.returncode}")
    peak = 0
    for log in PEAK_LOGS:
        with open(log) as f:
            peak += int(f.read().split()[-1])
        os.unlink(log)
    PEAK_LOGS.clear()
    return Measurement(wall, peak)


def run_with_password(argv, cwd, env=None):
    """Runs a command that reads the password as the first line of stdin."""
    os.sync()
    start = time.perf_counter()
    process = subprocess.Popen(measured(argv), stdin=subprocess.PIPE, cwd=cwd, env=env)
    process.stdin.write((PASSWORD + "\n").encode())
    process.stdin.close()
    return wait_measured([process], start)


def run_tar_openssl(folder, output, cwd):
    os.sync()
    start = time.perf_counter()
    tar = subprocess.Popen(measured(["tar", "-cf", "-", folder]), stdout=subprocess.PIPE, cwd=cwd)
    openssl = subprocess.Popen(measured(OPENSSL_ENC + ["-out", output]), stdin=subprocess.PIPE,
                               cwd=cwd)
    # openssl reads the password line first, then the archive.
    openssl.stdin.write((PASSWORD + "\n").encode())
    shutil.copyfileobj(tar.stdout, openssl.stdin, 1 << 20)
    openssl.stdin.close()
    tar.stdout.close()
    # (the copy through this process is a cost the shell pipeline would not
    # have; for 10 MiB of archive it is a few milliseconds)
    return wait_measured([tar, openssl], start)


class Cli:
    """Runs kuvo_wallet-cli on a pseudo-terminal under a temporary home and
    answers its prompts."""

    ANSWERS = [(b"enter wallet name: ", WALLET), (b"(y/n): ", "y"),
               (b"enter wallet password: ", PASSWORD), (b"re enter wallet password: ", PASSWORD)]

    def __init__(self, binary, env, fsync_log):
        self.binary, self.env, self.fsync_log = binary, env, fsync_log

    def run(self, args, cwd):
        if os.path.exists(self.fsync_log):
            os.unlink(self.fsync_log)
        os.sync()
        master, slave = os.openpty()
        start = time.perf_counter()
        process = subprocess.Popen(measured([self.binary] + args), stdin=slave, stdout=slave,
                                   stderr=slave, cwd=cwd, env=self.env, start_new_session=True)
        os.close(slave)
        transcript = self._converse(master)
        os.close(master)
        measurement = wait_measured([process], start)
        if b"failed" in transcript or b"not created" in transcript:
            raise RuntimeError(transcript.decode(errors="replace"))
        with open(self.fsync_log) as log:
            measurement.fsync = sum(int(n) for n in log.read().split()) / 1e9
        return measurement

    def _converse(self, master):
        transcript, answered_up_to = b"", 0
        while True:
            if not select.select([master], [], [], 600)[0]:
                raise RuntimeError("kuvo_wallet-cli stopped answering")
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program has gone
                return transcript
            if not chunk:
                return transcript
            transcript += chunk
            pending = transcript[answered_up_to:]
            for prompt, answer in self.ANSWERS:
                if pending.endswith(prompt):
                    os.write(master, (answer + "\n").encode())
                    answered_up_to = len(transcript)
                    break


def temporary_home(root):
    home = os.path.join(root, "home")
    os.makedirs(home)
    passwd, group = os.path.join(root, "passwd"), os.path.join(root, "group")
    uid, gid = os.getuid(), os.getgid()
    with open(passwd, "w") as f:
        f.write(f"bench:x:{uid}:{gid}:bench:{home}:/bin/sh\n")
    with open(group, "w") as f:
        f.write(f"bench:x:{gid}:\n")
    return home, {"NSS_WRAPPER_PASSWD": passwd, "NSS_WRAPPER_GROUP": group}


def nss_wrapper_library():
    flags = subprocess.run(["pkg-config", "--libs", "nss_wrapper"], capture_output=True,
                           text=True, check=True).stdout.split()
    for flag in flags:
        if flag.endswith("libnss_wrapper.so"):
            return flag
    libdir = [f[2:] for f in flags if f.startswith("-L")]
    return os.path.join(libdir[0] if libdir else "/usr/lib", "libnss_wrapper.so")


def make_file(path, size):
    with open("/dev/urandom", "rb") as source, open(path, "wb") as out:
        left = size
        while left:
            chunk = source.read(min(left, 1 << 24))
            out.write(chunk)
            left -= len(chunk)


def make_folder(path, count):
    os.makedirs(path)
    for i in range(count):
        with open(os.path.join(path, f"file{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(1024))


def remove(*paths):
    for path in paths:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)


def alternate(repeat, ours, theirs):
    """Runs both sides `repeat` times, swapping which goes first each time."""
    results = {"ours": [], "theirs": []}
    for i in range(repeat):
        order = [("ours", ours), ("theirs", theirs)]
        if i % 2:
            order.reverse()
        for side, run in order:
            results[side].append(run())
    return results["ours"], results["theirs"]


def median(values):
    return statistics.median(values)


def report(title, ours, theirs, target, size=None, flushed=False):
    ours_wall, theirs_wall = median(m.wall for m in ours), median(m.wall for m in theirs)
    print(f"\n{title}")
    print(f"  ours   {ours_wall:8.3f} s   peak {median(m.peak_kib for m in ours) / 1024:8.1f} MiB")
    print(f"  theirs {theirs_wall:8.3f} s   peak {median(m.peak_kib for m in theirs) / 1024:8.1f} MiB")
    print(f"  ratio  {ours_wall / theirs_wall:8.2f}   (target {target})")
    if flushed:
        without = median(m.wall - m.fsync for m in ours)
        print(f"  ours without the flush to disk {without:8.3f} s "
              f"(fsync {median(m.fsync for m in ours):.3f} s), ratio {without / theirs_wall:.2f}")
    if size:
        print(f"  peak memory / file size: {median(m.peak_kib for m in ours) * 1024 / size:.2f} "
              f"(target <= 1.2)")
    return ours_wall, theirs_wall


def file_benchmarks(args, work, cli, crypt):
    size = args.size_mib << 20
    source = os.path.join(work, "big.bin")
    print(f"making a {args.size_mib} MiB file of random bytes ...", flush=True)
    make_file(source, size)
    subprocess.run(["cat", source], stdout=subprocess.DEVNULL, check=True)  # warm the cache

    def encrypt_ours():
        remove(os.path.join(work, "big.kvc"))
        return run_with_password([crypt, "encrypt", "big.bin", "big.kvc"], work)

    def encrypt_openssl():
        remove(os.path.join(work, "big.enc"))
        return run_with_password(OPENSSL_ENC + ["-in", "big.bin", "-out", "big.enc"], work)

    def decrypt_ours():
        remove(os.path.join(work, "back.kvc"))
        return run_with_password([crypt, "decrypt", "big.kvc", "back.kvc"], work)

    def decrypt_openssl():
        remove(os.path.join(work, "back.enc"))
        return run_with_password(OPENSSL_ENC + ["-d", "-in", "big.enc", "-out", "back.enc"], work)

    ours, theirs = alternate(args.repeat, encrypt_ours, encrypt_openssl)
    report(f"encrypt_file vs openssl enc, {args.size_mib} MiB", ours, theirs,
           "<= 1.0, peak <= 32 MiB")
    ours, theirs = alternate(args.repeat, decrypt_ours, decrypt_openssl)
    report(f"decrypt_file vs openssl enc -d, {args.size_mib} MiB", ours, theirs,
           "<= 1.0, peak <= 32 MiB")
    for back in ("back.kvc", "back.enc"):
        subprocess.run(["cmp", source, os.path.join(work, back)], check=True)

    wallet = os.path.join(cli.home, ".config/kuvo/wallets/kuvo_wallet-cli", WALLET + ".kvw")
    get_dir = os.path.join(work, "get")
    os.makedirs(get_dir)

    def add_ours():
        remove(wallet)
        return cli.run(["--add", source], work)

    def get_ours():
        remove(os.path.join(get_dir, "big.bin"))
        return cli.run(["--get", "big.bin"], get_dir)

    ours, theirs = alternate(args.repeat, add_ours, encrypt_openssl)
    report(f"--add into a new wallet vs openssl enc, {args.size_mib} MiB", ours, theirs,
           "ratio reported; peak <= 1.2 x file", size, flushed=True)
    ours, theirs = alternate(args.repeat, get_ours, decrypt_openssl)
    report(f"--get vs openssl enc -d, {args.size_mib} MiB", ours, theirs,
           "ratio reported; peak <= 1.2 x file", size)
    subprocess.run(["cmp", source, os.path.join(get_dir, "big.bin")], check=True)
    remove(source, get_dir, wallet, *(os.path.join(work, f) for f in
                                      ("big.kvc", "big.enc", "back.kvc", "back.enc")))


def folder_benchmarks(args, work, cli):
    wallet = os.path.join(cli.home, ".config/kuvo/wallets/kuvo_wallet-cli", WALLET + ".kvw")
    walls = {}
    for count in (1000, 10000):
        folder = f"files{count}"
        make_folder(os.path.join(work, folder), count)

        def add_all_ours():
            remove(wallet)
            return cli.run(["--add-all", folder], work)

        def tar_openssl():
            remove(os.path.join(work, "files.tar.enc"))
            return run_tar_openssl(folder, "files.tar.enc", work)

        ours, theirs = alternate(args.repeat, add_all_ours, tar_openssl)
        walls[count] = report(f"--add-all of {count} files of 1 KiB vs tar | openssl enc",
                              ours, theirs, "reported; growth near-linear", flushed=True)
        remove(os.path.join(work, folder), wallet, os.path.join(work, "files.tar.enc"))
    print(f"\n  growth 1,000 -> 10,000 files: ours {walls[10000][0] / walls[1000][0]:.1f}x, "
          f"theirs {walls[10000][1] / walls[1000][1]:.1f}x (linear: 10x)")


def pbkdf2_median_us(rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        hashlib.pbkdf2_hmac("sha256", hashlib.sha256(PASSWORD.encode()).digest(),
                            os.urandom(16), 10000, 32)
        times.append((time.perf_counter() - start) * 1e6)
    return median(times)


def open_benchmark(args, work, cli, open_bench):
    rounds = 100
    ours, theirs = [], []
    for i in range(args.repeat):
        def run_ours():
            out = subprocess.run([open_bench, str(rounds)], env=cli.env, cwd=work,
                                 capture_output=True, text=True, check=True).stdout
            ours.append(float(out))

        def run_theirs():
            theirs.append(pbkdf2_median_us(rounds))

        for run in ((run_ours, run_theirs) if i % 2 == 0 else (run_theirs, run_ours)):
            run()
    ours_us, theirs_us = median(ours), median(theirs)
    print(f"\nopening an empty wallet vs hashlib.pbkdf2_hmac('sha256', ..., 10000), median of "
          f"{rounds} in-process calls")
    print(f"  ours   {ours_us:8.1f} us\n  theirs {theirs_us:8.1f} us\n"
          f"  ratio  {ours_us / theirs_us:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the large file")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side")
    parser.add_argument("--only", choices=["files", "folders", "open"], action="append")
    parser.add_argument("--dir", default=None, help="where to put the scratch files")
    args = parser.parse_args()
    only = set(args.only or ["files", "folders", "open"])

    binary = os.path.join(args.build, "cli", "kuvo_wallet-cli")
    crypt = os.path.join(args.build, "examples", "kuvo_crypt")
    open_bench = os.path.join(args.build, "bench", "open_bench")
    timer = os.path.join(args.build, "bench", "libfsync_timer.so")
    work = tempfile.mkdtemp(prefix="kuvo-bench-", dir=args.dir)
    try:
        home, nss = temporary_home(work)
        fsync_log = os.path.join(work, "fsync.log")
        env = dict(os.environ, **nss, KUVO_FSYNC_LOG=fsync_log,
                   LD_PRELOAD=f"{nss_wrapper_library()} {timer}")
        cli = Cli(binary, env, fsync_log)
        cli.home = home
        print(f"kuvo_wallet benchmarks, {os.cpu_count()} cores, scratch in {work}")
        print(subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip())
        if "files" in only:
            file_benchmarks(args, work, cli, crypt)
        if "folders" in only:
            folder_benchmarks(args, work, cli)
        if "open" in only:
            open_benchmark(args, work, cli, open_bench)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
