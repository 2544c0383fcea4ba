"""Shell benchmark: time from process start to the page's first render, and
the bridge's command round trip. Needs an X server: run it as
    xvfb-run -a python3 bench/shell_bench.py [build folder]
(default build/release, falling back to build/debug)."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def build_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    release = os.path.join(ROOT, "build", "release")
    return release if os.path.exists(os.path.join(release, "varnelle")) else os.path.join(ROOT, "build", "debug")


def process_start_epoch(pid):
    """Unix time the process started, from /proc (10 ms resolution)."""
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return btime + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def child_of(ppid, name):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        if int(text.rsplit(")", 1)[1].split()[1]) == ppid and comm.startswith(name[:15]):
            return int(entry)
    return None


FIRST_RENDER = """
return new Promise((resolve) => {
  const poll = () => {
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
      || performance.getEntriesByType('paint')[0];
    const root = document.getElementById('root');
    if (paint && root && root.children.length) return resolve(performance.timeOrigin + paint.startTime);
    setTimeout(poll, 20);
  };
  poll();
})"""

ROUND_TRIPS = """
// The page's clock is coarse (about 1 ms), so calls are timed in batches of
// 100 and the median is taken over the batches' per-call times.
const batches = arguments[0];
return (async () => {
  const each = [];
  for (let i = 0; i < 50; i++) await window.__VARNELLE__.invoke('e2e_echo');
  for (let b = 0; b < batches; b++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await window.__VARNELLE__.invoke('e2e_echo');
    each.push((performance.now() - t) / 100);
  }
  return each;
})()"""


def main():
    builds = build_dir()
    home = tempfile.mkdtemp(prefix="varnelle-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", VARNELLE_AUTOMATION="1", NO_AT_BRIDGE="1")
    starts = []
    for _ in range(5):
        d = Driver(env)
        try:
            d.start(os.path.join(builds, "varnelle"))
            pid = child_of(d.proc.pid, "varnelle")
            rendered_ms = d.script(FIRST_RENDER)
            starts.append(rendered_ms / 1000 - process_start_epoch(pid))
        finally:
            d.quit()
    print(f"start to first render: median {statistics.median(starts) * 1000:.0f} ms "
          f"(runs: {', '.join(f'{s * 1000:.0f}' for s in starts)})")

    d = Driver(env)
    try:
        d.start(os.path.join(builds, "tests", "varnelle_e2e_app"))
        each = d.script(ROUND_TRIPS, 30)
        print(f"command round trip: median {statistics.median(each):.3f} ms per call "
              f"(30 batches of 100 calls; fastest batch {min(each):.3f} ms)")
    finally:
        d.quit()


if __name__ == "__main__":
    main()
