#!/usr/bin/env python3
"""Benchmarks kuvo_wallet against the tools a user would otherwise run, on
this machine, side by side: every peer runs as a user would run it (a shell
pipe, openssl followed by a flush of its output wherever ours flushes), each
pair is alternated at least 7 times, and each case prints both medians, the
median and spread (min..max) of the per-pair ratios, peak memory as the
kernel accounts it for the measured processes alone, and its target.
Started by bench/run; see the README."""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from harness import IDLE, PASSWORD, make_file, measure, remove, report
from scale import Scale, parse_sizes

WALLET = "bench"
ENC = "openssl enc -aes-256-cbc -pbkdf2 -iter 10000 -pass file:{pw}"



class Bench:
    def __init__(self, args, work, env, build):
        self.args, self.work, self.env = args, work, env
        self.cli = os.path.join(build, "cli", "kuvo_wallet-cli")
        self.crypt = os.path.join(build, "examples", "kuvo_crypt")
        self.open_bench = os.path.join(build, "bench", "open_bench")
        self.save_bench = os.path.join(build, "bench", "save_bench")
        self.pw = os.path.join(work, "password")
        with open(self.pw, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.pw, 0o600)
        self.enc = ENC.format(pw=shlex.quote(self.pw))
        self.wallets = os.path.join(env["KUVO_BENCH_HOME"], ".config/kuvo/wallets/kuvo_wallet-cli")

    def ours(self, *command, wallet=WALLET, create=False):
        argv = [self.cli, "--wallet", wallet, "--password-file", self.pw]
        return argv + (["--create"] if create else []) + list(command)

    def wallet(self, name=WALLET):
        return os.path.join(self.wallets, name + ".kvw")

    def pairs(self, title, ours, theirs, target, prepare=None, cwd=None, count=None):
        """Runs ours and theirs in turn (each pair starting with the other
        side than the last), prepare(side) before each run outside the timing.
        A command is an argv list, a shell string, an (argv, stdin file)
        pair, or a function that returns one of those when it is to run."""
        cwd = cwd or self.work
        runs = {"ours": [], "theirs": []}
        for i in range(count or self.args.pairs):
            order = [("ours", ours), ("theirs", theirs)]
            if i % 2:
                order.reverse()
            for side, command in order:
                if prepare:
                    prepare(side)
                if callable(command):
                    command = command()
                stdin = None
                if isinstance(command, tuple):
                    command, stdin = command
                runs[side].append(measure(command, cwd, self.env, stdin))
        return report(title, runs["ours"], runs["theirs"], target)

    # ---- the cases -------------------------------------------------------

    # Each case's prepare(side) clears only what that side is about to write.

    def files(self):
        for mib in self.args.file_sizes:
            self.files_of(mib)

    def files_of(self, mib):
        size = mib << 20
        big = os.path.join(self.work, "big.bin")
        print(f"making a {mib} MiB file of random bytes ...", flush=True)
        make_file(big, size)
        w = self.work
        # Both flush their output before the destination gets its name, so
        # the peer is openssl followed by a flush.
        self.pairs(f"encrypt_file vs openssl enc + a flush of its output, {mib} MiB",
                   ([self.crypt, "encrypt", "big.bin", "big.kvc"], self.pw),
                   f"{self.enc} -in big.bin -out big.enc && sync big.enc",
                   "<= 0.5", prepare=lambda side: remove(f"{w}/big.kvc" if side == "ours" else f"{w}/big.enc"))
        self.pairs(f"decrypt_file vs openssl enc -d + a flush of its output, {mib} MiB",
                   ([self.crypt, "decrypt", "big.kvc", "back.kvc"], self.pw),
                   f"{self.enc} -d -in big.enc -out back.enc && sync back.enc",
                   "<= 1.0", prepare=lambda side: remove(f"{w}/back.kvc" if side == "ours" else f"{w}/back.enc"))
        check_same(big, f"{w}/back.kvc", f"{w}/back.enc")

        durable_enc = f"{self.enc} -in big.bin -out big.enc && sync big.enc"
        for peer, name, target in ((durable_enc, "openssl enc, then a flush of its output",
                                    "<= 0.7"),
                                   (f"{self.enc} -in big.bin -out big.enc",
                                    "openssl enc without a flush", "reported")):
            result = self.pairs(f"--add of a {mib} MiB file into a new wallet vs {name}",
                                self.ours("--add", big, create=True), peer, target,
                                prepare=lambda side: remove(self.wallet() if side == "ours" else f"{w}/big.enc"))
            print(f"  ours peak / file size: {result[2] * 1024 / size:.2f}")
        get_dir = os.path.join(w, "get")
        os.makedirs(get_dir)
        remove(self.wallet())
        measure(self.ours("--add", big, create=True), w, self.env)
        measure(f"{self.enc} -in big.bin -out big.enc", w, self.env)
        for peer, name, target in ((f"{self.enc} -d -in ../big.enc -out big.bin && sync big.bin",
                                    "openssl enc -d, then a flush of its output",
                                    "<= 0.8 (ours flushes)"),
                                   (f"{self.enc} -d -in ../big.enc -out big.bin",
                                    "openssl enc -d without a flush", "<= 0.8")):
            self.pairs(f"--get of a {mib} MiB file vs {name}", self.ours("--get", "big.bin"),
                       peer, target, cwd=get_dir, prepare=lambda side: remove(f"{get_dir}/big.bin"))
        check_same(big, f"{get_dir}/big.bin")
        remove(big, get_dir, self.wallet(), *(f"{w}/{f}" for f in
                                              ("big.kvc", "big.enc", "back.kvc", "back.enc")))

    def streams(self):
        """--stdin --add and --stdout --get through pipes, against openssl
        reading from and writing to a pipe."""
        size = self.args.size_mib << 20
        mib = self.args.size_mib
        w = self.work
        big = os.path.join(w, "big.bin")
        make_file(big, size)
        ours_in = " ".join(shlex.quote(a) for a in self.ours("--stdin", "--add", "big.bin", create=True))
        self.pairs(f"--stdin --add of {mib} MiB from a pipe vs cat | openssl enc + a flush",
                   f"cat big.bin | {ours_in}",
                   f"cat big.bin | {self.enc} -out big.enc && sync big.enc", "<= 1.0",
                   prepare=lambda side: remove(self.wallet() if side == "ours" else f"{w}/big.enc"))
        ours_out = " ".join(shlex.quote(a) for a in self.ours("--stdout", "--get", "big.bin"))
        self.pairs(f"--stdout --get of {mib} MiB to a pipe vs openssl enc -d | cat",
                   f"{ours_out} | cat > out.ours", f"{self.enc} -d -in big.enc | cat > out.theirs",
                   "<= 1.0")
        check_same(big, f"{w}/out.ours", f"{w}/out.theirs")
        remove(big, self.wallet(), f"{w}/big.enc", f"{w}/out.ours", f"{w}/out.theirs")

    def folders(self):
        w = self.work
        medians = {}
        for count in (1000, 10000, 50000):
            folder = f"files{count}"
            make_folder(os.path.join(w, folder), count)
            medians[count] = self.pairs(
                f"--add-all of {count:,} files of 1 KiB vs tar -cf - | openssl enc, then a flush",
                self.ours("--add-all", folder, create=True),
                f"tar -cf - {folder} | {self.enc} -out files.tar.enc && sync files.tar.enc",
                "<= 0.8" if count == 50000 else "reported",
                prepare=lambda side: remove(self.wallet() if side == "ours" else f"{w}/files.tar.enc"))
            if count == 10000:
                self.listing_and_retrieval(folder)
            remove(os.path.join(w, folder), self.wallet(), f"{w}/files.tar.enc")
        growth = medians[50000][0] / medians[10000][0]  # ours
        peer_growth = medians[50000][1] / medians[10000][1]
        print(f"\n  growth 10,000 -> 50,000 files: ours {growth:.2f}x (target <= 5.5), "
              f"the pipe {peer_growth:.2f}x")

    def retrieval(self):
        """--list and --get-all of 10,000 small files alone."""
        folder = "files10000"
        make_folder(os.path.join(self.work, folder), 10000)
        self.listing_and_retrieval(folder)
        remove(os.path.join(self.work, folder), self.wallet(), f"{self.work}/files.tar.enc")

    def listing_and_retrieval(self, folder):
        w = self.work
        remove(self.wallet())
        measure(self.ours("--add-all", folder, create=True), w, self.env)
        measure(f"tar -cf - {folder} | {self.enc} -out files.tar.enc", w, self.env)
        listing = " ".join(shlex.quote(a) for a in self.ours("--list"))
        self.pairs("--list of 10,000 entries to a pipe vs openssl enc -d | tar -t",
                   f"{listing} | cat >/dev/null",
                   f"{self.enc} -d -in files.tar.enc | tar -tf - | cat >/dev/null", "<= 1.0")
        ours = " ".join(shlex.quote(a) for a in self.ours("--get-all"))
        peer = f"{self.enc} -d -in {shlex.quote(w)}/files.tar.enc | tar -xf - && sync -f ."
        # A fresh directory each run, and one directory emptied and made
        # again each run (where ext4 skips the inodes just freed).
        for kind, fresh in (("a fresh directory", True), ("a directory just emptied", False)):
            made = [0]

            def prepare(side):
                if fresh:
                    made[0] += 1
                else:
                    remove(os.path.join(w, "out0"))
                os.makedirs(os.path.join(w, f"out{made[0]}"))

            self.pairs(f"--get-all of 10,000 entries into {kind} vs openssl enc -d | tar -x, "
                       "then a flush of the file system",
                       lambda: f"cd out{made[0]} && {ours}", lambda: f"cd out{made[0]} && {peer}",
                       "<= 1.0", prepare=prepare)
            for n in range(made[0] + 1):
                remove(os.path.join(w, f"out{n}"))

    def true_floor(self):
        """The true floor of a save, as one process tree: the wallet read and
        decrypted (as opening does), then encrypted again as one CBC stream
        while the new file is written, flushed, renamed over a file of the
        wallet's size (both pay for freeing the old blocks) and the directory
        flushed. Any key does: the work is the same. dd writes 1 MiB blocks,
        its faster choice after a pause (8 MiB blocks fill the page cache
        from fresh 2 MiB blocks, as a save of ours once did)."""
        wallet = shlex.quote(self.wallet())
        shutil.copyfile(self.wallet(), f"{self.wallet()}.copy")
        cbc = "openssl enc -aes-256-cbc -nopad -K " + "11" * 32 + " -iv " + "22" * 16
        return (f"{cbc} -d -in {wallet} -out /dev/null && "
                f"{cbc} -in {wallet} | dd of={wallet}.new bs=1M iflag=fullblock "
                f"conv=fsync status=none && "
                f"mv {wallet}.new {wallet}.copy && sync {shlex.quote(self.wallets)}")

    def one_add_against_floor(self, title, target, idle, pairs=None):
        """One --add of a new 1 KiB file at a time into the bench wallet,
        against the true floor, `idle` seconds of rest before each run."""
        tiny = os.path.join(self.work, "tiny")
        os.makedirs(tiny, exist_ok=True)
        counter = [0]

        def next_tiny(side):
            counter[0] += 1
            with open(os.path.join(tiny, f"t{counter[0]}"), "wb") as f:
                f.write(os.urandom(1024))
            if idle:
                os.sync()
                time.sleep(idle)

        size = os.path.getsize(self.wallet())
        result = self.pairs(title, lambda: self.ours("--add", f"tiny/t{counter[0]}"),
                            self.true_floor(), target, prepare=next_tiny,
                            count=max(pairs or self.args.pairs, 9))
        print(f"  ours peak / wallet size: {result[2] * 1024 / size:.2f}")
        remove(tiny, f"{self.wallet()}.copy")
        return result

    def trees(self):
        """--recursive --add-all and --recursive --get-all of 10,000 files of
        1 KiB in 1,000 folders, against tar and openssl."""
        w = self.work
        make_tree(os.path.join(w, "tree"), folders=10, inner=99, files=10)
        remove(self.wallet())
        self.pairs("--recursive --add-all of 10,000 files in 1,000 folders vs tar -cf - | "
                   "openssl enc, then a flush",
                   self.ours("--recursive", "--add-all", "tree", create=True),
                   f"tar -cf - -C tree . | {self.enc} -out tree.tar.enc && sync tree.tar.enc",
                   "reported",
                   prepare=lambda side: remove(self.wallet() if side == "ours" else f"{w}/tree.tar.enc"))
        ours = " ".join(shlex.quote(a) for a in self.ours("--recursive", "--get-all"))
        peer = f"{self.enc} -d -in {shlex.quote(w)}/tree.tar.enc | tar -xf - && sync -f ."
        made = [0]

        def prepare(side):
            made[0] += 1
            os.makedirs(os.path.join(w, f"tree_out{made[0]}"))

        self.pairs("--recursive --get-all of 10,000 files in 1,000 folders into a fresh "
                   "directory vs openssl enc -d | tar -x, then a flush of the file system",
                   lambda: f"cd tree_out{made[0]} && {ours}",
                   lambda: f"cd tree_out{made[0]} && {peer}", "<= 1.2", prepare=prepare)
        subprocess.run(["diff", "-r", os.path.join(w, "tree"), os.path.join(w, "tree_out1")],
                       check=True)
        subprocess.run(["diff", "-r", os.path.join(w, "tree"), os.path.join(w, "tree_out2")],
                       check=True)
        for n in range(made[0] + 1):
            remove(os.path.join(w, f"tree_out{n}"))
        remove(os.path.join(w, "tree"), self.wallet(), f"{w}/tree.tar.enc")

    def small_adds(self):
        """A small --add into a large wallet, back to back and after a pause
        (where the host has taken back the memory freed since: the first
        touch of it is slow, and a save must not depend on that)."""
        w = self.work
        for mib in (256, self.args.size_mib):
            remove(self.wallet())
            payload = os.path.join(w, "payload.bin")
            make_file(payload, mib << 20)
            measure(self.ours("--add", payload, create=True), w, self.env)
            remove(payload)
            limit = "1.3" if mib <= 256 else "1.5"
            for idle, condition in ((0, "back to back"), (IDLE, f"{IDLE} s idle before each run")):
                self.one_add_against_floor(
                    f"one --add of 1 KiB into a {mib} MiB wallet, {condition}, vs the true floor: "
                    f"read + decrypt, then encrypt | dd conv=fsync, rename, directory flush",
                    f"<= {limit}, slowest <= 1.5 x median, peak <= 1.1 x the wallet", idle)
            remove(self.wallet())

    def many_entries(self):
        """--add of one 1 KiB file into wallets of 100,000 and 1,000,000
        entries of 128 bytes (the key index is built and torn down in time
        proportional to the entries, with a small constant)."""
        medians = {}
        for count in (100000, 1000000):
            remove(self.wallet())
            subprocess.run([self.save_bench, "fill", "kuvo_wallet-cli", WALLET, PASSWORD,
                            str(count), "128"], env=self.env, check=True)
            medians[count] = self.one_add_against_floor(
                f"one --add of 1 KiB into a wallet of {count:,} entries of 128 bytes vs the "
                "true floor of a save of its size",
                "<= 0.5 s" if count == 1000000 else "reported", 0)[0]
            remove(self.wallet())
        print(f"\n  --add into 1,000,000 entries: {medians[1000000]:.3f} s (target <= 0.5 s), "
              f"{medians[1000000] / medians[100000]:.1f}x the one into 100,000")

    # ---- the peers: 2,000 files, 200 MiB -----------------------------------

    def make_collection(self):
        """1,999 files of 100 KiB and one of 8 MiB (big.bin) in src/."""
        src = os.path.join(self.work, "src")
        if not os.path.isdir(src):
            os.makedirs(src)
            for i in range(1999):
                with open(os.path.join(src, f"f{i:04d}.bin"), "wb") as f:
                    f.write(os.urandom(100 << 10))
            make_file(os.path.join(src, "big.bin"), 8 << 20)
        return src

    def peer_tools(self):
        """How each peer does each operation on the collection, as a user
        would run it, each followed by a flush wherever ours flushes. Each
        keeps its archive in the work directory as ARCHIVE; commands run
        there (OUT: a directory to retrieve into; NEW: a new 1 KiB file in
        tiny/; GONE: the name of a file to delete)."""
        w = self.work
        key = os.path.join(w, "age.key")
        if not os.path.exists(key):
            subprocess.run(["age-keygen", "-o", key], check=True, capture_output=True)
        recipient = subprocess.run(["age-keygen", "-y", key], check=True, capture_output=True,
                                   text=True).stdout.strip()
        gnupg = os.path.join(w, "gnupg")
        os.makedirs(gnupg, mode=0o700, exist_ok=True)
        gpg = (f"gpg --homedir {shlex.quote(gnupg)} --batch --yes --quiet --no-symkey-cache "
               f"--pinentry-mode loopback --passphrase-file {shlex.quote(self.pw)}")
        pw = shlex.quote(PASSWORD)

        def stream_tool(name, encrypt, decrypt):
            # One encrypted tar stream: a change decrypts it to a tar file,
            # changes that and encrypts it again, then flushes and renames.
            a = name
            rewrite = (f"{encrypt} -o {a}.new {a}.tar && rm {a}.tar && sync {a}.new && "
                       f"mv {a}.new {a} && sync .")
            return {
                "create": f"tar -cf - -C src . | {encrypt} -o {a} && sync {a}",
                "get-all": f"cd OUT && {decrypt} ../{a} | tar -xf - && sync * .",
                "get-one": f"cd OUT && {decrypt} ../{a} | tar -xf - ./big.bin && sync big.bin",
                "list": f"{decrypt} {a} | tar -tf - >/dev/null",
                "add": f"{decrypt} {a} > {a}.tar && tar -rf {a}.tar -C tiny NEW && {rewrite}",
                "delete": f"{decrypt} {a} > {a}.tar && tar --delete -f {a}.tar ./GONE && {rewrite}",
            }

        def seven_zip(name, level):
            a = name
            z = f"7z -bd -bso0 -bsp0 -p{pw} -mhe=on {level}"
            return {
                "create": f"cd src && {z} a ../{a} . && cd .. && sync {a}",
                "get-all": f"cd OUT && 7z -bd -bso0 -bsp0 -p{pw} x ../{a} && sync * .",
                "get-one": f"cd OUT && 7z -bd -bso0 -bsp0 -p{pw} e ../{a} big.bin && sync big.bin",
                "list": f"7z -bd -bso0 -bsp0 -p{pw} l {a}",
                "add": f"cd tiny && {z} a ../{a} NEW && cd .. && sync {a} .",
                "delete": f"7z -bd -bso0 -bsp0 -p{pw} d {a} GONE && sync {a} .",
            }

        return {
            "age": stream_tool("p.age", f"age -r {recipient}", f"age -d -i {shlex.quote(key)}"),
            "gpg": stream_tool("p.gpg", f"{gpg} --symmetric", f"{gpg} --decrypt"),
            "7z store": seven_zip("p-store.7z", "-mx0"),
            "7z default": seven_zip("p-default.7z", ""),
        }

    def peers(self):
        """Ours against age (a key file), gpg (a passphrase file), 7z storing
        and 7z compressing (header-encrypted, password on the command line),
        on 2,000 files of 200 MiB: create, get all, get the one 8 MiB file,
        list, add one 1 KiB file (back to back and after a pause), delete
        one. A summary table closes it."""
        w = self.work
        self.make_collection()
        tools = self.peer_tools()
        tiny = os.path.join(w, "tiny")
        os.makedirs(tiny, exist_ok=True)
        table = {}
        for peer, ops in tools.items():
            archive = ops["create"].split(" && sync ")[-1].split()[0]
            counter = [0]

            def fresh_out(side):
                remove(os.path.join(w, "OUT"))
                os.makedirs(os.path.join(w, "OUT"))

            def next_tiny(side, idle=0):
                counter[0] += 1
                with open(os.path.join(tiny, f"n{counter[0]}.bin"), "wb") as f:
                    f.write(os.urandom(1024))
                if idle:
                    os.sync()
                    time.sleep(idle)

            def put(command):
                return lambda: command.replace("NEW", f"n{counter[0]}.bin").replace(
                    "GONE", f"f{counter[0]:04d}.bin")

            ours_list = " ".join(shlex.quote(a) for a in self.ours("--list"))
            cases = [
                ("create", self.ours("--add-all", "src", create=True), ops["create"],
                 lambda side: remove(self.wallet() if side == "ours" else os.path.join(w, archive))),
                ("get all", lambda: f"cd OUT && " + " ".join(map(shlex.quote, self.ours("--get-all"))),
                 ops["get-all"], fresh_out),
                ("get one 8 MiB file",
                 lambda: f"cd OUT && " + " ".join(map(shlex.quote, self.ours("--get", "big.bin"))),
                 ops["get-one"], fresh_out),
                ("list", f"{ours_list} >/dev/null", ops["list"], None),
                ("add one 1 KiB file", lambda: self.ours("--add", f"tiny/n{counter[0]}.bin"),
                 put(ops["add"]), next_tiny),
                (f"add one 1 KiB file, {IDLE} s idle",
                 lambda: self.ours("--add", f"tiny/n{counter[0]}.bin"), put(ops["add"]),
                 lambda side: next_tiny(side, IDLE)),
                ("delete one", lambda: self.ours("--delete", f"f{counter[0]:04d}.bin"),
                 put(ops["delete"]), next_tiny),
            ]
            remove(self.wallet())
            for name, ours, theirs, prepare in cases:
                result = self.pairs(f"{name}, 2,000 files of 200 MiB: ours vs {peer}", ours, theirs,
                                    "reported", prepare=prepare)
                table.setdefault(name, {})["ours"] = result[0]
                table[name][peer] = (result[1], result[3], result[4])
            remove(os.path.join(w, "OUT"), os.path.join(w, archive))
        remove(tiny, self.wallet())
        subprocess.run(["gpgconf", "--homedir", os.path.join(w, "gnupg"), "--kill", "gpg-agent"],
                       capture_output=True)
        print("\npeers on 2,000 files of 200 MiB: median seconds of ours; of each peer, its median "
              "seconds, the median per-pair ratio ours/peer and its peak memory")
        names = list(tools)
        print(f"  {'':34s} {'ours':>8s}" + "".join(f" {n:>22s}" for n in names))
        for name, row in table.items():
            cells = "".join(f" {row[n][0]:8.3f} ({row[n][1]:5.2f}) {row[n][2] / 1024:5.0f}M"
                            for n in names)
            print(f"  {name:34s} {row['ours']:8.3f}{cells}")

    def listing(self):
        """--list reads no more than it must: against 7z l of a store-only,
        header-encrypted archive of the same 2,000 files, and its peak memory
        on a large wallet."""
        w = self.work
        self.make_collection()
        remove(self.wallet())
        measure(self.ours("--add-all", "src", create=True), w, self.env)
        seven = self.peer_tools()["7z store"]
        measure(seven["create"], w, self.env)
        ours_list = " ".join(shlex.quote(a) for a in self.ours("--list"))
        self.pairs("--list of 2,000 entries, 200 MiB, vs 7z l of a store-only header-encrypted "
                   "archive of the same files", f"{ours_list} >/dev/null", seven["list"],
                   "<= 1.5, peak <= 64 MiB")
        remove(self.wallet(), os.path.join(w, "p-store.7z"))
        mib = self.args.large_list_mib
        if mib:
            print(f"making a wallet of {mib} MiB ...", flush=True)
            remove(self.wallet())
            measure(self.ours("--create", "--list"), w, self.env)
            part = os.path.join(w, "part.bin")
            for i in range((mib + 2047) // 2048):
                make_file(part, min(2048, mib - i * 2048) << 20)
                os.rename(part, os.path.join(w, f"part{i}.bin"))
                measure(self.ours("--add", f"part{i}.bin"), w, self.env)
                remove(os.path.join(w, f"part{i}.bin"))
            runs = [measure(f"{ours_list} >/dev/null", w, self.env) for _ in range(3)]
            print(f"\n--list of a {mib} MiB wallet: {statistics.median(r.wall for r in runs):.3f} s, "
                  f"peak {max(r.peak_kib for r in runs) / 1024:.1f} MiB   target peak <= 64 MiB")
            remove(self.wallet())

    def opening(self):
        """Opening an empty wallet against the key derivation it cannot avoid,
        both in one process, alternated call by call (open_bench both)."""
        w = self.work
        ours, theirs, ratios, least, largest = [], [], [], [], []
        for i in range(self.args.pairs):
            out = subprocess.run([self.open_bench, "both", "100"], env=self.env, cwd=w,
                                 capture_output=True, text=True, check=True).stdout.split()
            for column, value in zip((ours, theirs, ratios, least, largest), out):
                column.append(float(value))
        print("\nopening an empty wallet vs libgcrypt's own SHA-256 + PBKDF2 (10,000 rounds) in the"
              f" same process, 100 alternated calls a run, {len(ratios)} runs")
        print(f"  ours   {statistics.median(ours):9.1f} us\n"
              f"  floor  {statistics.median(theirs):9.1f} us")
        print(f"  ratio  {statistics.median(ratios):9.3f}     spread of the runs' medians "
              f"{min(ratios):.3f} .. {max(ratios):.3f}, of single calls {min(least):.3f} .. "
              f"{max(largest):.3f}   target <= 1.1")
        remove(self.wallet("empty"))
        measure(self.ours("--list", wallet="empty", create=True), w, self.env)
        self.pairs("a whole-process --list of an empty wallet vs process start-up plus one "
                   "derivation", self.ours("--list", wallet="empty"),
                   [self.open_bench, "kdf-once"], "reported")
        remove(self.wallet("empty"))


def make_folder(path, count):
    os.makedirs(path)
    for i in range(count):
        with open(os.path.join(path, f"file{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(1024))


def make_tree(path, folders, inner, files):
    """`folders` folders, each with `files` files of 1 KiB and `inner`
    folders of `files` files each."""
    for top in range(folders):
        for sub in [None] + list(range(inner)):
            folder = os.path.join(path, f"top{top}", *([f"sub{sub:02d}"] if sub is not None else []))
            os.makedirs(folder, exist_ok=True)
            for i in range(files):
                with open(os.path.join(folder, f"file{i}.bin"), "wb") as f:
                    f.write(os.urandom(1024))


def check_same(original, *copies):
    for copy in copies:
        subprocess.run(["cmp", original, copy], check=True)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the large file")
    parser.add_argument("--file-sizes", default=None,
                        help="sizes in MiB of the files encrypted, added and got, comma-separated "
                             "(default: 256 and --size-mib)")
    parser.add_argument("--pairs", type=int, default=7, help="alternated pairs per case (>= 7)")
    parser.add_argument("--only", choices=["files", "streams", "folders", "get-all", "trees",
                                           "small-adds", "many-entries", "listing", "peers",
                                           "open", "scale"],
                        action="append")
    parser.add_argument("--large-list-mib", type=int, default=4096,
                        help="size of the wallet whose --list peak memory is measured (0: none)")
    parser.add_argument("--dir", default=None, help="where to put the scratch files")
    parser.add_argument("--sizes", default="256,1G,4G,8G",
                        help="wallet sizes of the scale case (MiB, or with G), comma-separated")
    parser.add_argument("--timed-sizes", default="1G,4G",
                        help="sizes of the scale case whose changes and --get-all are timed")
    parser.add_argument("--limit-sizes", default="4G",
                        help="sizes of the scale case whose small --add runs inside the limit")
    parser.add_argument("--memory-limit-mib", type=int, default=512,
                        help="the memory cgroup's limit for that --add")
    parser.add_argument("--table", default=None, help="where the scale case writes its table")
    args = parser.parse_args()
    if args.pairs < 7:
        parser.error("--pairs must be at least 7: fewer pairs say nothing about the spread")
    args.build = os.path.abspath(args.build)
    for name in ("sizes", "timed_sizes", "limit_sizes"):
        setattr(args, name, parse_sizes(getattr(args, name)))
    only = args.only or ["files", "streams", "folders", "trees", "small-adds", "many-entries",
                         "listing", "peers", "open"]
    args.file_sizes = ([int(x) for x in args.file_sizes.split(",")] if args.file_sizes
                       else sorted({256, args.size_mib}))
    work = tempfile.mkdtemp(prefix="kuvo-bench-", dir=args.dir)
    try:
        home, nss = temporary_home(work)
        env = dict(os.environ, **nss, KUVO_BENCH_HOME=home, LD_PRELOAD=nss_wrapper_library())
        bench = Bench(args, work, env, args.build)
        print(f"kuvo_wallet benchmarks, {os.cpu_count()} processors, scratch in {work}")
        print(subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.strip())
        for case in only:
            {"files": bench.files, "streams": bench.streams, "folders": bench.folders,
             "get-all": bench.retrieval, "trees": bench.trees,
             "small-adds": bench.small_adds, "many-entries": bench.many_entries,
             "listing": bench.listing, "peers": bench.peers,
             "open": bench.opening, "scale": lambda: Scale(bench).run()}[case]()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
