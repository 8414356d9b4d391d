"""One timed process for the benchmark scripts: wall seconds and peak resident memory."""
import subprocess
import sys
import time


def run(argv, rss_file):
    """Wall seconds and peak resident memory (KiB) of one process. GNU time reports the
    memory: a child forked from this interpreter would inherit its peak across exec. A
    failing process ends the benchmark with its command and error output."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), p.stderr.decode(errors="replace")))
    with open(rss_file) as f:
        return wall, int(f.read().split()[-1])
