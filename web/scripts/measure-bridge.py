"""Measures saving a 6,000,000-byte banner through the bridge of the real
window: the page turns the bytes into a list of numbers and sends them with
combine_save_cover (or poster_save), the core writes the file. Needs the debug
build; run with `xvfb-run -a scripts/with-keyring python3 web/scripts/measure-bridge.py`
from the top folder. When neither save command is in this build, the time is
that of the way there and back (the command is then answered "not found")."""
import json
import os
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver  # noqa: E402

APP = os.path.join(ROOT, "build", "debug", "varnelle")
RUNS = 5

# In the page: 6,000,000 bytes starting as a JPEG, turned into numbers the way
# the page's toNumbers does, sent, and timed until the answer is back.
SAVE = """
const [cmd, dir] = arguments;
const done = arguments[arguments.length - 1];
const bytes = new Uint8Array(6000000);
bytes[0] = 0xff; bytes[1] = 0xd8;
for (let i = 2; i < bytes.length; i++) bytes[i] = (i * 131) & 255;
const start = performance.now();
const numbers = new Array(bytes.length);
for (let i = 0; i < bytes.length; i++) numbers[i] = bytes[i];
const args = cmd === 'poster_save'
  ? { path: dir + '/banner.png', png: (numbers[0] = 0x89, numbers[1] = 0x50, numbers[2] = 0x4e, numbers[3] = 0x47, numbers) }
  : { dir, name: 'film.banner.jpg', jpeg: numbers };
window.__VARNELLE__.invoke(cmd, args).then(
  (r) => done([performance.now() - start, 'saved ' + r]),
  (e) => done([performance.now() - start, e.message]));
"""


def main():
    home = tempfile.mkdtemp(prefix="varnelle-measure-")
    try:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", VARNELLE_AUTOMATION="1")
        out = os.path.join(home, "out")
        os.makedirs(out)
        d = Driver(env)
        try:
            d.start(APP)
            d.s("POST", "/timeouts", {"script": 120000})
            for cmd in ("combine_save_cover", "poster_save"):
                times, answer = [], ""
                for _ in range(RUNS):
                    ms, answer = d.async_script(SAVE, cmd, out)
                    times.append(ms)
                print(f"{cmd}: 6,000,000 bytes through the bridge, median {statistics.median(times):.0f} ms, "
                      f"min {min(times):.0f} ms, max {max(times):.0f} ms over {RUNS} runs (target under 1 s); "
                      f"answer: {answer}")
        finally:
            d.quit()
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
