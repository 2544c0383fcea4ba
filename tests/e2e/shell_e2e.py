"""End-to-end checks of the shell: window, page from memory, the invoke
bridge, events from the core, and local media inside and outside the scope;
then the studio's own page: Home listing the library, a failed import in the
error banner, a film transcribed from the Transcribe screen with the test
replay and edited in its transcript editor, a video served on 127.0.0.1
downloaded with the real yt-dlp from the Download screen and sent to
Transcribe, a film combined with its Khmer voice track on the Combine
screen (the live preview, a sample, the export, its episodes, and a Gemini
design that is saved as the film's thumbnail after the screen is left), and a
sign-in to the fake publishing site through Settings, then a film's episode
published from the Publish screen, and a film dubbed whole from Home's
full-dub control with the test engines, through its speaker check; last,
every way the studio ends with edits waiting to be written (close_e2e.py).
Run through tests/e2e/run (it provides the X server and the keyring);
`tests/e2e/run close` runs only those."""
import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request
import time
import traceback

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Driver, WebDriverError  # noqa: E402
import dub_e2e  # noqa: E402
import close_e2e  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", os.environ.get("VARNELLE_PRESET", "debug"))
APP = os.path.join(BUILD, "tests", "varnelle_e2e_app")
REAL_APP = os.path.join(BUILD, "varnelle")
FAKE_SITE = os.path.join(BUILD, "tests", "varnelle_fake_site")
# The page the studio carries, as its build built it.
PAGE = os.path.join(BUILD, "src", "shell", "page")

failures = []


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {detail}"))
    if not cond:
        failures.append(name)


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
         "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path],
        check=True)


def make_talk(path):
    """A short film with picture and sound, for the transcription."""
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
         "-i", "sine=frequency=220:beep_factor=4", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-shortest", path],
        check=True)


# The speech engine's reply that the test replay hands back: two speakers, three turns.
REPLAY = {"language_code": "eng", "words": [
    {"text": "Where", "type": "word", "start": 0.2, "end": 0.5, "speaker_id": "speaker_0"},
    {"text": " ", "type": "spacing"},
    {"text": "is", "type": "word", "start": 0.5, "end": 0.7, "speaker_id": "speaker_0"},
    {"text": " ", "type": "spacing"},
    {"text": "the", "type": "word", "start": 0.7, "end": 0.9, "speaker_id": "speaker_0"},
    {"text": " ", "type": "spacing"},
    {"text": "boat?", "type": "word", "start": 0.9, "end": 1.3, "speaker_id": "speaker_0"},
    {"text": " ", "type": "spacing"},
    {"text": "At", "type": "word", "start": 1.8, "end": 2.0, "speaker_id": "speaker_1"},
    {"text": " ", "type": "spacing"},
    {"text": "the", "type": "word", "start": 2.0, "end": 2.2, "speaker_id": "speaker_1"},
    {"text": " ", "type": "spacing"},
    {"text": "harbour.", "type": "word", "start": 2.2, "end": 2.8, "speaker_id": "speaker_1"},
    {"text": " ", "type": "spacing"},
    {"text": "Thank", "type": "word", "start": 3.1, "end": 3.4, "speaker_id": "speaker_0"},
    {"text": " ", "type": "spacing"},
    {"text": "you.", "type": "word", "start": 3.4, "end": 3.8, "speaker_id": "speaker_0"},
]}


def fresh_env(home, **extra):
    # The fake site is given two seconds, not the minutes a gateway needs, to
    # finish what it was asked after its answer was lost.
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                XDG_CACHE_HOME=f"{home}/.cache", VARNELLE_AUTOMATION="1", VARNELLE_SITE_SETTLE_MS="2000", **extra)


# Plays `url` in the page's <video>, seeks to 2 s, and answers what happened.
PLAY = """
const url = arguments[0];
return new Promise((resolve) => {
  const v = document.getElementById('video');
  const done = (r) => { v.onerror = v.onseeked = v.onplaying = null; resolve(r); };
  setTimeout(() => done('timeout'), 15000);
  v.onerror = () => done('error ' + (v.error && v.error.code));
  v.onplaying = () => { v.onplaying = null; v.currentTime = 2; };
  v.onseeked = () => done('played and seeked to ' + Math.round(v.currentTime));
  v.src = url;
  v.play().catch(() => {});
});
"""


def main():
    home = tempfile.mkdtemp(prefix="varnelle-e2e-")
    try:
        library = os.path.join(home, "Movies", "Varnelle", "Film")
        elsewhere = os.path.join(home, "Elsewhere")
        os.makedirs(library)
        os.makedirs(elsewhere)
        inside, outside = os.path.join(library, "clip one.mp4"), os.path.join(elsewhere, "clip.mp4")
        make_clip(inside)
        shutil.copy(inside, outside)

        config = os.path.join(home, ".config", "com.varnelle.app")
        os.makedirs(config)
        settings_file = os.path.join(config, "settings.json")
        with open(settings_file, "w") as f:
            json.dump({"library_dir": os.path.join(home, "Movies", "Varnelle")}, f)

        if sys.argv[1:] == ["close"]:
            with open(settings_file, "w") as f:
                json.dump({"library_dir": os.path.join(home, "Shelf")}, f)
            close_e2e.check_every_end(sys.modules[__name__], home, elsewhere)
            return finish()
        driver = Driver(fresh_env(home))
        try:
            driver.start(APP)
            run_checks(driver, inside, outside, settings_file)
        finally:
            driver.quit()
        if os.path.exists(os.path.join(PAGE, "index.html")):
            # The studio gets a library of its own, named in its settings.
            shelf = os.path.join(home, "Shelf")
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump({"library_dir": shelf}, f)
            film = os.path.join(elsewhere, "Harbour Lights.mp4")
            not_media = os.path.join(elsewhere, "notes.mp4")
            talk = os.path.join(elsewhere, "Tide Talk.mp4")
            shutil.copy(inside, film)
            make_talk(talk)
            with open(not_media, "w") as f:
                f.write("not a video\n")
            replay = os.path.join(elsewhere, "replay.json")
            with open(replay, "w") as f:
                json.dump(REPLAY, f)

            dub_film = os.path.join(elsewhere, "Quiet Harbour.mp4")
            make_talk(dub_film)
            long_film = os.path.join(elsewhere, "Long Harbour.mp4")
            shutil.copy(dub_film, long_film)
            drawing = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Interactions)
            threading.Thread(target=drawing.serve_forever, daemon=True).start()
            driver = Driver(fresh_env(home, VARNELLE_TRANSCRIBE_FIXTURE=replay,
                                      VARNELLE_GEMINI_STT_URL=f"http://127.0.0.1:{drawing.server_port}",
                                      **dub_e2e.env_for(elsewhere)))
            quay = os.path.join(elsewhere, "Quay Song.mp4")
            shutil.copy(talk, quay)
            try:
                driver.start(REAL_APP)
                # Waits of up to two minutes (a render, a download on a loaded machine) run as one script each.
                driver.s("POST", "/timeouts", {"script": 300000})
                check_real_page(driver)
                check_home_library(driver, film)
                check_error_banner(driver, not_media, shelf)
                check_transcribe(driver, talk, shelf)
                check_download(driver, shelf)
                check_combine(driver, elsewhere, shelf)
                dub_e2e.check_translate_and_voice(driver, sys.modules[__name__], dub_film, shelf)
                dub_e2e.check_cue_over_paused_run(driver, sys.modules[__name__], long_film)
                check_publish(driver, elsewhere)
                check_full_dub(driver, quay)
            finally:
                driver.quit()
                drawing.shutdown()
                drawing.server_close()
            close_e2e.check_every_end(sys.modules[__name__], home, elsewhere)
    except Exception as e:  # noqa: BLE001 - a broken run is one failure, with its trace
        traceback.print_exc()
        # Named as a failed check, so the report at the end of make test names it too.
        where = [f.name for f in traceback.extract_tb(e.__traceback__) if f.filename.endswith("_e2e.py")]
        check(f"the checks run past {where[-1] if where else 'their start'}", False, f"{type(e).__name__}: {e}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return finish()


def finish():
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


def run_checks(d, inside, outside, settings_file):
    rect = d.s("GET", "/window/rect")
    check("window opens at 1440 x 900", (rect["width"], rect["height"]) == (1440, 900), rect)
    d.s("POST", "/window/rect", {"width": 600, "height": 400})
    rect = d.s("GET", "/window/rect")
    check("window keeps its minimum size", rect["width"] >= 1100 and rect["height"] >= 720, rect)
    check("title", d.s("GET", "/title") == "Varnelle")

    check("page served from memory", d.s("GET", "/url") == "app://localhost/index.html", d.s("GET", "/url"))
    missing = d.script("return fetch('app://localhost/not-there.js').then(r => r.status, e => String(e))")
    check("a path outside the map is 404", missing == 404, missing)

    bridge = d.script("const b = window.__VARNELLE__; return [typeof b.invoke, typeof b.listen, "
                      "typeof b.mediaUrl, b.version]")
    check("bridge injected before the page", bridge == ["function", "function", "function", "0.2.0"], bridge)

    unknown = d.script("return window.__VARNELLE__.invoke('no_such_command', {})"
                       ".then(v => 'resolved', e => [e instanceof Error, e.message])")
    check("unknown command answers its error", unknown == [True, "Command no_such_command not found"], unknown)
    settings = d.script("return window.__VARNELLE__.invoke('get_settings').then(v => Object.keys(v)[0])")
    check("command round trip", settings == "library_dir", settings)
    refused = d.script("return window.__VARNELLE__.invoke('plugin:window|set_size', {})"
                       ".then(v => 'resolved', e => e.message)")
    check("allow-list refuses an ungranted shell command", "not allowed" in str(refused), refused)
    opener = d.script("return window.__VARNELLE__.invoke('plugin:opener|open_url', {url: 'http://example.com'})"
                      ".then(v => 'resolved', e => e.message)")
    check("opener refuses a non-https address", "only https" in str(opener), opener)

    later = d.script("return window.__VARNELLE__.invoke('e2e_emit', {event: 'nobody://listens', payload: '1'})"
                     ".then(v => ['answered', v], e => e.message)")
    check("a command run on a worker answers the page", later == ["answered", "sent"], later)
    raw = d.script("return window.__VARNELLE__.invoke('e2e_bytes').then(b => [b instanceof ArrayBuffer, [...new Uint8Array(b)]])")
    check("raw bytes reach the page as an ArrayBuffer", raw == [True, [0, 1, 127, 128, 255]], raw)
    cover = d.script("return window.__VARNELLE__.invoke('combine_frame', {video: arguments[0], atMs: 1000, width: 320,"
                     " height: 180}).then(b => [b instanceof ArrayBuffer, [...new Uint8Array(b).slice(0, 2)],"
                     " b.byteLength], e => e.message)", inside)
    check("a cover frame reaches the page as a JPEG in an ArrayBuffer",
          isinstance(cover, list) and cover[:2] == [True, [0xFF, 0xD8]] and cover[2] > 1000, cover)
    granted = d.script("return window.__VARNELLE__.invoke('plugin:notification|is_permission_granted')")
    check("notifications need no permission", granted is True, granted)

    d.script("setTimeout(() => { window.location.href = 'http://127.0.0.1:9/elsewhere'; }, 0); return 1")
    d.script("return new Promise((r) => setTimeout(r, 500))")
    check("navigation away from the app is blocked", d.s("GET", "/url") == "app://localhost/index.html",
          d.s("GET", "/url"))

    event = d.script("""
      return new Promise(async (resolve) => {
        const off = await window.__VARNELLE__.listen('job://progress', (e) => { off(); resolve(JSON.stringify(e)); });
        window.__VARNELLE__.invoke('e2e_emit', {event: 'job://progress', payload: '{"id":"x-1","b":1,"a":2}'});
      })""")
    check("an event from a worker reaches the page",
          event == '{"id":"x-1","b":1,"a":2}', event)

    check_frames_cannot_call(d, settings_file)
    check_large_answers(d)
    check_bytes_to_core(d)

    played = d.script(PLAY, d.script("return window.__VARNELLE__.mediaUrl(arguments[0])", inside))
    check("a video in the library plays and seeks", played == "played and seeked to 2", played)
    refused = d.script(PLAY, d.script("return window.__VARNELLE__.mediaUrl(arguments[0])", outside))
    check("a video outside the allowed folders does not play", refused.startswith("error"), refused)


# What a frame inside the page tries: the bridge's message handler directly,
# and the top page's bridge object. Each outcome is posted to the top page.
ATTACK = """
const report = (r) => parent.postMessage(String(r), '*');
report('ran');
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnelle;
const evil = {settings: {library_dir: '/'}};
if (h) {
  h.postMessage(JSON.stringify({cmd: 'get_settings', args: {}})).then((v) => report('get answered ' + v), (e) => report('get refused'));
  h.postMessage(JSON.stringify({cmd: 'set_settings', args: evil})).then((v) => report('set answered ' + v), (e) => report('set refused'));
}
try {
  parent.__VARNELLE__.invoke('set_settings', evil).then((v) => report('bridge answered'), (e) => report('bridge refused'));
} catch (e) { report('no bridge'); }
"""

FRAMES = """
const attack = '<script>' + arguments[0] + '<' + '/script>';
window.__heard = [];
window.addEventListener('message', (e) => window.__heard.push(e.data));
const add = (attrs) => { const f = document.createElement('iframe'); Object.assign(f, attrs); document.body.appendChild(f); };
add({srcdoc: attack});
const sandboxed = document.createElement('iframe');
sandboxed.setAttribute('sandbox', 'allow-scripts');
sandboxed.srcdoc = attack;
document.body.appendChild(sandboxed);
add({src: 'data:text/html,' + encodeURIComponent(attack)});
return new Promise((resolve) => setTimeout(() => resolve(window.__heard), 2000));
"""


def check_frames_cannot_call(d, settings_file):
    with open(settings_file, "rb") as f:
        before = f.read()
    heard = d.script(FRAMES, ATTACK)
    check("no frame inside the page runs a script", heard == [], heard)
    check("no frame's call changes the settings", open(settings_file, "rb").read() == before)
    inline = d.script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                      "document.body.appendChild(s); return window.__inline === undefined")
    check("the page's policy runs no inline script", inline is True, inline)
    # What a frame would send if one ran: the handler without the bridge's own key.
    bare = d.script("return window.webkit.messageHandlers.varnelle.postMessage("
                    "JSON.stringify({cmd: 'get_settings', args: {}})).then(v => 'answered', e => e.message)")
    check("a message without the bridge's key is refused", bare == "Only the app's own page may call commands.", bare)
    d.s("POST", "/refresh", {})
    wait_for(d, "return window.__VARNELLE__ ? true : null;")


def check_large_answers(d):
    # Three answers of 30 MB at once, given after the page has been quiet
    # for longer than WebKit keeps its reply context: each arrives whole.
    d.s("POST", "/timeouts", {"script": 300000})
    sizes = d.s("POST", "/execute/sync", {"script": """
      return Promise.all([0, 1, 2].map(() => window.__VARNELLE__.invoke('e2e_large', {size: 30000000, after_ms: 11000})
        .then(t => t.length, e => e.message)))""", "args": []}, timeout=300)
    check("three large answers at once arrive whole", sizes == [30000000] * 3, sizes)


# Saves a cover of `size` bytes sent as a Uint8Array, the way the page sends
# its pictures; the bytes follow bytes_pattern().
SAVE_BYTES = """
const [dir, size] = arguments;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i++) bytes[i] = (i * 131 + (i >> 8)) & 255;
bytes[0] = 0xff; bytes[1] = 0xd8;
return window.__VARNELLE__.invoke('combine_save_cover', {dir, name: 'banner.jpg', jpeg: bytes})
  .then(p => [true, p], e => [false, e.message]);
"""


def bytes_pattern(size):
    return b"\xff\xd8" + bytes((i * 131 + (i >> 8)) & 255 for i in range(2, size))


def check_bytes_to_core(d):
    folder = tempfile.mkdtemp(prefix="varnelle-e2e-covers-")
    try:
        size = 6000000
        saved = d.script(SAVE_BYTES, folder, size)
        path = os.path.join(folder, "banner.jpg")
        whole = saved == [True, path] and os.path.isfile(path) and open(path, "rb").read() == bytes_pattern(size)
        check("6,000,000 bytes sent as a Uint8Array reach the core whole", whole,
              [saved, os.path.getsize(path) if os.path.isfile(path) else None])

        numbers = [0xFF, 0xD8] + [i % 256 for i in range(2, 3000)]
        saved = invoke(d, "combine_save_cover", {"dir": folder, "name": "list.jpg", "jpeg": numbers})
        path = os.path.join(folder, "list.jpg")
        check("3,000 bytes sent as a list of numbers still reach the core",
              saved == [True, path] and open(path, "rb").read() == bytes(numbers), saved)

        # A view into a larger buffer and a bare ArrayBuffer carry only their own bytes.
        views = d.script("""
          const [dir] = arguments;
          const save = (name, jpeg) => window.__VARNELLE__.invoke('combine_save_cover', {dir, name, jpeg})
            .then(p => p, e => e.message);
          return Promise.all([save('view.jpg', new Uint8Array([7, 0xff, 0xd8, 1, 7]).subarray(1, 4)),
                              save('buffer.jpg', new Uint8Array([0xff, 0xd8, 2]).buffer),
                              save('', new Uint8Array([0xff, 0xd8, 3]))]);""", folder)
        read = [open(os.path.join(folder, n), "rb").read() if os.path.isfile(os.path.join(folder, n)) else None
                for n in ("view.jpg", "buffer.jpg")]
        check("a typed array's view and an ArrayBuffer reach the core as their own bytes",
              read == [b"\xff\xd8\x01", b"\xff\xd8\x02"], [views, read])
        check("bytes to a command that refuses them give the command's error",
              views[2] == "That picture can not be saved here.", views)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Polls the function body `probe` until it answers something other than null
# or undefined, and answers that; null once the time given has passed.
WAIT = """
const probe = () => { %s };
return new Promise((resolve) => {
  const t0 = Date.now();
  const poll = () => {
    const value = probe();
    if (value !== null && value !== undefined) return resolve(value);
    if (Date.now() - t0 > %d) return resolve(null);
    setTimeout(poll, 50);
  };
  poll();
});
"""


def wait_for(d, probe, seconds=20):
    # The request waits a little longer than the page, which answers null once its time is up.
    return d.script(WAIT % (probe, seconds * 1000), timeout=seconds + 30)


def check_real_page(d):
    check("the studio's page loads from memory", d.s("GET", "/url") == "app://localhost/index.html")
    rendered = wait_for(d, "const root = document.getElementById('root');"
                           "return root && root.children.length > 0 ? true : null;")
    check("the studio's page renders", rendered is True, rendered)
    check("the studio's page title", d.s("GET", "/title") == "Varnelle", d.s("GET", "/title"))
    # Under the page's policy its style sheet and its fonts still load from memory.
    looks = d.script("return document.fonts.ready.then(() => [getComputedStyle(document.body).backgroundColor,"
                     "[...document.fonts].filter(f => f.status === 'loaded').map(f => f.family)])")
    check("the studio's styles apply", looks[0] == "rgb(8, 9, 12)", looks)
    check("the studio's fonts load", any("Inter" in family for family in looks[1]), looks)



def check_home_library(d, path):
    made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]})"
                    ".then(f => f.title, e => e.message)", path)
    check("the core makes a film from a video", made == "Harbour Lights", made)
    # A fresh page reads the library from disk, as it does when the app starts.
    d.s("POST", "/refresh", {})
    listed = wait_for(d, "const rows = [...document.querySelectorAll('.files-card .film-group')];"
                         "return rows.length === 0 ? null : rows.map((r) => ["
                         "r.querySelector('.film-title').textContent, r.querySelector('.film-head .note').textContent]);")
    check("Home lists the film in the library",
          listed is not None and [t for t, _ in listed] == ["Harbour Lights"] and "120p" in listed[0][1], listed)


def check_error_banner(d, not_media, library):
    # Dropped the way the shell reports a drop of files on the window.
    d.script("window.__VARNELLE__.__emit('drag://drop', JSON.stringify({paths: [arguments[0]]})); return 1",
             not_media)
    banner = wait_for(d, "const b = document.querySelector('.app-error[role=alert] span');"
                         "return b ? b.textContent : null;")
    check("a failed import shows the core's error in the banner",
          str(banner).startswith("Could not add that file. ffprobe failed: ") and "notes.mp4" in str(banner), banner)
    check("a failed import leaves the library as it was", sorted(os.listdir(library)) == ["Harbour Lights"],
          os.listdir(library))


def wait_text(d, css, pattern=None):
    """Waits for an element's text (matching the regular expression `pattern` when given); None after 20 s."""
    probe = ("const el = document.querySelector(%s); if (!el) return null;"
             "const t = el.textContent; return %s ? (new RegExp(%s).test(t) ? t : null) : t;"
             % (json.dumps(css), "true" if pattern else "false", json.dumps(pattern or "")))
    return wait_for(d, probe)


def check_transcribe(d, talk, library):
    made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]}).then(f => f.dir, e => e.message)",
                    talk)
    check("the core makes a film with sound", str(made).startswith(library), made)
    d.s("POST", "/refresh", {})
    wait_text(d, ".files-card .film-group")

    # Choose the film and open Transcribe, as a user does.
    d.click(d.find(".film-select-btn"))
    d.click(d.find_xpath("//*[@role='option'][contains(., 'Tide Talk')]"))
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Transcribe')]"))
    ready = wait_text(d, ".ready-card h2")
    check("Transcribe is ready for the film", ready == "Ready to transcribe", ready)
    engine = wait_text(d, ".ready-card .facts", "Test replay")
    check("the quote names the test replay", engine is not None, d.script(
        "const f = document.querySelector('.ready-card .facts'); return f && f.textContent"))
    d.click(d.find(".strip .btn-primary"))

    listed = wait_text(d, ".strip-status", "^Finished")
    check("the run ends in the transcript editor", listed is not None and "3 cues" in listed and "2 speakers" in listed,
          d.script("return document.querySelector('.strip-status')?.textContent"))
    srt = next((os.path.join(made, n) for n in os.listdir(made) if n.endswith(".en.srt")), None)
    check("the transcript is on disk", srt is not None, os.listdir(made))
    if srt is None:
        return

    # Edit the second cue in place and find the edit in the file.
    d.click(d.find("#cue-2"))
    wait_for(d, "return document.querySelector('#cue-2 .cue-tools') ? true : null;")
    d.click(d.find_xpath("//*[@id='cue-2']//button[normalize-space()='Edit text']"))
    opened = wait_for(d, "return document.querySelector('textarea.cue-edit') ? true : null;")
    check("Edit text opens the cue's text", opened is True, opened)
    # The typing replaces the whole text (a WebDriver clear would leave the field, which commits it).
    d.script("const a = document.querySelector('textarea.cue-edit'); a.focus(); a.select(); return 1")
    d.type(d.find("textarea.cue-edit"), "At the old harbour.\ue007")
    shown = wait_text(d, "#cue-2 .cue-text", "old harbour")
    check("the edit shows in the list", shown is not None, shown)
    saved = None
    for _ in range(100):
        with open(srt, encoding="utf-8") as f:
            saved = f.read()
        if "old harbour" in saved:
            break
        subprocess.run(["sleep", "0.1"], check=True)
    check("the edit is saved in the SRT", "[S2] At the old harbour." in saved, saved)
    state = wait_text(d, ".strip > .port:nth-of-type(2) .port-facts", "Saved")
    check("the strip says it is saved", state is not None, state)

    # Two cues pressed in one go, the first still loading its sound: the second plays.
    # The page is opened afresh, so the sound is not loaded yet.
    d.s("POST", "/refresh", {})
    wait_text(d, ".files-card .film-group")
    d.click(d.find(".film-select-btn"))
    d.click(d.find_xpath("//*[@role='option'][contains(., 'Tide Talk')]"))
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Transcribe')]"))
    wait_for(d, "return document.querySelector('#cue-3') ? true : null;")
    d.script(SPY_PLAY)
    d.script("document.querySelector('#cue-1').click(); document.querySelector('#cue-3').click(); return 1")
    heard = wait_for(d, "const a = [...window.__played].find((el) => !el.paused && el.currentTime > 3.3);"
                        "return a ? a.currentTime : null;", 30)
    check("of two cues pressed quickly, the second plays", heard is not None,
          [d.script("return [...window.__played].map((el) => [el.currentTime, el.paused])"),
           d.script("return [...document.querySelectorAll('.cue[data-playing]')].map((c) => c.id)")])


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# Pastes text into the field, handed over the way a paste from the clipboard is.
PASTE = """
const field = document.querySelector(arguments[0]);
field.focus();
const data = new DataTransfer();
data.setData('text/plain', arguments[1]);
field.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
return 1;
"""


def check_download(d, library):
    served = tempfile.mkdtemp(prefix="varnelle-served-")
    make_talk(os.path.join(served, "night-ferry.mp4"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Download')]"))
        wait_text(d, ".dl-settings")
        d.script(PASTE, "#dl-link", f"http://127.0.0.1:{server.server_port}/night-ferry.mp4")
        title = wait_text(d, ".dl-facts h2")
        check("the pasted link is read with yt-dlp", title == "night-ferry", d.script(
            "return document.querySelector('.dl-card')?.textContent"))
        if title is None:
            return
        d.click(d.find(".dl-rights input"))
        d.click(d.find(".strip .btn-primary"))

        ended = wait_for(d, "const r = document.querySelector('.dl-row');"
                            "return r && ['done', 'failed'].includes(r.dataset.tone) ? [r.dataset.tone, r.textContent] : null;",
                         60)
        check("the download finishes", ended is not None and ended[0] == "done", ended)
        film = os.path.join(library, "night-ferry")
        saved = sorted(os.listdir(film)) if os.path.isdir(film) else []
        check("the video is saved in a new film of the library", "night-ferry.mp4" in saved, saved)
        if ended is None or ended[0] != "done":
            return

        sendable = wait_for(d, "return document.querySelector('.dl-send:enabled') ? true : null;")
        check("the finished download can be sent on", sendable is True, sendable)
        d.click(d.find(".dl-send"))
        shown = wait_for(d, "const tab = document.querySelector('.tab[aria-current=page]');"
                            "const port = document.querySelector('.strip .port .port-film');"
                            "return tab && /Transcribe/.test(tab.textContent) && port"
                            " ? [document.querySelector('.film-select-value').textContent, port.title] : null;")
        check("Send to Transcribe opens Transcribe on the downloaded film",
              shown == ["night-ferry", "night-ferry.mp4"], shown)
        # The film handed over starts by itself; the test replay asks no cost.
        finished = wait_text(d, ".strip-status", "^Finished")
        check("Transcribe starts on the film by itself", finished is not None,
              d.script("return document.querySelector('.strip-status')?.textContent"))
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(served, ignore_errors=True)


# Records every media element that is told to play, so the audio elements
# the preview makes outside the document can be read.
SPY_PLAY = """
window.__played = new Set();
const play = HTMLMediaElement.prototype.play;
HTMLMediaElement.prototype.play = function () { window.__played.add(this); return play.call(this); };
return 1;
"""

# The film's and the voice track's times while the preview plays.
PREVIEW_TIMES = """
const video = document.querySelector('.frame video');
const voice = [...window.__played].find((el) => el !== video && /km\\.wav/.test(decodeURIComponent(el.src)));
return video && voice ? [video.currentTime, voice.currentTime, video.paused, voice.paused] : null;
"""


def click_text(d, text, tag="button"):
    d.click(d.find_xpath(f"//{tag}[normalize-space()={json.dumps(text)}]"))


def check_combine(d, elsewhere, library):
    source = os.path.join(elsewhere, "Night Harbour.mp4")
    make_talk(source)
    made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]})"
                    ".then(f => [f.dir, f.stem], e => [null, e.message])", source)
    check("the core makes a film to combine", made[0] is not None and made[0].startswith(library), made)
    if made[0] is None:
        return
    folder, stem = made
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=550:beep_factor=2", "-t", "4",
                    os.path.join(folder, f"{stem}.km.wav")], check=True)
    d.s("POST", "/refresh", {})
    wait_text(d, ".files-card .film-group")
    d.click(d.find(".film-select-btn"))
    d.click(d.find_xpath("//*[@role='option'][contains(., 'Night Harbour')]"))
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Combine')]"))
    ready = wait_text(d, ".strip-status", "Ready to export")
    check("Combine finds the film's voice track", ready is not None,
          d.script("return document.querySelector('.strip')?.textContent"))

    # The live preview: the film through the media server, the voice in step with it.
    loaded = wait_for(d, "const v = document.querySelector('.frame video'); return v && v.readyState >= 2 ? true : null;")
    check("the preview's video loads through the media server", loaded is True, loaded)
    d.script(SPY_PLAY)
    d.click(d.find(".play-btn"))
    d.script("return new Promise((r) => setTimeout(r, 1500))")
    times = d.script(PREVIEW_TIMES)
    check("the preview plays the film and the voice together",
          times is not None and times[0] > 0.5 and not times[2] and not times[3] and abs(times[0] - times[1]) < 0.3, times)
    clock = wait_text(d, ".clock", "^00:00:0[1-4]$")
    check("the preview's clock runs", clock is not None, clock)
    d.script("const b = document.querySelector('.play-btn[aria-label=Pause]'); if (b) b.click(); return 1")

    bars = wait_for(d, "const n = document.querySelectorAll('.lane-track[data-lane=voice] > span:not(.lane-empty)').length;"
                       "return n > 0 ? n : null;")
    check("the voice lane has its bars", bars == 160, bars)

    # A sample renders with the real ffmpeg and plays in the frame.
    click_text(d, "Render a 2-minute sample")
    watching = wait_for(d, "return document.querySelector('.transport .push') ? true : null;", 120)
    check("a sample renders and is shown", watching is True,
          d.script("return document.querySelector('.tool')?.textContent.slice(0, 400)"))
    sample = os.path.join(folder, f"{stem}.km.sample.mp4")
    check("the sample is on disk", os.path.isfile(sample), os.listdir(folder))
    # A finished sample starts playing by itself (the shell allows sound without a click).
    plays = d.script("""
      const v = document.querySelector('.frame video[controls]');
      if (!v) return Promise.resolve('no video');
      return new Promise((resolve) => {
        const t0 = Date.now();
        const poll = () => v.currentTime > 0.3 ? resolve('playing') : Date.now() - t0 > 10000 ? resolve('stuck at ' + v.currentTime + (v.error ? ' error ' + v.error.code : '')) : setTimeout(poll, 100);
        poll();
      });""")
    check("the sample plays by itself", plays == "playing", plays)
    click_text(d, "Back to the live mix")

    # The export opens the exported view, whose player plays the dubbed film.
    d.click(d.find(".strip .btn-primary"))
    dubbed = wait_text(d, ".exported-head h1", "is dubbed")
    check("the export opens the exported view", dubbed == "Night Harbour is dubbed",
          d.script("return document.querySelector('.tool')?.textContent.slice(0, 400)"))
    lead = wait_text(d, ".exported-head .lead", "~")
    check("the exported view shows the home folder as ~", lead == "Saved to ~/Shelf/Night Harbour",
          d.script("return document.querySelector('.exported-head .lead')?.textContent"))
    check("the export is on disk", os.path.isfile(os.path.join(folder, f"{stem}.km.mp4")), os.listdir(folder))
    if dubbed is None:
        return
    d.click(d.find(".exported-head h1"))
    plays = d.script("""
      const v = document.querySelector('.exported-player video');
      return new Promise((resolve) => {
        const t0 = Date.now();
        const poll = () => v.currentTime > 0.3 ? resolve('playing') : Date.now() - t0 > 10000 ? resolve('stuck') : setTimeout(poll, 100);
        v.play().catch(() => {});
        poll();
      });""")
    check("the exported view's player plays", plays == "playing", plays)
    check_covers(d, folder, stem)

    d.click(d.find_xpath("//div[@class='episodes']//button[normalize-space()='Split']"))
    cut = wait_text(d, ".episodes [role=status]", "episode")
    episodes = os.path.join(folder, "episodes")
    listed = sorted(os.listdir(episodes)) if os.path.isdir(episodes) else []
    check("the episodes land in the film's episodes folder", cut is not None and listed == ["Night Harbour ep-01.mp4"],
          [cut, listed])
    show = d.script("return document.querySelector('.episodes [role=status] button')?.disabled")
    check("the episodes can be shown in the folder", show is False, show)
    check_design_goes_on(d, folder, stem)
def check_covers(d, folder, stem):
    """The cover maker under the exported view: its moments come back as pictures, and a free thumbnail is saved."""
    click_text(d, "Find the best moments")
    tiles = wait_for(d, """
      if (document.querySelector('.cover-error')) return document.querySelector('.cover-error').textContent;
      const imgs = [...document.querySelectorAll('.cover-picks img')];
      return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth === 320 && i.naturalHeight === 180)
        ? imgs.length : null;""", 60)
    check("the best moments show as pictures", isinstance(tiles, int) and tiles > 0, tiles)
    click_text(d, "Make thumbnail")
    made = wait_for(d, """
      if (document.querySelector('.cover-error')) return document.querySelector('.cover-error').textContent;
      const img = document.querySelector('.cover[data-kind=thumbnail] .cover-frame img');
      return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null;""", 60)
    check("a free thumbnail is made and shown", made == 1280, made)
    path = os.path.join(folder, f"{stem}.thumbnail.jpg")
    size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                           "-of", "csv=p=0", path], capture_output=True, text=True).stdout.strip()
    check("the thumbnail is saved beside the film at 1280x720", size == "1280,720", [size, sorted(os.listdir(folder))])


class Interactions(http.server.BaseHTTPRequestHandler):
    """A Gemini interactions service that draws until told to finish; it counts the polls."""
    polls = 0
    picture = None  # base64 of the JPEG it answers once finished; None while drawing

    def log_message(self, *args):
        pass

    def answer(self):
        reply = {"id": "i-1", "status": "in_progress"}
        if type(self).picture is not None:
            reply = {"id": "i-1", "status": "completed", "output_image": {"data": type(self).picture}}
        close_e2e.answer_json(self, reply)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer()

    def do_GET(self):
        type(self).polls += 1
        self.answer()


def check_design_goes_on(d, folder, stem):
    """A Gemini design asked for, then the Combine screen left: the picture is still fetched and saved as the cover."""
    saved = invoke(d, "set_key", {"id": "gemini", "key": "e2e-key"})
    check("a Gemini key is saved for key art", saved == [True, None], saved)
    cover = os.path.join(folder, f"{stem}.thumbnail.jpg")
    if os.path.exists(cover):
        os.remove(cover)
    drawn = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1",
                            "-f", "mjpeg", "-"], capture_output=True, check=True).stdout
    Interactions.picture = None
    before = Interactions.polls
    d.click(d.find_xpath("//div[contains(@class,'cover')][@data-kind='thumbnail']//button[normalize-space()='Design with Gemini']"))
    confirm = "//dialog[contains(@class,'sheet')]//button[normalize-space()='Design it']"
    wait_for(d, "return document.evaluate(%s, document, null, 9, null).singleNodeValue ? true : null;" % json.dumps(confirm))
    d.click(d.find_xpath(confirm))
    # Left once Gemini has been asked how the drawing goes, however long the frame and the request took to get there.
    deadline = time.time() + 60
    while Interactions.polls == before and time.time() < deadline:
        time.sleep(0.1)
    check("the drawing is asked for and polled", Interactions.polls > before, [before, Interactions.polls])
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Transcribe')]"))
    left = Interactions.polls
    time.sleep(4)
    check("leaving the screen does not stop the polls", Interactions.polls > left, [left, Interactions.polls])
    Interactions.picture = base64.b64encode(drawn).decode()
    deadline = time.time() + 60
    while not os.path.exists(cover) and time.time() < deadline:
        time.sleep(0.2)
    size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                           "-of", "csv=p=0", cover], capture_output=True, text=True).stdout.strip()
    check("the finished design is saved as the film's thumbnail", size == "1280,720", [size, sorted(os.listdir(folder))])
    polled = Interactions.polls
    time.sleep(4)
    check("nothing is polled once it is drawn", Interactions.polls == polled, [polled, Interactions.polls])


def start_fake_site(email, password, *options):
    site = subprocess.Popen([FAKE_SITE, "--email", email, "--password", password, *options],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return site, site.stdout.readline().strip()


def other_folder_adds(url, email, password, series_id, title):
    """Another film folder's studio, signed in to the same site, adds an episode of its own."""
    def post(path, body, token=None):
        headers = {"content-type": "application/json", "origin": url}
        if token:
            headers["cookie"] = "rb_session=" + token
        request = urllib.request.Request(url + path, data=json.dumps(body).encode(), headers=headers, method="POST")
        with urllib.request.urlopen(request, timeout=20) as reply:
            return json.loads(reply.read())
    token = post("/api/admin/login", {"email": email, "password": password})["token"]
    return post("/api/admin/episodes", {"duration": 1.0, "series_id": series_id, "title": title,
                                        "video": "video/another-folder"}, token)


def invoke(d, cmd, args):
    """The core's answer to one command through the page's bridge: [True, reply] or [False, error text]."""
    return d.script("return window.__VARNELLE__.invoke(arguments[0], arguments[1])"
                    ".then(r => [true, r], e => [false, e.message])", cmd, args)


def listed_as(d, title):
    """The series Sorella lists under `title`, as the core reads its listing."""
    series = invoke(d, "publish_series", {"site": "sorella"})
    return [s for s in series[1] if s["title"] == title] if series[0] else []


def check_publish(d, elsewhere):
    # A site with only the calls every site has, which adds the first episode
    # and then answers as a gateway that gave up on it.
    site, url = start_fake_site("admin@site.test", "long secret",
                                "--fail-after-work", "POST", "/api/admin/episodes", "gateway-timeout")
    try:
        # Sign in through the Settings form, typing as a user does.
        d.click(d.find("button[aria-label='Settings and API keys']"))
        sign_in = "//div[contains(@class,'path-row')][span[.='Sorella']]//button[.='Sign in']"
        wait_for(d, "return document.evaluate(%s, document, null, 9, null).singleNodeValue ? true : null;"
                 % json.dumps(sign_in))
        d.click(d.find_xpath(sign_in))
        d.script("const f = document.getElementById('site-sorella-url'); f.focus(); f.select(); return 1")
        d.type(d.find("#site-sorella-url"), url)
        d.type(d.find("#site-sorella-email"), "admin@site.test")
        d.type(d.find("#site-sorella-password"), "long secret")
        d.click(d.find("form[aria-label='Sign in to Sorella'] button[type=submit]"))
        row = wait_for(d, "const r = [...document.querySelectorAll('.path-row')].find(r => /Sorella/.test(r.textContent));"
                          "return r && /Signed in/.test(r.textContent) && !/Not signed/.test(r.textContent) ? r.textContent : null;")
        check("Settings signs in to the site", row is not None and "admin@site.test" in row, row)
        tab = wait_for(d, "return [...document.querySelectorAll('nav .tab')].some(t => /Publish/.test(t.textContent)) || null;")
        check("the Publish tab appears after the sign-in", tab is True, tab)

        # A film with one generated episode in its episodes folder.
        source = os.path.join(elsewhere, "Rice Fields.mp4")
        make_talk(source)
        made = invoke(d, "create_film", {"path": source})
        check("the core makes the film to publish", made[0], made)
        if not made[0]:
            return
        film = made[1]
        os.makedirs(os.path.join(film["dir"], "episodes"))
        make_talk(os.path.join(film["dir"], "episodes", f"{film['stem']} ep-01.mp4"))
        found = invoke(d, "publish_found", {"dir": film["dir"], "stem": film["stem"]})
        check("the core finds the episode", found[0] and len(found[1]["episodes"]) == 1, found)

        d.s("POST", "/refresh", {})
        wait_text(d, ".files-card .film-group")
        d.click(d.find(".film-select-btn"))
        d.click(d.find_xpath("//*[@role='option'][contains(., 'Rice Fields')]"))
        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Publish')]"))
        listed = wait_text(d, ".publish-list .publish-file", "ep-01")
        check("Publish lists the film's episode", listed is not None, listed)
        ready = wait_for(d, "const b = document.querySelector('.strip .btn-primary');"
                            "return b && !b.disabled && /Publish 1 episode/.test(b.textContent) ? true : null;")
        check("Publish is ready to publish", ready is True,
              d.script("return document.querySelector('.strip-status')?.textContent"))
        if ready is not True:
            return
        d.click(d.find(".strip .btn-primary"))
        failed = wait_text(d, ".strip-status", "Published|Failed")
        check("the gateway's answer fails the run", failed == "Failed: The site answered 504 Gateway Timeout.", failed)
        mine = listed_as(d, "Rice Fields")
        check("the site made the series and added the episode", len(mine) == 1 and mine[0]["episodes"] == 1, mine)
        if len(mine) != 1:
            return
        # Meanwhile another folder adds an episode to the series: the count
        # cannot tell whether the site added this one, and Try again stops.
        other_folder_adds(url, "admin@site.test", "long secret", mine[0]["id"], "Episode 1")
        d.click(d.find(".strip .btn-primary"))
        choice = wait_for(d, "const b = [...document.querySelectorAll('.fail-box button')]"
                             ".find(b => b.textContent === 'It is on the site');"
                             "return b && /was lost/.test(document.querySelector('.fail-box').textContent) ? true : null;")
        check("the run stops and offers the choice", choice is True,
              d.script("return document.querySelector('.fail-box')?.textContent"))
        if choice is not True:
            return
        d.click(d.find_xpath("//div[contains(@class,'fail-box')]//button[.='It is on the site']"))
        done = wait_text(d, ".strip-status", "Published|Failed: (?!The site's answer to adding)")
        check("the episode is published once, as the user chose", done == "✓ Published 1 episode", done)
        mine = listed_as(d, "Rice Fields")
        check("the site holds this folder's episode once, and the other folder's",
              len(mine) == 1 and mine[0]["episodes"] == 2, mine)
    finally:
        site.stdin.close()
        site.wait(10)


def check_full_dub(d, video):
    # The newest film is Home's; a second later than the others, so it sorts first.
    subprocess.run(["sleep", "1.1"], check=True)
    made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]}).then(f => f.dir, e => e.message)",
                    video)
    check("the core makes a film to dub", os.path.isdir(str(made)), made)
    d.s("POST", "/refresh", {})
    head = wait_text(d, ".continue-card h2", "Quay Song")
    check("Home offers the new film", head is not None,
          d.script("return document.querySelector('.continue-card h2')?.textContent"))
    if head is None:
        return
    d.click(d.find(".continue-card .chain-start"))
    stop = wait_for(d, "return document.querySelector('.chain-box[data-state=check_speakers]') ? true : null;", 60)
    check("the full dub stops for the speaker check", stop is True,
          d.script("return document.querySelector('.continue-card')?.textContent"))
    if stop is not True:
        return
    d.click(d.find_xpath("//*[contains(@class,'chain-box')]//button[contains(., 'Speakers are right')]"))
    done = wait_for(d, "const b = document.querySelector('.chain-box[data-state=done] .chain-text');"
                       "return b ? b.textContent : null;", 240)
    with open(os.path.join(made, "film.json"), encoding="utf-8") as f:
        stem = json.load(f)["stem"]
    check("answered, the full dub finishes", done == f"Finished. {stem}.km.mp4 has the Khmer dub.",
          done or d.script("return document.querySelector('.continue-card')?.textContent"))
    check("the dubbed film is on disk", os.path.isfile(os.path.join(made, f"{stem}.km.mp4")), os.listdir(made))


if __name__ == "__main__":
    sys.exit(main())
