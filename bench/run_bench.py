#!/usr/bin/env python3
"""The benchmark of qorvandstat; scripts/bench builds it and runs this.

Measures the command side by side with standard tools doing the same work
(bench/README.md says what each row compares, and why the runs are
interleaved). hyperfine starts and times every run (--prepare, --runs,
--export-json), /usr/bin/time -f %M reports peak memory; what is left here is
what no tool does: the HTTPS sink and the decoded-body check of what reached
it, the stat dir of 100,000 entries (bench/stat_dir.py), the interleaving, the
medians and the table with its targets.
"""

import argparse
import datetime
import hashlib
import json
import mmap
import multiprocessing
import os
import platform
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

import gen_content
import stat_dir

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
PORT = 8443
URL = f"https://localhost:{PORT}/qorvand"
PANEL = "qorvand"
STAT = "var/qorstat/host.stat"
LOG = "var/log/qorvandstat.log"
SENT = f"Data for '{PANEL}' successfully sent on 1 try (code 200)"
HERE = os.path.dirname(os.path.abspath(__file__))
# The whole job: a statistics file of 1 KiB in a stat dir of 1,000 entries,
# a tenth of them stale statistics files; the same job as a shell script.
JOB_SIZE = KIB
JOB_ENTRIES = 1000
JOB_STALE = 100
# A file the script cannot send: curl's --data-urlencode refuses a value
# whose encoded form reaches 24,000,000 bytes, about 11.4 MiB of the bench's
# content, of which half the bytes are escaped.
JOB_LARGE = 12 * MIB
SCRIPT = os.path.join(HERE, "stat_job.sh")
# The label of a row measured with the trust store of one certificate.
ONE_CERT = ", one-certificate store"


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """SIGTERM or SIGINT reached the bench (scripts/bench's hard time limit,
    or the user): it stops where it is and reports what it measured. Not an
    Exception, so that nothing on the way mistakes it for a failure of its
    own and carries on."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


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


# ---------------------------------------------------------------- the sink

class Sink:
    """nginx on 127.0.0.1:8443, one process started and stopped by its id;
    with `capture`, it keeps every body it reads in a file of its own."""

    def __init__(self, nginx, prefix, cert, key):
        self.nginx = nginx
        self.prefix = prefix
        self.cert = cert
        self.key = key
        self.proc = None
        self.capture_dir = os.path.join(prefix, "capture")
        self.access_log = os.path.join(prefix, "access.log")

    def start(self, capture):
        if _port_open():
            raise BenchError(f"something already listens on 127.0.0.1:{PORT}")
        for sub in ("www", "body", "tmp", "capture"):
            os.makedirs(os.path.join(self.prefix, sub), exist_ok=True)
        with open(os.path.join(self.prefix, "www", "qorvand"), "w") as f:
            f.write("ok\n")
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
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
        while time.monotonic() < deadline and self.proc.poll() is None:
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

    def requests(self, at_least=0):
        """The requests of the access log as (method, uri, status, length).
        nginx logs a request when it is done with the connection, which can be
        a moment after the client has its answer: waits up to 5 s for
        `at_least` of them."""
        deadline = time.monotonic() + 5
        while True:
            try:
                with open(self.access_log) as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                lines = []
            if len(lines) >= at_least or time.monotonic() > deadline:
                return [tuple(line.split()) for line in lines]
            time.sleep(0.05)

    def captured(self):
        if not os.path.isdir(self.capture_dir):
            return []
        return sorted(os.path.join(self.capture_dir, n) for n in os.listdir(self.capture_dir))


def expect_requests(sink, before, want, label):
    """The sink got exactly `want` ({Content-Length: count}) since request
    `before`, each a POST /qorvand answered 200."""
    got = {}
    for request in sink.requests(before + sum(want.values()))[before:]:
        if request[:3] != ("POST", "/qorvand", "200") or len(request) != 4:
            raise BenchError(f"{label}: unexpected request at the sink: {' '.join(request)}")
        got[request[3]] = got.get(request[3], 0) + 1
    if got != want:
        raise BenchError(f"{label}: the sink got {got} (Content-Length: count), expected {want}")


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


def _parse(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True, encoding="latin-1",
                                  errors="strict")


def decode_form(path, workers):
    """The fields of the form body in `path`, in order, as (name, value):
    the value as bytes, but for the last field (size, sha256) of its bytes,
    decoded in parallel chunks when the body is large."""
    size = os.path.getsize(path)
    if size <= 32 * MIB:
        with open(path, "rb") as f:
            fields = [(k, v.encode("latin-1")) for k, v in _parse(f.read().decode("ascii"))]
        if not fields:
            raise BenchError("an empty form")
        last = fields[-1][1]
        return fields[:-1] + [(fields[-1][0], (len(last), hashlib.sha256(last).hexdigest()))]
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as body:
        last_amp = body.rfind(b"&")
        eq = body.find(b"=", last_amp + 1)
        if last_amp < 0 or eq < 0:
            raise BenchError("a large body without '&', or without '=' in its last field")
        head = [(k, v.encode("latin-1")) for k, v in _parse(body[:last_amp].decode("ascii"))]
        name = urllib.parse.unquote(body[last_amp + 1:eq].decode("ascii").replace("+", " "))
        # Cut the value into chunks, never inside a %XX escape.
        cuts = [eq + 1]
        pos = eq + 1 + 8 * MIB
        while pos < size:
            pos -= 1 if body[pos - 1] == ord("%") else 2 if body[pos - 2] == ord("%") else 0
            cuts.append(pos)
            pos += 8 * MIB
        cuts.append(size)
    h = hashlib.sha256()
    total = 0
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for part in pool.imap(_decode_range, [(path, a, b) for a, b in zip(cuts, cuts[1:])]):
            h.update(part)
            total += len(part)
    return head + [(name, (total, h.hexdigest()))]


# ---------------------------------------------------------------- the bench

def fmt_time(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


def fmt_size(n):
    return f"{n // MIB} MiB" if n >= MIB else f"{n // KIB} KiB"


def verdict(ok):
    return "met" if ok else "missed"


def sh(*argv):
    return shlex.join(argv)


class Side:
    """One side of a row: the commands hyperfine times one after the other,
    each with its --prepare; the side's time is their sum."""

    def __init__(self, name, *steps):
        self.name = name
        self.steps = steps  # (command, prepare)


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.build = args.build
        self.work = args.work
        self.launcher = os.path.join(self.build, "qorvandstat")
        # The trust stores that scripts/bench made: host/ the size of a
        # host's, one/ the bench CA alone; `current` names the one in use.
        self.trust = args.trust
        self.stores = {"host": os.path.join(self.trust, "host", "ca-certificates.crt"),
                       "one": os.path.join(args.pki, "ca.pem")}
        self.store_size = {name: self._count_certificates(path) for name, path in self.stores.items()}
        self.ca = self.stores["host"]
        self.curl = shutil.which("curl") or "/usr/bin/curl"
        self.find = shutil.which("find") or "/usr/bin/find"
        self.hyperfine_bin = shutil.which("hyperfine") or "/usr/bin/hyperfine"
        self.python = sys.executable
        self.deadline = time.monotonic() + args.budget
        self.workers = max(1, min(8, os.cpu_count() or 1))
        self.rows = []
        self.checks = []
        # What the time budget left out: cases not begun, and the rounds or
        # figures that a case begun before the end did without.
        self.skipped = []
        self.shortened = []
        # The cases begun, in order, and how the bench ended when it did not
        # get through them: (what stopped it, whether the last one begun was
        # left unfinished).
        self.begun = []
        self.ended_early = None
        self.status = 0  # of the bench: 1 when a run went wrong, 128 + N when signal N stopped it
        self.lengths = {}
        for d in ("logs", "data", "sink", "micro"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.sink = Sink(args.nginx, os.path.join(self.work, "sink"), os.path.join(args.pki, "server.pem"),
                         os.path.join(args.pki, "server.key"))
        self.host_id = os.urandom(16).hex()
        # The command runs in its own working directory, with a stat dir and
        # its own host identifier file (the build reads etc/machine-id there);
        # each baseline has a directory of its own, named by absolute paths.
        self.ours_dir = self._dir("up-ours", with_id=True)
        self.curl_dir = self._dir("up-curl", with_id=False)
        self.sweep_ours = self._dir("sweep-ours", with_id=True)
        self.sweep_find = self._dir("sweep-find", with_id=False)
        # Both sides of the whole job run in one working directory, on the
        # same stat dir and host identifier file, each run checked by the
        # --prepare of the next.
        self.job_dir = self._dir("job", with_id=True)
        self.job_stat_dir = os.path.join(self.job_dir, "var", "qorstat")
        self.script_env = dict(os.environ, QORSTAT_URL=URL, QORSTAT_CA=self.ca, QORSTAT_HOST_ID="etc/machine-id")

    @staticmethod
    def _count_certificates(path):
        with open(path) as f:
            return sum(1 for line in f if line.startswith("-----BEGIN CERTIFICATE-----"))

    def use_store(self, name):
        """Makes trust store `name` the one that both sides verify the sink
        with: the command's directory (the link `current`, which the build
        reads) and curl's CA file."""
        link = os.path.join(self.trust, "current")
        os.symlink(name, link + ".new")
        os.replace(link + ".new", link)
        self.ca = self.stores[name]
        self.script_env["QORSTAT_CA"] = self.ca

    def _dir(self, name, with_id):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.join(path, "var", "qorstat"), exist_ok=True)
        if with_id:
            os.makedirs(os.path.join(path, "etc"), exist_ok=True)
            with open(os.path.join(path, "etc", "machine-id"), "w") as f:
                f.write(self.host_id + "\n")
        return path

    def time_left(self, label):
        """Whether case `label` may begin: the budget is not spent. A case that
        begins is noted, and one that may not, as left out."""
        if time.monotonic() < self.deadline:
            self.begun.append(label)
            return True
        self.skipped.append(label)
        log(f"time budget spent: {label} not run")
        return False

    def out_of_time(self, what):
        """Whether the budget is spent, inside a case: `what` it does next is
        then left out, and noted."""
        if time.monotonic() < self.deadline:
            return False
        self.shortened.append(what)
        log(f"time budget spent: {what} left out")
        return True

    def median_of(self, done, rounds):
        """The words for a median of `done` of the `rounds` rounds asked."""
        return f"median of {done}" if done == rounds else f"median of {done} of {rounds}, budget spent"

    # -- timing

    def hyperfine(self, cwd, steps, warmup, env=None):
        """One hyperfine run of each of `steps` [(command, prepare)], in this
        order, in `cwd` (and with `env`), after `warmup` runs; returns the
        times in seconds. No shell: hyperfine starts each command itself
        (-N)."""
        out = os.path.join(self.work, "logs", "hyperfine.json")
        argv = [self.hyperfine_bin, "-N", "--style", "basic", "--runs", "1", "--warmup", str(warmup),
                "--export-json", out]
        for _, prepare in steps:
            argv += ["--prepare", prepare]
        argv += [command for command, _ in steps]
        with open(os.path.join(self.work, "logs", "hyperfine.out"), "w+") as report:
            rc = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=report,
                                stderr=report).returncode
            if rc != 0:
                report.seek(0)
                raise BenchError(f"hyperfine failed (status {rc}): {report.read()[-2000:]}")
        with open(out) as f:
            return [result["times"][0] for result in json.load(f)["results"]]

    def interleaved(self, cwd, ours, base, rounds, warmup=0, env=None, label=""):
        """`rounds` runs of each side, one of each a round, which side goes
        first swapped every round, after `warmup` runs; returns the medians
        and the number of rounds run. Once the time budget is spent no
        further round begins: the medians are then those of the rounds run
        (one at least), and the rounds left out are noted for `label`."""
        times = {ours.name: [], base.name: []}
        for i in range(rounds):
            if i > 0 and self.out_of_time(f"{label}: rounds {i + 1} to {rounds}"):
                break
            sides = [ours, base] if i % 2 == 0 else [base, ours]
            got = iter(self.hyperfine(cwd, [step for side in sides for step in side.steps], warmup if i == 0 else 0,
                                      env))
            for side in sides:
                times[side.name].append(sum(next(got) for _ in side.steps))
        return statistics.median(times[ours.name]), statistics.median(times[base.name]), len(times[ours.name])

    def peak_rss(self, argv, cwd, prepare=None):
        """Peak RSS in KiB, as /usr/bin/time -f %M reports it."""
        if prepare:
            subprocess.run(prepare, shell=True, cwd=cwd, check=True)
        report = os.path.join(self.work, "logs", "time.out")
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise BenchError(f"{argv[0]} failed with status {done.returncode} in the memory run: "
                             f"{done.stderr.decode(errors='replace')[-1000:]}")
        with open(report) as f:
            return int(f.read().split()[-1])

    # -- commands

    def ours(self, stat=STAT):
        return [self.launcher, PANEL, stat]

    def ours_prepare(self, content=None):
        """Puts the statistics file in place; an empty one without `content`."""
        if content is None:
            return sh("touch", STAT)
        return sh("cp", content, STAT)

    def baseline(self, size, body):
        """The baseline of an upload, as (argv of the upload, its name)."""
        stat = os.path.join(self.curl_dir, STAT)
        curl = [self.curl, "-q", "-sS", "--cacert", self.ca, "-o", "/dev/null"]
        if size is None:
            return curl + ["-d", "", URL], "curl -d ''"
        if size <= 8 * MIB:
            return curl + ["--data-urlencode", f"hostid={self.host_id}", "--data-urlencode", f"manager={PANEL}",
                           "--data-urlencode", f"data@{stat}", URL], "curl --data-urlencode"
        # curl --data-urlencode gives up at 64 MiB and above: the body is
        # encoded beforehand.
        return curl + ["--data-binary", f"@{body}", URL], "curl --data-binary, pre-encoded"

    def find_cmd(self):
        return [self.find, os.path.join(self.sweep_find, "var", "qorstat"), "-maxdepth", "1", "-type", "f", "(",
                "-name", "*.stat", "-o", "-name", "qor*.raw", ")", "-mmin", "+4319", "-delete"]

    def ours_log(self, workdir):
        try:
            with open(os.path.join(workdir, LOG), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def reset_log(self, workdir):
        if os.path.lexists(os.path.join(workdir, LOG)):
            os.unlink(os.path.join(workdir, LOG))

    def expect_sent(self, workdir, runs, label):
        """Each of `runs` runs of the command since its log was reset sent on
        its first try and deleted its statistics file."""
        text = self.ours_log(workdir)
        if text.count(SENT) != runs or os.path.lexists(os.path.join(workdir, STAT)):
            raise BenchError(f"{label}: {text.count(SENT)} first-try uploads in the log of {runs} runs, "
                             f"or the statistics file left in place: {text[-1500:]}")

    # -- micro benchmarks

    def micro_bench(self):
        if not self.time_left("micro benchmarks"):
            return
        log("micro benchmarks")
        out = os.path.join(self.work, "micro", "micro.json")
        done = subprocess.run([os.path.join(self.build, "micro_bench"),
                               f"--benchmark_min_time={'0.1' if self.quick else '0.5'}",
                               "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                               f"--benchmark_out={out}", "--benchmark_out_format=json"],
                              cwd=self.work, env=dict(os.environ, TMPDIR=os.path.join(self.work, "micro")),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise BenchError(f"micro_bench exited {done.returncode}: {done.stderr.decode(errors='replace')[-1000:]}")
        with open(out) as f:
            med = {b["run_name"]: b for b in json.load(f)["benchmarks"] if b.get("aggregate_name") == "median"}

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

    # -- the check pass

    def upload_sizes(self):
        return [KIB, MIB] if self.quick else [KIB, MIB, 8 * MIB, 64 * MIB, 256 * MIB]

    def prepare_data(self, size):
        content = os.path.join(self.work, "data", f"content-{size}.bin")
        body = os.path.join(self.work, "data", f"body-{size}.bin")
        if not os.path.exists(body):
            gen_content.generate(size, content, body, self.host_id, PANEL)
        return content, body

    def verify_capture(self, label, content, with_form):
        """The one body the sink kept: the form of the host identifier, the
        panel name and the file, decoded with urllib.parse (or, for curl -d
        '', nothing). Returns its size."""
        files = self.sink.captured()
        if len(files) != 1:
            raise BenchError(f"{label}: the sink kept {len(files)} bodies, expected 1")
        size = os.path.getsize(files[0])
        if with_form:
            fields = decode_form(files[0], self.workers)
            if [k for k, _ in fields] != ["hostid", "manager", "data"]:
                raise BenchError(f"{label}: form fields {[k for k, _ in fields]}, expected hostid, manager, data")
            if [v for _, v in fields[:2]] != [self.host_id.encode(), PANEL.encode()]:
                raise BenchError(f"{label}: hostid and manager are {[v[:80] for _, v in fields[:2]]}")
            want = _file_digest(content) if content else (0, hashlib.sha256(b"").hexdigest())
            if fields[2][1] != want:
                raise BenchError(f"{label}: the data field ({fields[2][1][0]} bytes) differs from the file "
                                 f"({want[0]} bytes)")
        elif size != 0:
            raise BenchError(f"{label}: curl -d '' sent a body of {size} bytes")
        os.unlink(files[0])
        return size

    def job_prepare(self, side, entries=JOB_ENTRIES, stale=JOB_STALE, content=None):
        """The --prepare of a side of the whole job, as a command."""
        argv = [self.python, os.path.join(HERE, "stat_dir.py"), self.job_stat_dir, str(entries), "--stale",
                str(stale), "--file", os.path.join(self.job_dir, STAT), "--content",
                content or self.prepare_data(JOB_SIZE)[0]]
        if side == "ours":
            argv += ["--log", os.path.join(self.job_dir, LOG), "--removed", str(stale)]
        return sh(*argv)

    def job_argv(self, side):
        return self.ours() if side == "ours" else [SCRIPT, PANEL, STAT]

    def job_run(self, side, label, entries=JOB_ENTRIES, stale=JOB_STALE, content=None):
        """One run of a side of the whole job in its stat dir, made anew;
        returns its standard error, which the command never writes to."""
        subprocess.run(self.job_prepare(side, entries, stale, content), shell=True, cwd=self.job_dir, check=True)
        done = subprocess.run(self.job_argv(side), cwd=self.job_dir, env=self.script_env, stdin=subprocess.DEVNULL,
                              capture_output=True)
        if done.returncode != 0:
            raise BenchError(f"{label}: exited {done.returncode}: "
                             f"{(done.stderr + done.stdout).decode(errors='replace')[-1500:]}")
        if done.stdout or (side == "ours" and done.stderr):
            raise BenchError(f"{label}: wrote to standard output or error: "
                             f"{(done.stdout + done.stderr).decode(errors='replace')[-500:]}")
        return done.stderr

    def job_left(self, label):
        """What the last run of the whole job left: the entries a correct
        sweep keeps, the statistics file gone and, after the command, its log."""
        error = stat_dir.check(self.job_stat_dir)
        if error:
            raise BenchError(f"{label}: {error}")
        os.unlink(self.job_stat_dir + ".expected")

    def check_job(self):
        """The whole job, once a side: the body decoded at the sink, the
        entries left; then the large file that the script cannot send."""
        content = self.prepare_data(JOB_SIZE)[0]
        for side in ("ours", "base"):
            label = f"check whole job, {'qorvandstat' if side == 'ours' else 'stat_job.sh'}"
            before = len(self.sink.requests())
            stderr = self.job_run(side, label)
            if stderr:
                raise BenchError(f"{label}: wrote to standard error: {stderr.decode(errors='replace')[-1500:]}")
            kept = self.verify_capture(label, content, with_form=True)
            expect_requests(self.sink, before, {str(kept): 1}, label)
            self.job_left(label)
            self.lengths[("job", side)] = str(kept)
            self.checks.append(label)
        if self.lengths[("job", "ours")] != self.lengths[("job", "base")]:
            log(f"whole job: the bodies differ in length ({self.lengths[('job', 'ours')]} and "
                f"{self.lengths[('job', 'base')]} bytes), decoded alike")

        large = os.path.join(self.work, "data", f"content-{JOB_LARGE}.bin")
        if not os.path.exists(large):
            gen_content.generate(JOB_LARGE, large)
        label = f"check whole job, {fmt_size(JOB_LARGE)}, qorvandstat"
        before = len(self.sink.requests())
        self.job_run("ours", label, 0, 0, large)
        kept = self.verify_capture(label, large, with_form=True)
        expect_requests(self.sink, before, {str(kept): 1}, label)
        self.job_left(label)
        self.checks.append(label)
        label = f"check whole job, {fmt_size(JOB_LARGE)}, stat_job.sh"
        before = len(self.sink.requests())
        stderr = self.job_run("base", label, 0, 0, large)
        requests = self.sink.requests()[before:]
        if requests or self.sink.captured() or not stderr:
            raise BenchError(f"{label}: expected curl to refuse the file and nothing to reach the sink; "
                             f"{len(requests)} requests, standard error {stderr.decode(errors='replace')[-500:]!r}")
        self.job_left(label)
        self.checks.append(f"{label}: refused by curl, removed unsent")

    def check_pass(self, with_uploads, with_job):
        """With the capturing sink: one run per size and side, its body decoded."""
        log("check pass: the sink keeps the bodies, decoded with urllib.parse")
        self.sink.start(capture=True)
        try:
            if with_job:
                if not self.time_left("check of the whole job"):
                    return False
                self.check_job()
            cases = [(None, "start-up")] + ([(size, fmt_size(size)) for size in self.upload_sizes()]
                                            if with_uploads else [])
            for size, name in cases:
                if not self.time_left(f"check of {name}"):
                    return False
                content, body = (None, None) if size is None else self.prepare_data(size)
                base_argv, _ = self.baseline(size, body)
                for side, argv, cwd in (("ours", self.ours(), self.ours_dir), ("base", base_argv, self.curl_dir)):
                    label = f"check {name}, {'qorvandstat' if side == 'ours' else 'baseline'}"
                    before = len(self.sink.requests())
                    self.reset_log(cwd)
                    subprocess.run(self.ours_prepare(content) if side == "ours" or size else "true", shell=True,
                                   cwd=cwd, check=True)
                    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
                    if done.returncode != 0 or (side == "base" and done.stderr):
                        raise BenchError(f"{label}: exited {done.returncode}: "
                                         f"{(done.stderr + done.stdout).decode(errors='replace')[-1500:]}")
                    if side == "ours":
                        self.expect_sent(cwd, 1, label)
                    kept = self.verify_capture(label, content, with_form=side == "ours" or size is not None)
                    expect_requests(self.sink, before, {str(kept): 1}, label)
                    self.lengths[(name, side)] = str(kept)
                    self.checks.append(label)
            return True
        finally:
            self.sink.stop()

    def requests_of(self, name, runs):
        """{Content-Length: count} of `runs` runs of either side of case `name`."""
        want = {}
        for side in ("ours", "base"):
            want[self.lengths[(name, side)]] = want.get(self.lengths[(name, side)], 0) + runs
        return want

    # -- the rows

    def upload(self, one_cert=False):
        rounds_for = {KIB: 21, MIB: 11, 8 * MIB: 9, 64 * MIB: 7, 256 * MIB: 5}
        targets = {KIB: 0.6, MIB: 0.8, 8 * MIB: 0.8, 64 * MIB: 1.3, 256 * MIB: 1.3}
        for size in [KIB] if one_cert else self.upload_sizes():
            name = fmt_size(size)
            row = f"upload {name}{ONE_CERT if one_cert else ''}"
            if not self.time_left(row):
                continue
            log(row)
            content, body = self.prepare_data(size)
            base_argv, base_name = self.baseline(size, body)
            curl_stat = os.path.join(self.curl_dir, STAT)
            # The command deletes the file it sent; so does the baseline, with
            # rm after curl, timed as a command of its own.
            # rm's --prepare puts the file back only for a warm-up run.
            ours = Side("ours", (sh(*self.ours()), self.ours_prepare(content)))
            put = sh("cp", content, curl_stat)
            base = Side("base", (sh(*base_argv), put),
                        (sh("rm", curl_stat), sh("sh", "-c", f"test -e {shlex.quote(curl_stat)} || {put}")))
            rounds, warmup = rounds_for[size], 1 if size <= 8 * MIB else 0
            before = len(self.sink.requests())
            self.reset_log(self.ours_dir)
            t_ours, t_base, done = self.interleaved(self.ours_dir, ours, base, rounds, warmup, label=row)
            self.expect_sent(self.ours_dir, done + warmup, f"upload {name}")
            ours_rss = self.peak_rss(self.ours(), self.ours_dir, self.ours_prepare(content))
            base_rss = self.peak_rss(base_argv, self.curl_dir, sh("cp", content, curl_stat))
            expect_requests(self.sink, before, self.requests_of(name, done + warmup + 1), f"upload {name}")

            ratio = t_ours / t_base
            target = ("—", "—") if one_cert else (f"≤ {targets[size]}×", verdict(ratio <= targets[size]))
            self.rows.append((f"{row}: wall time ({self.median_of(done, rounds)})", fmt_time(t_ours),
                              f"{fmt_time(t_base)} ({base_name})", f"{ratio:.2f}×") + target)
            limit = (size + os.path.getsize(body)) / KIB + 16 * KIB
            self.rows.append((f"{row}: peak memory", f"{fmt_mib(ours_rss)} ({ours_rss * KIB / size:,.1f}× file)",
                              fmt_mib(base_rss), f"{ours_rss / base_rss:.2f}×",
                              f"≤ {fmt_mib(limit)} (file + body + 16 MiB)", verdict(ours_rss <= limit)))

    def job(self, one_cert=False):
        label = f"whole job{ONE_CERT if one_cert else ''}"
        if not self.time_left(label):
            return
        log(f"{label}: {fmt_size(JOB_SIZE)} among {JOB_ENTRIES:,} entries, against {os.path.basename(SCRIPT)}")
        rounds, warmup = (11 if self.quick or one_cert else 21), 1
        before = len(self.sink.requests())
        t_ours, t_script, done = self.interleaved(
            self.job_dir, Side("ours", (sh(*self.job_argv("ours")), self.job_prepare("ours"))),
            Side("base", (sh(*self.job_argv("base")), self.job_prepare("base"))), rounds, warmup, self.script_env,
            label)
        self.job_left(label)
        expect_requests(self.sink, before, self.requests_of("job", done + warmup), label)
        self.checks.append(f"{label}: both sides send the same form and leave the same "
                           f"{JOB_ENTRIES - JOB_STALE:,} entries, every run")
        ratio = t_ours / t_script
        self.rows.append((f"{label}: {fmt_size(JOB_SIZE)} file, stat dir of {JOB_ENTRIES:,} entries "
                          f"({JOB_STALE} stale): wall time ({self.median_of(done, rounds)})", fmt_time(t_ours),
                          f"{fmt_time(t_script)} (bench/stat_job.sh: curl --data-urlencode, rm, find -delete)",
                          f"{ratio:.2f}×") + (("—", "—") if one_cert else ("≤ 0.55×", verdict(ratio <= 0.55))))
        if one_cert:
            return
        self.rows.append(("whole job: what the script does not do",
                          f"sends a file of {fmt_size(JOB_LARGE)} (half of its bytes escaped); logs the job "
                          f"({JOB_STALE + 3} records here)",
                          "curl refuses a value that encodes to 24,000,000 bytes or more, and the file is removed "
                          "unsent; no log", "—", "—", "not compared"))

    def startup(self, one_cert=False):
        label = f"start-up{ONE_CERT if one_cert else ''}"
        if not self.time_left(label):
            return
        log(label)
        rounds, warmup = (15 if self.quick or one_cert else 31), 2
        base_argv, base_name = self.baseline(None, None)
        before = len(self.sink.requests())
        self.reset_log(self.ours_dir)
        t_ours, t_base, done = self.interleaved(self.ours_dir,
                                                Side("ours", (sh(*self.ours()), self.ours_prepare())),
                                                Side("base", (sh(*base_argv), "true")), rounds, warmup, label=label)
        self.expect_sent(self.ours_dir, done + warmup, "start-up")
        expect_requests(self.sink, before, self.requests_of("start-up", done + warmup), "start-up")
        ratio = t_ours / t_base
        self.rows.append((f"{label}: empty file, empty stat dir, wall time ({self.median_of(done, rounds)})",
                          fmt_time(t_ours),
                          f"{fmt_time(t_base)} ({base_name})", f"{ratio:.2f}×")
                         + (("—", "—") if one_cert else ("≤ 0.6×", verdict(ratio <= 0.6))))

    def sweep(self):
        entries = 10000 if self.quick else 100000
        small = 1000
        label = f"sweep {entries:,}"
        if not self.time_left(label):
            return
        log(f"sweep of {entries:,} entries")
        removed = entries // 2 + entries // 10
        tiny = "var/qorstat/tiny.stat"
        prepare = os.path.join(HERE, "stat_dir.py")
        ours_dir = os.path.join(self.sweep_ours, "var", "qorstat")
        find_dir = os.path.join(self.sweep_find, "var", "qorstat")

        def prepare_ours(count):
            return sh(self.python, prepare, ours_dir, str(count), "--file", os.path.join(self.sweep_ours, tiny),
                      "--log", os.path.join(self.sweep_ours, LOG), "--removed", str(count // 2 + count // 10))

        def check(path):
            error = stat_dir.check(path)
            if error:
                raise BenchError(f"{label}: {error}")
            os.unlink(path + ".expected")

        rounds = 3 if self.quick else 7
        t_ours, t_find, done = self.interleaved(
            self.sweep_ours, Side("ours", (sh(*self.ours(tiny)), prepare_ours(entries))),
            Side("base", (sh(*self.find_cmd()), sh(self.python, prepare, find_dir, str(entries)))), rounds,
            label=label)
        check(ours_dir)
        check(find_dir)
        self.checks.append(f"{label}: both sides leave the same {entries - removed:,} entries, every run")
        ratio = t_ours / t_find
        self.rows.append((f"sweep {entries:,} entries ({removed:,} stale): wall time "
                          f"({self.median_of(done, rounds)})", fmt_time(t_ours), f"{fmt_time(t_find)} (find -delete)",
                          f"{ratio:.2f}×", "≤ 1.0×", verdict(ratio <= 1.0)))
        # Each run of the memory figures makes a stat dir of its size anew.
        if self.out_of_time(f"{label}: peak memory"):
            return

        mem = {}
        for count in (small, entries):
            values = []
            for _ in range(3):
                values.append(self.peak_rss(self.ours(tiny), self.sweep_ours, prepare_ours(count)))
                check(ours_dir)
            mem[count] = statistics.median(values)
        find_rss = self.peak_rss(self.find_cmd(), self.sweep_find, sh(self.python, prepare, find_dir, str(entries)))
        check(find_dir)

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
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
        with open("/proc/meminfo") as f:
            mem_kib = int(f.readline().split()[1])
        compiler = "?"
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    compiler = first_line([line.split("=", 1)[1].strip(), "--version"])
        return "\n".join([
            f"## qorvandstat benchmark ({'quick' if self.quick else 'full'})",
            "",
            f"- when: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; "
            f"load average at start {self.args.load}",
            f"- machine: {platform.system()} {platform.release()} {platform.machine()}, {cpu}, "
            f"{os.cpu_count()} CPUs, {mem_kib / 1024 / 1024:.1f} GiB",
            f"- build: Release, {compiler}",
            f"- baseline: {first_line([self.curl, '-V'])}; {first_line([self.find, '--version'])}",
            f"- sink: {first_line([self.args.nginx, '-v'])} on 127.0.0.1:{PORT}, in a private network namespace",
            f"- trust store of every TLS row: the size of a host's, {self.store_size['host']} certificates (the "
            "machine's ca-certificates as /etc/ca-certificates.conf selects them, plus the bench CA, made by "
            "update-ca-certificates), in the form that each side reads by default: for curl the bundle, given "
            "as its CA file (--cacert, the form of its default CA file); for qorvandstat the hashed directory "
            "beside it, which it looks the issuer up in, as on a host. The rows marked "
            f"\"{ONE_CERT.strip(', ')}\" use the bench CA alone ({self.store_size['one']} certificate; curl: "
            "--cacert ca.pem; qorvandstat: a hashed directory of that one)",
            f"- timing: {first_line([self.hyperfine_bin, '--version'])}, one run of each side a round, the order "
            "swapped every round; ratio = qorvandstat / baseline; peak memory is `/usr/bin/time -f %M`",
        ])

    def report(self, header, not_reached):
        out = [header, ""]
        if self.checks:
            out.append(f"Checks passed: {len(self.checks)} (every upload decoded at the sink with urllib.parse: "
                       "one POST, fields hostid, manager, data exactly as sent; sweep survivors identical; the "
                       "whole job's two sides decoded alike and leaving the same entries).")
        if self.ended_early:
            reason, unfinished = self.ended_early
            out.append(f"Ended early: {reason}."
                       + (f" Cut short, its figures left out: {self.begun[-1]}." if unfinished else "")
                       + (f" Not reached: {'; '.join(not_reached)}." if not_reached else ""))
        if self.skipped:
            out.append(f"Not run (time budget of {self.args.budget:.0f} s spent): " + "; ".join(self.skipped) + ".")
        if self.shortened:
            out.append("Left out (time budget spent): " + "; ".join(self.shortened) + ".")
        out += ["", "| measure | qorvandstat | baseline | ratio | target | verdict |", "|---|---|---|---|---|---|"]
        out += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(out)

    def planned(self, only):
        """The cases that a run of `only` begins, by the labels that they give
        time_left, in their order."""
        sizes = [fmt_size(size) for size in self.upload_sizes()] if "upload" in only else []
        cases = ["micro benchmarks"] if "micro" in only else []
        if only & {"job", "startup", "upload", "sweep"}:
            cases += (["check of the whole job"] if "job" in only else []) + ["check of start-up"]
            cases += [f"check of {name}" for name in sizes]
            for suffix, upload_sizes in (("", sizes), (ONE_CERT, [fmt_size(KIB)] if sizes else [])):
                cases += [f"whole job{suffix}"] if "job" in only else []
                cases += [f"start-up{suffix}"] if "startup" in only else []
                cases += [f"upload {name}{suffix}" for name in upload_sizes]
            cases += [f"sweep {10000 if self.quick else 100000:,}"] if "sweep" in only else []
        return cases

    def run(self):
        """Runs the cases and returns the report of what they measured, with
        what was left out and why: the time budget, a failure (BenchError)
        or a signal (Stopped), which end the cases where they are."""
        only = set(self.args.only.split(",")) if self.args.only else {"micro", "job", "startup", "upload", "sweep"}
        plan = self.planned(only)
        # Before the cases, so that a report made on a signal starts no program.
        header = self.header()
        start = time.monotonic()
        try:
            self.cases(only)
        except Stopped as e:
            self.ended_early = (f"stopped by {signal.Signals(e.signum).name} after {time.monotonic() - start:.0f} s "
                                f"(time budget {self.args.budget:.0f} s)", bool(self.begun))
            self.status = 128 + e.signum
        except BenchError as e:
            log(f"FAILED: {e}")
            self.ended_early = (f"failed: {e}", False)
            self.status = 1
        # The report is made and printed whatever signal comes now.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        rest = [case for case in plan if case not in self.begun and case not in self.skipped]
        if self.ended_early is None:
            # Cases that the check pass, stopped by the budget, did not lead to.
            self.skipped += rest
            rest = []
        return self.report(header, rest)

    def cases(self, only):
        if "micro" in only:
            self.micro_bench()
        if only & {"job", "startup", "upload", "sweep"} and self.check_pass("upload" in only, "job" in only):
            self.sink.start(capture=False)
            try:
                if "job" in only:
                    self.job()
                if "startup" in only:
                    self.startup()
                if "upload" in only:
                    self.upload()
                # The same connections with a trust store of one certificate,
                # the difference that a host's store makes.
                self.use_store("one")
                try:
                    if "job" in only:
                        self.job(one_cert=True)
                    if "startup" in only:
                        self.startup(one_cert=True)
                    if "upload" in only:
                        self.upload(one_cert=True)
                finally:
                    self.use_store("host")
                if "sweep" in only:
                    self.sweep()
            finally:
                self.sink.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--trust", required=True, help="the trust stores' directory that scripts/bench made")
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default="", help="comma-separated cases: micro, job, startup, upload, sweep")
    parser.add_argument("--budget", type=float, default=480, help="seconds for the measurements")
    parser.add_argument("--load", default="?")
    args = parser.parse_args()

    bench = Bench(args)

    # A signal stops the cases where they are (a program running for one
    # is ended by subprocess); the table of what was measured still comes
    # out, first, before anything slow. A second signal is not taken.
    def on_signal(signum, frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise Stopped(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        print(bench.run(), flush=True)
    finally:
        bench.sink.stop()
        # The bulky files of the run go; the logs of the runs and the sink stay.
        for sub in ("data", "up-ours", "up-curl", "sweep-ours", "sweep-find", "job", "micro", "sink/capture",
                    "sink/body"):
            shutil.rmtree(os.path.join(args.work, sub), ignore_errors=True)
    return bench.status


if __name__ == "__main__":
    sys.exit(main())
