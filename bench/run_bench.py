#!/usr/bin/env python3
"""The benchmark of qorvandstat; scripts/bench builds it and runs this.

Measures the command side by side with a baseline made of standard tools, in
the same run and interleaved (ours, theirs, theirs, ours, ...), so that the
ratios hold on a shared, noisy machine:

  upload    qorvandstat qorvand FILE against curl --data-urlencode (curl
            sending the body encoded beforehand at 64 MiB and above, where
            --data-urlencode gives up), each followed by the removal of FILE
  sweep     the stale-file sweep of a stat dir of 100,000 entries against
            find -delete, both leaving exactly the same entries
  start-up  an empty statistics file and an empty stat dir against curl -d ''
  micro     the Google Benchmark figures of bench/micro_bench.cpp

Wall times are medians of several runs, taken from the spawn of the process
to its reaping. Peak memory is the peak resident set size that
`/usr/bin/time -f %M` reports, from runs of their own. Before the timed runs
a check pass makes the sink keep each body it gets, and the body is decoded
here with urllib.parse: once per size and side the sink must have got one
POST whose fields are exactly the host identifier, the panel name and the
file. Prints one Markdown table with "met" or "missed" beside each target.
"""

import argparse
import datetime
import hashlib
import json
import mmap
import multiprocessing
import os
import platform
import random
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

import gen_content

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
PORT = 8443
URL = f"https://localhost:{PORT}/qorvand"
PANEL = "qorvand"
DAY = 86400
RUN_TIMEOUT = 120
PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY")


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

_current_pid = None


def _on_alarm(signum, frame):
    if _current_pid is not None:
        try:
            os.kill(_current_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


signal.signal(signal.SIGALRM, _on_alarm)


class Runner:
    """Spawns one process at a time and reaps it with wait4."""

    def __init__(self, logdir, env):
        self.logdir = logdir
        self.env = env
        self.out = os.path.join(logdir, "last.out")
        self.err = os.path.join(logdir, "last.err")

    def _spawn_wait(self, argv, env):
        global _current_pid
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, self.err, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
        ]
        signal.setitimer(signal.ITIMER_REAL, RUN_TIMEOUT)
        try:
            pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
            _current_pid = pid
            _, status, usage = os.wait4(pid, 0)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            _current_pid = None
        return os.waitstatus_to_exitcode(status), usage.ru_maxrss

    def run(self, seq, cwd, env=None):
        """Runs the commands of `seq` one after the other while they succeed,
        like `a && b`. Returns (exit status, wall seconds, peak RSS KiB)."""
        env = self.env if env is None else env
        for path in (self.out, self.err):
            open(path, "w").close()
        os.chdir(cwd)
        peak = 0
        rc = 0
        start = time.perf_counter()
        for argv in seq:
            rc, rss = self._spawn_wait(argv, env)
            peak = max(peak, rss)
            if rc != 0:
                break
        wall = time.perf_counter() - start
        return rc, wall, peak

    def peak_rss(self, seq, cwd, env=None):
        """Peak RSS in KiB as /usr/bin/time -f %M reports it (largest over `seq`)."""
        env = self.env if env is None else env
        os.chdir(cwd)
        for path in (self.out, self.err):
            open(path, "w").close()
        peak = 0
        report = os.path.join(self.logdir, "time.out")
        for argv in seq:
            rc, _ = self._spawn_wait(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env)
            if rc != 0:
                raise BenchError(f"{argv[0]} failed with status {rc} in the memory run: {self.errors()}")
            with open(report) as f:
                peak = max(peak, int(f.read().split()[-1]))
        return peak

    def errors(self):
        with open(self.err, errors="replace") as f:
            text = f.read().strip()
        with open(self.out, errors="replace") as f:
            text = (text + " " + f.read().strip()).strip()
        return text[-2000:] or "(no output)"


# ---------------------------------------------------------------- the sink

class Sink:
    """nginx on 127.0.0.1:8443, one process started and stopped by its id."""

    def __init__(self, nginx, prefix, template, cert, key):
        self.nginx = nginx
        self.prefix = prefix
        self.template = template
        self.cert = cert
        self.key = key
        self.proc = None
        self.capture_dir = os.path.join(prefix, "capture")
        self.access_log = os.path.join(prefix, "access.log")

    def start(self, capture):
        if self.proc is not None:
            raise BenchError("the sink is already running")
        if _port_open():
            raise BenchError(f"something already listens on 127.0.0.1:{PORT}; stop it or run in a network namespace")
        for sub in ("www", "body", "tmp", "capture"):
            os.makedirs(os.path.join(self.prefix, sub), exist_ok=True)
        with open(os.path.join(self.prefix, "www", "qorvand"), "w") as f:
            f.write("ok\n")
        with open(self.template) as f:
            conf = f.read()
        capture_lines = (f"client_body_in_file_only on;\n      client_body_temp_path {self.capture_dir};"
                         if capture else "")
        conf = (conf.replace("@PREFIX@", self.prefix).replace("@CERT@", self.cert)
                .replace("@KEY@", self.key).replace("@CAPTURE@", capture_lines))
        path = os.path.join(self.prefix, "capture.conf" if capture else "fast.conf")
        with open(path, "w") as f:
            f.write(conf)
        errlog = os.path.join(self.prefix, "error.log")
        with open(os.path.join(self.prefix, "nginx.out"), "ab") as out:
            self.proc = subprocess.Popen([self.nginx, "-p", self.prefix + "/", "-c", path, "-e", errlog],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            if _port_open():
                return
            time.sleep(0.02)
        self.stop()
        raise BenchError(f"nginx did not start; see {errlog}: {_tail(errlog)}")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def access_lines(self, at_least=0):
        """The lines of the access log. nginx logs a request when it is done
        with the connection, which can be a moment after the client has its
        answer: wait up to 5 s for `at_least` lines."""
        deadline = time.monotonic() + 5
        while True:
            try:
                with open(self.access_log) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            if len(lines) >= at_least or time.monotonic() > deadline:
                return lines
            time.sleep(0.005)

    def captured(self):
        found = []
        for dirpath, _, files in os.walk(self.capture_dir):
            found.extend(os.path.join(dirpath, name) for name in files)
        return sorted(found)


def _port_open():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def _tail(path, n=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-n:])
    except FileNotFoundError:
        return "(no log)"


# ---------------------------------------------------------------- decoding

def _decode_range(args):
    """Form-decodes bytes [start, end) of a captured body, as parse_qsl does
    for a value: '+' is a space, then percent-escapes."""
    path, start, end = args
    with open(path, "rb") as f:
        f.seek(start)
        chunk = f.read(end - start)
    return urllib.parse.unquote_to_bytes(chunk.replace(b"+", b" "))


def _file_digest(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while block := f.read(4 * MIB):
            h.update(block)
            size += len(block)
    return size, h.hexdigest()


def decode_form(path, workers):
    """The fields of the form body in `path`, in order, as (name, bytes);
    the last field, when large, as (name, (size, sha256)) decoded in
    parallel chunks with urllib.parse."""
    size = os.path.getsize(path)
    if size <= 32 * MIB:
        with open(path, "rb") as f:
            text = f.read().decode("ascii")
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True,
                                       encoding="latin-1", errors="strict")
        return [(k, v.encode("latin-1")) for k, v in pairs]
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as body:
        last_amp = body.rfind(b"&")
        if last_amp < 0:
            raise BenchError("a large body without '&'")
        head = body[:last_amp].decode("ascii")
        pairs = urllib.parse.parse_qsl(head, keep_blank_values=True, strict_parsing=True,
                                       encoding="latin-1", errors="strict")
        fields = [(k, v.encode("latin-1")) for k, v in pairs]
        eq = body.find(b"=", last_amp + 1)
        if eq < 0:
            raise BenchError("the last field has no '='")
        name = urllib.parse.unquote(body[last_amp + 1:eq].decode("ascii").replace("+", " "))
        start = eq + 1
        # Cut the value into chunks, never inside a %XX escape.
        step = 8 * MIB
        cuts = [start]
        pos = start + step
        while pos < size:
            if body[pos - 1] == ord("%"):
                pos -= 1
            elif body[pos - 2] == ord("%"):
                pos -= 2
            cuts.append(pos)
            pos += step
        cuts.append(size)
        h = hashlib.sha256()
        total = 0
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(workers) as pool:
            for part in pool.imap(_decode_range, [(path, a, b) for a, b in zip(cuts, cuts[1:])]):
                h.update(part)
                total += len(part)
        fields.append((name, (total, h.hexdigest())))
        return fields


# ---------------------------------------------------------------- the stat dir

def make_stat_dir(path, entries, now):
    """Makes `path` anew with `entries` entries; returns the names that a
    correct sweep leaves. Half are stale "*.stat", a tenth stale "qor*.raw",
    a fifth fresh "*.stat", a fifth stale entries that are no statistics files
    ("*.txt", "x*.raw", "qor*.rawx", "*.stat~", "*.STAT", a few symbolic links
    and directories named "*.stat"). Stale is 4 to 9 days old and fresh 1 day
    to 1 day 6 hours: far from the 72-hour bound on either side, so find's
    rounding of -mmin to whole minutes cannot matter."""
    if os.path.lexists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    stale_stat = entries // 2
    stale_raw = entries // 10
    fresh = entries // 5
    other = entries - stale_stat - stale_raw - fresh
    links = min(5, other // 100)
    dirs = min(5, other // 100)
    plain = other - links - dirs
    kinds = ([("stale", f"s{i:06d}.stat") for i in range(stale_stat)]
             + [("stale", f"qor{i:06d}.raw") for i in range(stale_raw)]
             + [("fresh", f"f{i:06d}.stat") for i in range(fresh)])
    other_names = []
    for i in range(plain):
        pick = i % 10
        if pick < 4:
            other_names.append(("file", f"notes{i:06d}.txt"))
        elif pick < 7:
            other_names.append(("file", f"x{i:06d}.raw"))
        elif pick == 7:
            other_names.append(("file", f"qor{i:06d}.rawx"))
        elif pick == 8:
            other_names.append(("file", f"s{i:06d}.stat~"))
        else:
            other_names.append(("file", f"u{i:06d}.STAT"))
    other_names += [("link", f"link{i}.stat") for i in range(links)]
    other_names += [("dir", f"dir{i}.stat") for i in range(dirs)]
    kinds += other_names
    rng = random.Random(entries)
    rng.shuffle(kinds)
    survivors = set()
    dfd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for kind, name in kinds:
            if kind == "link":
                os.symlink("s000000.stat", name, dir_fd=dfd)
            elif kind == "dir":
                os.mkdir(name, dir_fd=dfd)
            else:
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dfd))
            if kind == "fresh":
                age = DAY + rng.randrange(6 * 3600)
            else:
                age = 4 * DAY + rng.randrange(5 * DAY)
            t = int((now - age) * 1e9)
            os.utime(name, ns=(t, t), dir_fd=dfd, follow_symlinks=False)
            if kind != "stale":
                survivors.add(name)
    finally:
        os.close(dfd)
    return survivors


# ---------------------------------------------------------------- the bench

def median(values):
    return statistics.median(values)


def fmt_time(seconds):
    if seconds < 1:
        return f"{seconds * 1000:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def fmt_size(n):
    if n >= MIB:
        return f"{n // MIB} MiB"
    return f"{n // KIB} KiB"


def verdict(ok):
    return "met" if ok else "missed"


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.build = args.build
        self.work = args.work
        self.launcher = os.path.join(self.build, "qorvandstat")
        self.micro = os.path.join(self.build, "micro_bench")
        self.ca = os.path.join(args.pki, "ca.pem")
        self.curl = shutil.which("curl") or "/usr/bin/curl"
        self.find = shutil.which("find") or "/usr/bin/find"
        self.rm = shutil.which("rm") or "/bin/rm"
        self.nginx = args.nginx
        self.deadline = time.monotonic() + args.budget
        self.workers = max(1, min(8, os.cpu_count() or 1))
        self.rows = []
        self.checks = []
        self.lengths = {}
        self.skipped = []
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        self.env = env
        self.find_env = dict(env, TZ="UTC0")
        for d in ("logs", "data", "sink", "micro"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.runner = Runner(os.path.join(self.work, "logs"), env)
        self.sink = Sink(self.nginx, os.path.join(self.work, "sink"), os.path.join(args.source, "nginx.conf.in"),
                         os.path.join(args.pki, "server.pem"), os.path.join(args.pki, "server.key"))
        self.host_id = secrets.token_hex(16)
        # The command's working directories: a stat dir and its own host
        # identifier file (the build reads etc/machine-id relative to the cwd).
        self.ours_dir = self._bench_dir("up-ours", with_id=True)
        self.curl_dir = self._bench_dir("up-curl", with_id=False)
        self.sweep_ours = self._bench_dir("sweep-ours", with_id=True)
        self.sweep_find = self._bench_dir("sweep-find", with_id=False)

    def _bench_dir(self, name, with_id):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.join(path, "var", "qorstat"), exist_ok=True)
        if with_id:
            os.makedirs(os.path.join(path, "etc"), exist_ok=True)
            with open(os.path.join(path, "etc", "machine-id"), "w") as f:
                f.write(self.host_id + "\n")
        return path

    def time_left(self, label):
        if time.monotonic() < self.deadline:
            return True
        self.skipped.append(label)
        log(f"time budget spent: {label} not run")
        return False

    # -- commands

    def ours_cmd(self, stat_file):
        return [[self.launcher, PANEL, stat_file]]

    def curl_urlencode_cmd(self, stat_file):
        return [[self.curl, "-q", "-sS", "--cacert", self.ca, "-o", "/dev/null",
                 "--data-urlencode", f"hostid={self.host_id}", "--data-urlencode", f"manager={PANEL}",
                 "--data-urlencode", f"data@{stat_file}", URL],
                [self.rm, stat_file]]

    def curl_binary_cmd(self, body_path, stat_file):
        return [[self.curl, "-q", "-sS", "--cacert", self.ca, "-o", "/dev/null",
                 "--data-binary", f"@{body_path}", URL],
                [self.rm, stat_file]]

    def find_cmd(self):
        return [[self.find, "var/qorstat", "-maxdepth", "1", "-type", "f", "(", "-name", "*.stat", "-o",
                 "-name", "qor*.raw", ")", "-mmin", "+4319", "-delete"]]

    # -- checks shared by the cases

    def reset_ours(self, workdir):
        try:
            os.unlink(os.path.join(workdir, "var", "log", "qorvandstat.log"))
        except FileNotFoundError:
            pass

    def check_ours(self, rc, workdir, stat_file, label, sent=True):
        if rc != 0:
            raise BenchError(f"{label}: qorvandstat exited {rc}: {self.runner.errors()}")
        if os.path.lexists(os.path.join(workdir, stat_file)):
            raise BenchError(f"{label}: qorvandstat left {stat_file} in place")
        with open(os.path.join(workdir, "var", "log", "qorvandstat.log"), errors="replace") as f:
            text = f.read()
        if sent and f"Data for '{PANEL}' successfully sent on 1 try (code 200)" not in text:
            raise BenchError(f"{label}: the log does not show a first-try upload: {text[-1500:]}")
        return text

    def check_base(self, rc, label):
        if rc != 0:
            raise BenchError(f"{label}: the baseline exited {rc}: {self.runner.errors()}")
        with open(self.runner.err, errors="replace") as f:
            err = f.read().strip()
        if err:
            raise BenchError(f"{label}: the baseline wrote to standard error: {err[-500:]}")

    def check_access(self, before, want, label):
        """The sink got exactly the requests of `want` since line `before` of
        its log: {Content-Length: count}, each a POST /qorvand answered 200."""
        new = self.sink.access_lines(before + sum(v for _, v in want))[before:]
        got = {}
        for line in new:
            parts = line.split()
            if parts[:3] != ["POST", "/qorvand", "200"] or len(parts) != 4:
                raise BenchError(f"{label}: unexpected request at the sink: {line}")
            got[parts[3]] = got.get(parts[3], 0) + 1
        merged = {}
        for k, v in want:
            merged[str(k)] = merged.get(str(k), 0) + v
        if got != merged:
            raise BenchError(f"{label}: the sink got {got} (Content-Length: count), expected {merged}")

    def one_request(self, before, label):
        """The Content-Length of the one request the sink got since `before`."""
        new = self.sink.access_lines(before + 1)[before:]
        if len(new) != 1:
            raise BenchError(f"{label}: the sink logged {len(new)} requests, expected 1: {new[:5]}")
        parts = new[0].split()
        if parts[:3] != ["POST", "/qorvand", "200"] or len(parts) != 4:
            raise BenchError(f"{label}: unexpected request at the sink: {new[0]}")
        return parts[3]

    # -- micro benchmarks

    def micro_bench(self):
        if not self.time_left("micro benchmarks"):
            return
        log("micro benchmarks")
        out = os.path.join(self.work, "micro", "micro.json")
        env = dict(self.env, TMPDIR=os.path.join(self.work, "micro"))
        min_time = "0.1" if self.quick else "0.5"
        rc, _, _ = self.runner.run([[self.micro, f"--benchmark_min_time={min_time}", "--benchmark_repetitions=3",
                                     "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}",
                                     "--benchmark_out_format=json"]], self.work, env)
        if rc != 0:
            raise BenchError(f"micro_bench exited {rc}: {self.runner.errors()}")
        with open(out) as f:
            data = json.load(f)
        med = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}

        def rate(name):
            return med[name]["bytes_per_second"] / GIB

        enc = rate("BM_UrlEncode")
        self.rows.append(("micro: str::url::Encode, 1 MiB mixed (median of 3)", f"{enc:.2f} GiB/s", "—", "—",
                          "≥ 1.5 GiB/s", verdict(enc >= 1.5)))
        self.rows.append(("micro: str::hex::Encode, 1 MiB (median of 3)", f"{rate('BM_HexEncode'):.2f} GiB/s",
                          "—", "—", "—", "—"))
        self.rows.append(("micro: str::Trim, 1 MiB (median of 3)", f"{rate('BM_Trim'):.2f} GiB/s", "—", "—", "—",
                          "—"))
        per_s = med["BM_LogRecord"]["items_per_second"]
        self.rows.append(("micro: one log record, Init + Module::Write (median of 3)",
                          f"{per_s / 1000:.0f} k records/s ({1e6 / per_s:.2f} µs each)", "—", "—", "—", "—"))

    # -- upload

    def upload_sizes(self):
        sizes = [KIB, MIB] if self.quick else [KIB, MIB, 8 * MIB, 64 * MIB, 256 * MIB]
        return sizes

    def prepare_data(self, size):
        content = os.path.join(self.work, "data", f"content-{size}.bin")
        body = os.path.join(self.work, "data", f"body-{size}.bin")
        if not os.path.exists(body):
            gen_content.generate(size, content, body, self.host_id, PANEL)
        return content, body

    def baseline_for(self, size, body):
        stat_file = "var/qorstat/host.stat"
        if size <= 8 * MIB:
            return self.curl_urlencode_cmd(stat_file), "curl --data-urlencode"
        return self.curl_binary_cmd(body, stat_file), "curl --data-binary, pre-encoded"

    def put_stat(self, workdir, content):
        dest = os.path.join(workdir, "var", "qorstat", "host.stat")
        if content is None:
            open(dest, "wb").close()
        else:
            shutil.copyfile(content, dest)
        return dest

    def verify_capture(self, label, content_path):
        files = self.sink.captured()
        if len(files) != 1:
            raise BenchError(f"{label}: the sink kept {len(files)} bodies, expected 1")
        fields = decode_form(files[0], self.workers)
        names = [k for k, _ in fields]
        if names != ["hostid", "manager", "data"]:
            raise BenchError(f"{label}: form fields {names}, expected hostid, manager, data")
        values = dict(fields)
        if values["hostid"] != self.host_id.encode():
            raise BenchError(f"{label}: hostid is {values['hostid'][:80]!r}, expected {self.host_id}")
        if values["manager"] != PANEL.encode():
            raise BenchError(f"{label}: manager is {values['manager'][:80]!r}")
        data = values["data"]
        if content_path is None:
            want_size, want_digest = 0, hashlib.sha256(b"").hexdigest()
        else:
            want_size, want_digest = _file_digest(content_path)
        got = data if isinstance(data, tuple) else (len(data), hashlib.sha256(data).hexdigest())
        if got != (want_size, want_digest):
            raise BenchError(f"{label}: the data field ({got[0]} bytes) differs from the file ({want_size} bytes)")
        size = os.path.getsize(files[0])
        for path in files:
            os.unlink(path)
        return size

    def check_pass(self, with_uploads):
        """With the capturing sink: one upload per size and side, decoded."""
        log("check pass: the sink keeps the bodies, decoded with urllib.parse")
        self.sink.start(capture=True)
        try:
            cases = [(None, "start-up")]
            if with_uploads:
                cases += [(size, fmt_size(size)) for size in self.upload_sizes()]
            for size, name in cases:
                if not self.time_left(f"check of {name}"):
                    return False
                content, body = (None, None) if size is None else self.prepare_data(size)
                for side in ("ours", "base"):
                    label = f"check {name}, {'qorvandstat' if side == 'ours' else 'baseline'}"
                    before = len(self.sink.access_lines())
                    if side == "ours":
                        self.reset_ours(self.ours_dir)
                        self.put_stat(self.ours_dir, content)
                        rc, _, _ = self.runner.run(self.ours_cmd("var/qorstat/host.stat"), self.ours_dir)
                        self.check_ours(rc, self.ours_dir, "var/qorstat/host.stat", label)
                    elif size is None:
                        # curl -d '' sends an empty body, not a form: only
                        # its one request is checked.
                        rc, _, _ = self.runner.run(self.startup_base_cmd(), self.curl_dir)
                        self.check_base(rc, label)
                        if self.one_request(before, label) != "0":
                            raise BenchError(f"{label}: curl -d '' sent a body")
                        for path in self.sink.captured():
                            os.unlink(path)
                        self.lengths[(name, side)] = "0"
                        self.checks.append(label)
                        continue
                    else:
                        self.put_stat(self.curl_dir, content)
                        cmd, _ = self.baseline_for(size, body)
                        rc, _, _ = self.runner.run(cmd, self.curl_dir)
                        self.check_base(rc, label)
                    length = self.one_request(before, label)
                    kept = self.verify_capture(label, content)
                    if str(kept) != length:
                        raise BenchError(f"{label}: the sink kept {kept} bytes of a {length}-byte body")
                    self.lengths[(name, side)] = length
                    self.checks.append(label)
            return True
        finally:
            self.sink.stop()

    def interleaved(self, runs, ours, base):
        """Runs ours and the baseline `runs` times each, alternating which
        goes first. Each side is (prepare, seq, cwd, env, check)."""
        times = {"ours": [], "base": []}
        for i in range(runs):
            order = ("ours", "base") if i % 2 == 0 else ("base", "ours")
            for side in order:
                prepare, seq, cwd, env, check = ours if side == "ours" else base
                prepare()
                rc, wall, _ = self.runner.run(seq, cwd, env)
                check(rc)
                times[side].append(wall)
        return times

    def upload(self):
        runs_for = {KIB: 21, MIB: 11, 8 * MIB: 9, 64 * MIB: 7, 256 * MIB: 5}
        targets = {KIB: 1.1, MIB: 0.8, 8 * MIB: 0.8, 64 * MIB: 1.3, 256 * MIB: 1.3}
        for size in self.upload_sizes():
            name = fmt_size(size)
            if not self.time_left(f"upload {name}"):
                continue
            log(f"upload {name}")
            content, body = self.prepare_data(size)
            body_size = os.path.getsize(body)
            base_cmd, base_name = self.baseline_for(size, body)
            stat = "var/qorstat/host.stat"

            def prep_ours():
                self.reset_ours(self.ours_dir)
                self.put_stat(self.ours_dir, content)

            def prep_base():
                self.put_stat(self.curl_dir, content)

            ours = (prep_ours, self.ours_cmd(stat), self.ours_dir, None,
                    lambda rc: self.check_ours(rc, self.ours_dir, stat, f"upload {name}"))
            base = (prep_base, base_cmd, self.curl_dir, None, lambda rc: self.check_base(rc, f"upload {name}"))
            before = len(self.sink.access_lines())
            if size <= 8 * MIB:
                self.interleaved(1, ours, base)  # warm-up
            runs = runs_for[size]
            times = self.interleaved(runs, ours, base)
            prep_ours()
            ours_rss = self.runner.peak_rss(self.ours_cmd(stat), self.ours_dir)
            self.check_ours(0, self.ours_dir, stat, f"upload {name} memory run")
            prep_base()
            base_rss = self.runner.peak_rss(base_cmd, self.curl_dir)
            total = runs + (1 if size <= 8 * MIB else 0) + 1
            self.check_access(before, [(self.lengths[(name, "ours")], total), (self.lengths[(name, "base")], total)],
                              f"upload {name}")

            t_ours, t_base = median(times["ours"]), median(times["base"])
            ratio = t_ours / t_base
            self.rows.append((f"upload {name}: wall time (median of {runs})", fmt_time(t_ours),
                              f"{fmt_time(t_base)} ({base_name})", f"{ratio:.2f}×", f"≤ {targets[size]}×",
                              verdict(ratio <= targets[size])))
            limit = (size + body_size) / KIB + 16 * KIB
            self.rows.append((f"upload {name}: peak memory", f"{fmt_mib(ours_rss)} ({ours_rss * KIB / size:,.1f}× file)",
                              fmt_mib(base_rss), f"{ours_rss / base_rss:.2f}×",
                              f"≤ {fmt_mib(limit)} (file + body + 16 MiB)", verdict(ours_rss <= limit)))

    # -- start-up

    def startup_base_cmd(self):
        return [[self.curl, "-q", "-sS", "--cacert", self.ca, "-o", "/dev/null", "-d", "", URL]]

    def startup(self):
        if not self.time_left("start-up"):
            return
        log("start-up")
        runs = 15 if self.quick else 31
        stat = "var/qorstat/host.stat"

        def prep_ours():
            self.reset_ours(self.ours_dir)
            self.put_stat(self.ours_dir, None)

        ours = (prep_ours, self.ours_cmd(stat), self.ours_dir, None,
                lambda rc: self.check_ours(rc, self.ours_dir, stat, "start-up"))
        base = (lambda: None, self.startup_base_cmd(), self.curl_dir, None, lambda rc: self.check_base(rc, "start-up"))
        before = len(self.sink.access_lines())
        self.interleaved(2, ours, base)  # warm-up
        times = self.interleaved(runs, ours, base)
        self.check_access(before, [(self.lengths[("start-up", "ours")], runs + 2),
                                   (self.lengths[("start-up", "base")], runs + 2)], "start-up")
        t_ours, t_base = median(times["ours"]), median(times["base"])
        ratio = t_ours / t_base
        self.rows.append((f"start-up: empty file, empty stat dir, wall time (median of {runs})", fmt_time(t_ours),
                          f"{fmt_time(t_base)} (curl -d '')", f"{ratio:.2f}×", "≤ 1.1×", verdict(ratio <= 1.1)))

    # -- sweep

    def sweep(self):
        entries = 10000 if self.quick else 100000
        small = 1000
        label = f"sweep {entries:,}"
        if not self.time_left(label):
            return
        log(f"sweep of {entries:,} entries")
        tiny = "var/qorstat/tiny.stat"
        removed = entries // 2 + entries // 10
        state = {}

        def prep(workdir, count, with_stat):
            now = time.time()
            state[workdir] = make_stat_dir(os.path.join(workdir, "var", "qorstat"), count, now)
            if with_stat:
                self.reset_ours(workdir)
                with open(os.path.join(workdir, tiny), "wb") as f:
                    f.write(b"cpu=12.5&mem=73%\nsites=3\n")
            os.sync()

        def check_dir(workdir, what):
            left = set(os.listdir(os.path.join(workdir, "var", "qorstat")))
            if left != state[workdir]:
                extra = sorted(left - state[workdir])[:5]
                missing = sorted(state[workdir] - left)[:5]
                raise BenchError(f"{what}: wrong entries left (extra {extra}, missing {missing})")
            return left

        def check_ours(rc, count):
            text = self.check_ours(rc, self.sweep_ours, tiny, label)
            n = text.count("is too old. Remove it")
            if n != count // 2 + count // 10 or "Failed to clear statdir" in text:
                raise BenchError(f"{label}: the log shows {n} removals")
            check_dir(self.sweep_ours, f"{label}, qorvandstat")

        def check_find(rc):
            if rc != 0:
                raise BenchError(f"{label}: find exited {rc}: {self.runner.errors()}")
            check_dir(self.sweep_find, f"{label}, find")

        runs = 3 if self.quick else 7
        ours = (lambda: prep(self.sweep_ours, entries, True), self.ours_cmd(tiny), self.sweep_ours, None,
                lambda rc: check_ours(rc, entries))
        base = (lambda: prep(self.sweep_find, entries, False), self.find_cmd(), self.sweep_find, self.find_env,
                check_find)
        times = self.interleaved(runs, ours, base)
        if state[self.sweep_ours] != state[self.sweep_find]:
            raise BenchError(f"{label}: the two sides were given different stat dirs")
        self.checks.append(f"{label}: both sides leave the same {entries - removed:,} entries")

        mem = {}
        for count in (small, entries):
            values = []
            for _ in range(3):
                prep(self.sweep_ours, count, True)
                values.append(self.runner.peak_rss(self.ours_cmd(tiny), self.sweep_ours))
                check_ours(0, count)
            mem[count] = median(values)
        prep(self.sweep_find, entries, False)
        find_rss = self.runner.peak_rss(self.find_cmd(), self.sweep_find, self.find_env)
        check_find(0)

        t_ours, t_find = median(times["ours"]), median(times["base"])
        ratio = t_ours / t_find
        self.rows.append((f"sweep {entries:,} entries ({removed:,} stale): wall time (median of {runs})",
                          fmt_time(t_ours), f"{fmt_time(t_find)} (find -delete)", f"{ratio:.2f}×", "≤ 1.0×",
                          verdict(ratio <= 1.0)))
        self.rows.append((f"sweep {entries:,} entries: peak memory (median of 3)", fmt_mib(mem[entries]),
                          fmt_mib(find_rss), f"{mem[entries] / find_rss:.2f}×", "—", "—"))
        delta = mem[entries] - mem[small]
        self.rows.append((f"sweep: peak memory at {small:,} vs {entries:,} entries",
                          f"{fmt_mib(mem[small])} → {fmt_mib(mem[entries])}", "—", f"{delta:+,.0f} KiB",
                          "within 1 MiB", verdict(abs(delta) <= 1024)))

    # -- report

    def header(self):
        def first_line(cmd):
            try:
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
                return ((out.stdout or out.stderr).strip().splitlines() or ["?"])[0]
            except OSError:
                return "?"

        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem_kib = int(f.readline().split()[1])
        compiler = "?"
        try:
            with open(os.path.join(self.build, "CMakeCache.txt")) as f:
                for line in f:
                    if line.startswith("CMAKE_CXX_COMPILER:"):
                        compiler = first_line([line.split("=", 1)[1].strip(), "--version"])
        except OSError:
            pass
        lines = [
            f"## qorvandstat benchmark ({'quick' if self.quick else 'full'})",
            "",
            f"- when: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; "
            f"load average at start {self.args.load}",
            f"- machine: {platform.system()} {platform.release()} {platform.machine()}, {cpu}, "
            f"{os.cpu_count()} CPUs, {mem_kib / 1024 / 1024:.1f} GiB",
            f"- build: Release, {compiler}",
            f"- baseline: {first_line([self.curl, '-V'])}; {first_line([self.find, '--version'])}",
            f"- sink: {first_line([self.nginx, '-v'])} on 127.0.0.1:{PORT}, {self.args.network}",
            "- ratio = qorvandstat / baseline, both measured interleaved in this run; "
            "peak memory is `/usr/bin/time -f %M`",
        ]
        return "\n".join(lines)

    def report(self):
        out = [self.header(), ""]
        if self.checks:
            out.append(f"Checks passed: {len(self.checks)} (every upload decoded at the sink with urllib.parse: "
                       "one POST, fields hostid, manager, data exactly as sent; sweep survivors identical).")
        if self.skipped:
            out.append("Not run (time budget): " + ", ".join(self.skipped) + ".")
        out.append("")
        out.append("| measure | qorvandstat | baseline | ratio | target | verdict |")
        out.append("|---|---|---|---|---|---|")
        for row in self.rows:
            out.append("| " + " | ".join(row) + " |")
        return "\n".join(out)

    def run(self):
        only = set(self.args.only.split(",")) if self.args.only else {"micro", "startup", "upload", "sweep"}
        if "micro" in only:
            self.micro_bench()
        if not only & {"startup", "upload", "sweep"}:
            return self.report()
        if self.check_pass("upload" in only):
            self.sink.start(capture=False)
            try:
                if "startup" in only:
                    self.startup()
                if "upload" in only:
                    self.upload()
                if "sweep" in only:
                    self.sweep()
            finally:
                self.sink.stop()
        return self.report()


def cleanup(work):
    """Removes the bulky files of the run (content, bodies, stat dirs), keeping
    the logs of the runs and of the sink."""
    for sub in ("data", "up-ours", "up-curl", "sweep-ours", "sweep-find", "micro", "sink/capture", "sink/body"):
        shutil.rmtree(os.path.join(work, sub), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the bench/ directory")
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="", help="comma-separated cases: micro, startup, upload, sweep")
    parser.add_argument("--budget", type=float, default=480, help="seconds for the measurements")
    parser.add_argument("--network", default="host loopback")
    parser.add_argument("--load", default="?")
    args = parser.parse_args()
    for var in PROXY_VARS:
        os.environ.pop(var, None)

    bench = Bench(args)

    def on_signal(signum, frame):
        bench.sink.stop()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        table = bench.run()
    except BenchError as e:
        bench.sink.stop()
        log(f"FAILED: {e}")
        return 1
    finally:
        bench.sink.stop()
        os.chdir(args.work)
        cleanup(args.work)
    print(table, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
