#!/usr/bin/env python3
"""The stat dir of the sweep and whole-job benchmarks, made anew before each
timed run.

  stat_dir.py DIR ENTRIES [--stale N] [--file FILE [--content SOURCE]]
              [--log LOG --removed REMOVED]

First checks what the previous run left in DIR (when it made one): exactly
the entries that a correct sweep keeps (the statistics file gone, too; the
command's lock file aside), and, with LOG, REMOVED removals recorded there.
Then makes DIR anew with ENTRIES
entries, N of them stale (by default 60 %), and the statistics file FILE
(with the bytes of SOURCE, or a short text), removes LOG, and writes beside
DIR what the next check expects. Exits 1, saying why, when a check fails;
hyperfine runs it as the --prepare command of either side, so every timed run
is checked.
"""

import argparse
import json
import os
import random
import shutil
import sys
import time

HOUR = 3600
DAY = 24 * HOUR
REMOVAL = "is too old. Remove it"
SENT = "successfully sent on 1 try (code 200)"
# The runs' lock file, which the command makes in the stat dir and keeps
# there: no entry of the stat dir as the bench made it.
LOCK = ".qorvandstat.lock"


def make_stat_dir(path, entries, now, stale=None):
    """Makes `path` anew with `entries` entries; returns the names that a
    correct sweep leaves. By default half are stale "*.stat", a tenth stale
    "qor*.raw", a fifth fresh "*.stat", a fifth stale entries that are no
    statistics files ("*.txt", "x*.raw", "qor*.rawx", "*.stat~", "*.STAT", a
    few symbolic links and directories named "*.stat"). With `stale`, that
    many are stale statistics files (five in six "*.stat"), a fifth are the
    other entries and the rest fresh "*.stat". Stale is 3 days 1 hour to 9
    days old and fresh 1 day to 2 days 23 hours: an age rule a day off on
    either side leaves other entries, while the hour on each side of the
    72-hour bound keeps find's rounding of -mmin or -mtime from mattering."""
    if os.path.lexists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    if stale is None:
        stale_stat = entries // 2
        stale_raw = entries // 10
        fresh = entries // 5
    else:
        stale_raw = stale // 6
        stale_stat = stale - stale_raw
        fresh = entries - stale - entries // 5
    other = entries - stale_stat - stale_raw - fresh
    links = min(5, other // 100)
    dirs = min(5, other // 100)
    plain = other - links - dirs
    kinds = ([("stale", f"s{i:06d}.stat") for i in range(stale_stat)]
             + [("stale", f"qor{i:06d}.raw") for i in range(stale_raw)]
             + [("fresh", f"f{i:06d}.stat") for i in range(fresh)])
    other_names = ("notes{:06d}.txt",) * 4 + ("x{:06d}.raw",) * 3 + ("qor{:06d}.rawx", "s{:06d}.stat~",
                                                                      "u{:06d}.STAT")
    kinds += [("file", other_names[i % 10].format(i)) for i in range(plain)]
    kinds += [("link", f"link{i}.stat") for i in range(links)]
    kinds += [("dir", f"dir{i}.stat") for i in range(dirs)]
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
            age = (DAY + rng.randrange(2 * DAY - HOUR) if kind == "fresh"
                   else 3 * DAY + HOUR + rng.randrange(6 * DAY - HOUR))
            t = int((now - age) * 1e9)
            os.utime(name, ns=(t, t), dir_fd=dfd, follow_symlinks=False)
            if kind != "stale":
                survivors.add(name)
    finally:
        os.close(dfd)
    return survivors


def check(path):
    """Checks what the last run left against what `prepare` expected of it;
    returns an error text, or None."""
    try:
        with open(path + ".expected") as f:
            expected = json.load(f)
    except FileNotFoundError:
        return None
    left = set(os.listdir(path)) - {LOCK}
    want = set(expected["survivors"])
    if left != want:
        return f"{path}: wrong entries left (extra {sorted(left - want)[:5]}, missing {sorted(want - left)[:5]})"
    log = expected["log"]
    if log:
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if SENT not in text or "Failed" in text:
            return f"{log}: no first-try upload, or a failure: {text[-500:]!r}"
        if text.count(REMOVAL) != expected["removed"]:
            return f"{log}: {text.count(REMOVAL)} removals recorded, expected {expected['removed']}"
    return None


def prepare(path, entries, stat_file=None, log=None, removed=0, stale=None, content=None):
    error = check(path)
    if error:
        return error
    survivors = make_stat_dir(path, entries, time.time(), stale)
    if stat_file and content:
        shutil.copyfile(content, stat_file)
    elif stat_file:
        with open(stat_file, "wb") as f:
            f.write(b"cpu=12.5&mem=73%\nsites=3\n")
    if log and os.path.lexists(log):
        os.unlink(log)
    with open(path + ".expected", "w") as f:
        json.dump({"survivors": sorted(survivors), "log": log, "removed": removed}, f)
    os.sync()
    return None


def main(argv):
    parser = argparse.ArgumentParser(prog="stat_dir.py", description="The stat dir of a benchmark run.")
    parser.add_argument("dir")
    parser.add_argument("entries", type=int)
    parser.add_argument("--stale", type=int, help="stale statistics files among the entries")
    parser.add_argument("--file", help="the statistics file to send")
    parser.add_argument("--content", help="the bytes of the statistics file")
    parser.add_argument("--log", help="the command's log: removed first, checked after the run")
    parser.add_argument("--removed", type=int, default=0, help="removals the log records")
    args = parser.parse_args(argv[1:])
    error = prepare(args.dir, args.entries, args.file, args.log, args.removed, args.stale, args.content)
    if error:
        print(f"stat_dir.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
