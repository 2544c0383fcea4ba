"""End-to-end checks of the shell: window, page from memory, the invoke
bridge, events from the core, and local media inside and outside the scope;
then the studio's own page: Home listing the library, a failed import in the
error banner, a film transcribed from the Transcribe screen with the test
replay and edited in its transcript editor, and a video served on 127.0.0.1
downloaded with the real yt-dlp from the Download screen and sent to
Transcribe. Run through tests/e2e/run (it provides the X server)."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Driver, WebDriverError  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.path.join(ROOT, "build", "debug", "tests", "varnelle_e2e_app")
REAL_APP = os.path.join(ROOT, "build", "debug", "varnelle")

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
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                XDG_CACHE_HOME=f"{home}/.cache", VARNELLE_AUTOMATION="1", **extra)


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

        driver = Driver(fresh_env(home))
        try:
            driver.start(APP)
            run_checks(driver, inside, outside, settings_file)
        finally:
            driver.quit()
        if os.path.exists(os.path.join(ROOT, "web", "dist", "index.html")):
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

            driver = Driver(fresh_env(home, VARNELLE_TRANSCRIBE_FIXTURE=replay))
            try:
                driver.start(REAL_APP)
                check_real_page(driver)
                check_home_library(driver, film)
                check_error_banner(driver, not_media, shelf)
                check_transcribe(driver, talk, shelf)
                check_download(driver, shelf)
            finally:
                driver.quit()
    except Exception:  # noqa: BLE001 - a broken run is one failure, with its trace
        traceback.print_exc()
        failures.append("run")
    finally:
        shutil.rmtree(home, ignore_errors=True)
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
    return d.script(WAIT % (probe, seconds * 1000))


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


if __name__ == "__main__":
    sys.exit(main())
