"""Shell benchmark: time from process start to the first render of Home,
beside the same time for the smallest GTK 3 + WebKitGTK window with its web
process sandboxed showing a one-line page (bench/minimal_window.cpp); the
bridge's command round trip; saving a 6,000,000-byte banner sent from the
page as a Uint8Array; and three large answers at once (three opens of a
400,000-cue transcript) with the program's memory before and after. Needs
an X server: run it as
    xvfb-run -a python3 bench/shell_bench.py [build folder] [rounds]
(default build/release, falling back to build/debug; 9 rounds). The two
windows start in turns, so a busy machine slows both alike; medians are
taken."""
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


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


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


# A banner's bytes, starting as a JPEG, saved the way the page saves a
# picture; each save timed until its answer is back.
SAVE_BANNER = """
const [dir, runs] = arguments;
return (async () => {
  const bytes = new Uint8Array(6000000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
  bytes[0] = 0xff; bytes[1] = 0xd8;
  const each = [];
  for (let r = 0; r < runs; r++) {
    const t = performance.now();
    await window.__VARNELLE__.invoke('combine_save_cover', {dir, name: 'banner.jpg', jpeg: bytes});
    each.push(performance.now() - t);
  }
  return each;
})()"""


def start_to_render(binary, env):
    """Seconds from the start of `binary` to the first render of its page."""
    d = Driver(env)
    try:
        d.start(binary)
        pid = child_of(d.proc.pid, os.path.basename(binary))
        rendered_ms = d.script(FIRST_RENDER)
        return rendered_ms / 1000 - process_start_epoch(pid)
    finally:
        d.quit()


def write_transcript(path, cues):
    with open(path, "w") as f:
        for i in range(1, cues + 1):
            h, m, s = i // 3600, i // 60 % 60, i % 60
            f.write(f"{i}\n{h:02}:{m:02}:{s:02},000 --> {h:02}:{m:02}:{s:02},900\n[S1] Line number {i} of the film\n\n")


LARGE_ANSWERS = """
return Promise.all([0, 1, 2].map(() => window.__VARNELLE__.invoke('open_transcript', {path: arguments[0]})
  .then((t) => t.lines.length, (e) => e.message)))"""


def large_answers(builds, env, home):
    srt = os.path.join(home, "Long Film", "film.en.srt")
    os.makedirs(os.path.dirname(srt), exist_ok=True)
    write_transcript(srt, 400000)
    d = Driver(env)
    try:
        binary = os.path.join(builds, "varnelle")
        d.start(binary)
        d.s("POST", "/timeouts", {"script": 600000})
        pid = child_of(d.proc.pid, os.path.basename(binary))
        d.script("return window.__VARNELLE__.invoke('get_settings').then(() => 1)")
        before = rss_mb(pid)
        t = time.time()
        lines = d.s("POST", "/execute/sync", {"script": LARGE_ANSWERS, "args": [srt]}, timeout=600)
        took = time.time() - t
        peak = rss_mb(pid)
        time.sleep(3)
        after = rss_mb(pid)
        print(f"three opens of a {os.path.getsize(srt) / 1e6:.0f} MB, 400,000-cue transcript at once: "
              f"{'all whole' if lines == [400000] * 3 else lines} in {took:.1f} s; "
              f"memory {before:.0f} MB before, {peak:.0f} MB when answered, {after:.0f} MB 3 s later")
    finally:
        d.quit()


def main():
    builds = build_dir()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    home = tempfile.mkdtemp(prefix="varnelle-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", VARNELLE_AUTOMATION="1", NO_AT_BRIDGE="1")
    studio, minimal = [], []
    for _ in range(rounds):
        minimal.append(start_to_render(os.path.join(builds, "bench", "minimal_window"), env))
        studio.append(start_to_render(os.path.join(builds, "varnelle"), env))
    ms = lambda runs: ", ".join(f"{r * 1000:.0f}" for r in runs)  # noqa: E731
    print(f"start to first render of Home: median {statistics.median(studio) * 1000:.0f} ms (runs: {ms(studio)})")
    print(f"minimal window, one-line page: median {statistics.median(minimal) * 1000:.0f} ms (runs: {ms(minimal)})")
    print(f"ratio of the medians: {statistics.median(studio) / statistics.median(minimal):.2f}")

    d = Driver(env)
    try:
        d.start(os.path.join(builds, "tests", "varnelle_e2e_app"))
        each = d.script(ROUND_TRIPS, 30)
        print(f"command round trip: median {statistics.median(each):.3f} ms per call "
              f"(30 batches of 100 calls; fastest batch {min(each):.3f} ms)")
        d.s("POST", "/timeouts", {"script": 300000})
        each = d.s("POST", "/execute/sync", {"script": SAVE_BANNER, "args": [home, 9]}, timeout=300)
        saved = os.path.getsize(os.path.join(home, "banner.jpg"))
        print(f"saving a 6,000,000-byte banner through the bridge: median {statistics.median(each):.0f} ms "
              f"(runs: {', '.join(f'{ms:.0f}' for ms in each)}; {saved:,} bytes on disk)")
    finally:
        d.quit()

    large_answers(builds, env, home)


if __name__ == "__main__":
    main()
