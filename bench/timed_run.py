"""One timed process for the benchmark scripts: wall seconds and peak resident memory."""
import os
import subprocess
import sys
import time


def _timed(argv, rss_file, fmt, keep_stdout=False):
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", fmt, "-o", rss_file] + argv,
                       stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), p.stderr.decode(errors="replace")))
    with open(rss_file) as f:
        fields = f.read().split()
    if keep_stdout:
        return wall, fields, p.stdout.decode(errors="replace")
    return wall, fields


def run(argv, rss_file):
    """Wall seconds and peak resident memory (KiB) of one process. GNU time reports the
    memory: a child forked from this interpreter would inherit its peak across exec. A
    failing process ends the benchmark with its command and error output."""
    wall, fields = _timed(argv, rss_file, "%M")
    return wall, int(fields[-1])


def process_cpu(pid):
    """CPU seconds (user + system) a running process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_cpu(argv, rss_file, peer_pid=None):
    """As run, and the CPU seconds (user + system) of the process and, with peer_pid, those
    the peer (a server's worker) used meanwhile: a peer busy for most of the wall time is
    what bounds it."""
    before = process_cpu(peer_pid) if peer_pid else 0.0
    wall, fields = _timed(argv, rss_file, "%U %S %M")
    peer = process_cpu(peer_pid) - before if peer_pid else 0.0
    return wall, int(fields[-1]), float(fields[-3]) + float(fields[-2]), peer


def run_cpu_output(argv, rss_file, peer_pid=None):
    """As run_cpu, and what the process wrote to its standard output (a load generator's
    figures, a series' summary), last."""
    before = process_cpu(peer_pid) if peer_pid else 0.0
    wall, fields, out = _timed(argv, rss_file, "%U %S %M", keep_stdout=True)
    peer = process_cpu(peer_pid) - before if peer_pid else 0.0
    return wall, int(fields[-1]), float(fields[-3]) + float(fields[-2]), peer, out
