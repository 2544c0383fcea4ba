"""End-to-end checks of every way the studio ends, in the real window, and
of the edits that save later. The close is the window manager's own message
(WM_PROTOCOLS / WM_DELETE_WINDOW, what the title bar's close sends), sent
with Xlib; a save is refused by a file standing where the film's history
folder must be.
- A Khmer line being typed in the Translate editor, with no Enter pressed,
  reaches the film's .km.srt before the studio ends, and the studio ends by
  itself within the close's bound.
- A line typed in Translate's cue panel goes to its own cue when another cue
  is clicked; a film whose save was refused keeps its edit, shown again when
  it comes back after an edit of another film, and written once it can be;
  a glossary term added just before the close is written.
- A close whose save is refused keeps the window open with the error and the
  text; the next close, once the save can be written, writes it and ends. A
  page that never answers is ended by the close's bound.
- A restart (as after an update) runs the same close: refused while the save
  cannot be written, and once it can, the line is written, the studio ends
  and starts again.
- A line refused on Translate meets a newer edit of the same .km.srt made on
  Voice once there is room: back on Translate, the refused save writes its
  own cue only, and Voice's line stays.
- A transcript paid for while the disk refuses it (a file stands where the
  film's shelf of paid answers must be) fails its job saying it is held; the
  close keeps the window open, naming it; the next close, once there is
  room, writes it and ends the studio. Once room is made and the job is
  resumed and done, a second transcription of the film meets a full disk: its
  answer, in the same words, keeps the window open again.
- While the close waits for a billed call under way (AssemblyAI's, held by
  a stand-in on 127.0.0.1), the window says the studio is closing and what it
  waits for, and takes nothing typed on Translate or on Voice, nor a second
  close; the line left open at the close, and the one committed with Enter
  just before it, are in the .km.srt, which holds what the window showed.
shell_e2e.py runs these with its own helpers, handed in as `h`."""
import ctypes
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from webdriver import Driver, WebDriverError, alive, children_of, stat_of

import dub_e2e

KHMER_SRT = """1
00:00:00,200 --> 00:00:01,300
[S1] តើទូកនៅឯណា?

2
00:00:01,800 --> 00:00:02,800
[S2] នៅកំពង់ផែ

3
00:00:03,100 --> 00:00:03,800
[S1] អរគុណ
"""

TYPED = "នៅផែចាស់ខាងជើង"
VOICE_TYPED = "ទូកចេញហើយ"
PANEL_TYPED = "ផែថ្មី"
GLOSSARY = ("Veasna", "វាសនា")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Sends the X window `window` the window manager's close, as the title bar's close does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("the close could not be sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def studio_window(pid, title):
    """The shown X window of the studio process `pid` that carries `title` (its client leader carries it too)."""
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def check_close_keeps_typing(h, home, folder):
    talk = os.path.join(folder, "Last Call.mp4")
    h.make_talk(talk)
    d = open_studio(h, home)
    try:
        made = film_with_khmer(d, h, talk, "to close on")
        if made is None:
            return
        km_srt = made[3]
        pick_on_translate(d, h, made, refresh=True)
        type_in_row(d, h, 2, TYPED, enter=False)
        studio = studio_of(d, h)
        if studio is None:
            return
        close_window(studio[1])
        # The close waits for the page at most 5 s; the quit itself is quick with no job running.
        h.check("the window manager's close ends the studio", ends_within(studio[0], 20))
        h.check("a line being typed when the window closed is in the .km.srt", TYPED in dub_e2e.read(km_srt),
                dub_e2e.read(km_srt))
    finally:
        d.quit()

def open_studio(h, home):
    d = Driver(h.fresh_env(home))
    d.start(h.REAL_APP)
    h.wait_for(d, "return window.__VARNELLE__ && document.querySelector('.film-select-btn') ? true : null;")
    return d


def film_with_khmer(d, h, talk, what):
    """A film of `talk` with its .en.srt and a .km.srt: (folder, stem, title, .km.srt), or None."""
    made = dub_e2e.film_with_source(d, h, talk, f"the core makes a film {what}")
    if made is None:
        return None
    folder, stem, title = made
    km_srt = os.path.join(folder, f"{stem}.km.srt")
    with open(km_srt, "w", encoding="utf-8") as f:
        f.write(KHMER_SRT)
    return folder, stem, title, km_srt


def refuse_saves(folder, refused=True):
    """Puts a file where the film's history folder must be, so a save of its
    .km.srt is refused before it is written (or takes it away)."""
    history = os.path.join(folder, ".work", "history")
    if refused:
        os.makedirs(os.path.dirname(history), exist_ok=True)
        with open(history, "w") as f:
            f.write("not a folder\n")
    elif os.path.isfile(history):
        os.remove(history)


def wait_listed(d, h, title):
    """Waits until the reloaded page lists the film titled `title`: the picker
    is drawn before the library's list comes, and opened sooner it lacks the film."""
    h.wait_for(d, "return [...document.querySelectorAll('.film-title')].some((t) => t.textContent === %s) ? true : null;"
               % json.dumps(title))


def pick_on_translate(d, h, film, refresh=False):
    """Picks `film` (as film_with_khmer made it) and opens Translate; true once its lines are shown."""
    _, stem, title, _ = film
    if refresh:
        d.s("POST", "/refresh", {})
        wait_listed(d, h, title)
    d.click(d.find(".film-select-btn"))
    d.click(d.find_xpath(f"//*[@role='option'][contains(., '{title}')]"))
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Translate')]"))
    return h.wait_for(d, "const out = [...document.querySelectorAll('.port')].some((p) => p.textContent.includes(%s));"
                         "return out && document.querySelector('#tr-2 .tr-km-cell') ? true : null;"
                      % json.dumps(f"{stem}.km.srt"))


def type_in_row(d, h, n, text, enter=True):
    dub_e2e.open_row_edit(d, h, n)
    d.type(d.find("textarea.tr-edit"), text + ("\ue007" if enter else ""))


def comes_true(holds, seconds=10):
    """Asks `holds` until it answers true or `seconds` have passed; its last answer."""
    deadline = time.time() + seconds
    while not holds() and time.time() < deadline:
        time.sleep(0.05)
    return holds()


def banner(d, h, pattern):
    return h.wait_text(d, ".app-error", pattern)


def refused_close(d, h, window, pattern):
    """Closes the window and answers the banner's text once it matches `pattern`; None when the studio ended instead."""
    close_window(window)
    try:
        return banner(d, h, pattern)
    except WebDriverError:
        return None


def khmer_of(km_srt, n):
    """The text of cue `n` in a .km.srt, without its speaker tag ("" when missing)."""
    blocks = dub_e2e.read(km_srt).strip().split("\n\n")
    for block in blocks:
        lines = block.split("\n")
        if lines[0].strip() == str(n) and len(lines) > 2:
            return lines[2].split("] ", 1)[-1]
    return ""


def state_of(d, job):
    """The state of job `job` as the core lists it (None when it is not listed)."""
    return d.script("return window.__VARNELLE__.invoke('list_jobs').then(js => js.find(j => j.id === arguments[0])?.state ?? null)", job)


def studio_of(d, h):
    """The studio the driver started, and its window: ((pid, started), window) or None."""
    apps = children_of(d.proc.pid)
    window = studio_window(apps[0][0], "Varnelle") if len(apps) == 1 else None
    h.check("the studio's window is found", window is not None, apps)
    return (apps[0], window) if window is not None else None


def ends_within(app, seconds):
    return comes_true(lambda: not alive(*app), seconds)


def check_panel_and_save_lines(h, home, folder):
    talks = [os.path.join(folder, f"Pier Talk {x}.mp4") for x in "AB"]
    for talk in talks:
        h.make_talk(talk)
    d = open_studio(h, home)
    try:
        a = film_with_khmer(d, h, talks[0], "whose saves are refused")
        b = film_with_khmer(d, h, talks[1], "saved meanwhile")
        if a is None or b is None:
            return
        a_dir, a_srt, b_srt = a[0], a[3], b[3]
        refuse_saves(a_dir)
        pick_on_translate(d, h, a, refresh=True)
        type_in_row(d, h, 1, TYPED)
        refused = banner(d, h, "^Could not save the translation")
        h.check("a refused save of film A shows its banner", refused is not None,
                d.script("return document.querySelector('.app-error')?.textContent"))

        h.check("film B opens on Translate", pick_on_translate(d, h, b) is True)
        type_in_row(d, h, 1, "បេតា")
        h.check("an edit of film B is saved meanwhile", comes_true(lambda: khmer_of(b_srt, 1) == "បេតា"), dub_e2e.read(b_srt))
        h.check("film A's .km.srt still waits for its edit", khmer_of(a_srt, 1) != TYPED, dub_e2e.read(a_srt))

        refuse_saves(a_dir, refused=False)
        h.check("film A opens on Translate again", pick_on_translate(d, h, a) is True)
        shown = h.wait_text(d, "#tr-1 .tr-km", TYPED)
        h.check("film A's edit, refused before B's was saved, is written when A comes back",
                khmer_of(a_srt, 1) == TYPED, dub_e2e.read(a_srt))
        h.check("film A's edit is on screen", shown is not None, shown)

        # The cue panel: type for cue 2, then click cue 3 in the table.
        d.click(d.find("#tr-2"))
        h.wait_text(d, ".cue-panel h2", "Cue 2")
        d.script(dub_e2e.TYPE_THEN_PRESS, ".cue-panel textarea")
        d.type(d.find(".cue-panel textarea"), PANEL_TYPED)
        d.click(d.find("#tr-3"))
        h.wait_text(d, ".cue-panel h2", "Cue 3")
        h.check("a line typed in the cue panel goes to its own cue when another cue is clicked",
                comes_true(lambda: khmer_of(a_srt, 2) == PANEL_TYPED) and khmer_of(a_srt, 3) == "អរគុណ",
                dub_e2e.read(a_srt))

        # A glossary term added just before the close.
        d.click(d.find_xpath("//div[contains(@class,'glossary')]//button[normalize-space()='Add term']"))
        d.type(d.find(".glossary li:last-child input[aria-label='Term']"), GLOSSARY[0])
        d.type(d.find(f".glossary li:last-child input[aria-label='Khmer for {GLOSSARY[0]}']"), GLOSSARY[1])
        studio = studio_of(d, h)
        if studio is None:
            return
        close_window(studio[1])
        h.check("the window manager's close ends the studio", ends_within(studio[0], 20))
        glossary = dub_e2e.read(os.path.join(a_dir, "glossary.json"))
        h.check("a glossary term added just before the close is in glossary.json",
                json.loads(glossary or "{}").get(GLOSSARY[0]) == GLOSSARY[1], glossary)
    finally:
        d.quit()


def typed_while_refused(d, h, folder, name, what, enter):
    """A new film of a talk named `name`, whose saves are refused, on Translate
    with TYPED typed into cue 2 (committed with Enter when `enter`): the film
    (as film_with_khmer made it) and the studio (as studio_of finds it), or None."""
    talk = os.path.join(folder, f"{name}.mp4")
    h.make_talk(talk)
    made = film_with_khmer(d, h, talk, what)
    if made is None:
        return None
    refuse_saves(made[0])
    pick_on_translate(d, h, made, refresh=True)
    type_in_row(d, h, 2, TYPED, enter)
    studio = studio_of(d, h)
    return (made, studio) if studio is not None else None


def check_close_refused(h, home, folder):
    d = open_studio(h, home)
    try:
        typed = typed_while_refused(d, h, folder, "Dock Talk", "whose close is refused", enter=False)
        if typed is None:
            return
        (dir_, _, _, km_srt), (app, window) = typed
        told = refused_close(d, h, window, "stays open")
        h.check("a close whose save is refused keeps the window open with the error",
                told is not None and told.startswith("Could not save the translation"), told)
        time.sleep(6)  # past the close's bound
        h.check("the studio is still running past the close's bound", alive(*app))
        shown = d.script("return document.querySelector('#tr-2 .tr-km')?.textContent")
        h.check("the line typed is still on screen", shown == TYPED, shown)

        refuse_saves(dir_, refused=False)
        close_window(window)
        h.check("the next close ends the studio", ends_within(app, 20))
        h.check("the next close, with the save possible, writes the line", khmer_of(km_srt, 2) == TYPED, dub_e2e.read(km_srt))
    finally:
        d.quit()


def check_refused_line_meets_voice(h, home, folder):
    talk = os.path.join(folder, "Jetty Talk.mp4")
    h.make_talk(talk)
    d = Driver(h.fresh_env(home, VARNELLE_VOICE_FIXTURE="1"))
    d.start(h.REAL_APP)
    try:
        h.wait_for(d, "return window.__VARNELLE__ && document.querySelector('.film-select-btn') ? true : null;")
        film = film_with_khmer(d, h, talk, "whose refused line meets a Voice edit")
        if film is None:
            return
        dir_, _, _, km_srt = film
        refuse_saves(dir_)
        pick_on_translate(d, h, film, refresh=True)
        type_in_row(d, h, 1, TYPED)
        h.check("the refused line shows its banner", banner(d, h, "^Could not save the translation") is not None)

        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Voice')]"))
        h.wait_for(d, "return document.querySelector('#vcue-2') ? true : null;")
        refuse_saves(dir_, refused=False)
        d.click(d.find("#vcue-2"))
        h.wait_for(d, "return document.querySelector('textarea.vtext') ? true : null;")
        d.script(dub_e2e.TYPE_THEN_PRESS, "textarea.vtext")
        d.type(d.find("textarea.vtext"), VOICE_TYPED + "\ue007")
        h.check("Voice's line of cue 2 is saved", comes_true(lambda: khmer_of(km_srt, 2) == VOICE_TYPED), dub_e2e.read(km_srt))

        h.check("the film opens on Translate again", pick_on_translate(d, h, film) is True)
        shown = h.wait_text(d, "#tr-2 .tr-km", VOICE_TYPED)
        h.check("Translate shows Voice's newer line of cue 2", shown is not None,
                d.script("return document.querySelector('#tr-2 .tr-km')?.textContent"))
        h.check("the refused line is written to its own cue, and Voice's line stays",
                comes_true(lambda: khmer_of(km_srt, 1) == TYPED) and khmer_of(km_srt, 2) == VOICE_TYPED, dub_e2e.read(km_srt))
        studio = studio_of(d, h)
        if studio is None:
            return
        close_window(studio[1])
        h.check("the close ends the studio", ends_within(studio[0], 20))
        h.check("the .km.srt keeps both lines", [khmer_of(km_srt, 1), khmer_of(km_srt, 2)] == [TYPED, VOICE_TYPED],
                dub_e2e.read(km_srt))
    finally:
        d.quit()


def studios_in(program, home, but):
    """The processes of `program` running with `home` as their home, other than `but`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == but:
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != os.path.realpath(program):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in env:
            found.append(int(entry))
    return found


RESTART = """
const done = arguments[arguments.length - 1];
window.__VARNELLE__.invoke('plugin:process|restart').then(() => done('restarted'), (e) => done(e.message));
"""


def check_restart(h, home, folder):
    d = open_studio(h, home)
    try:
        typed = typed_while_refused(d, h, folder, "Quay Talk", "restarted after an update", enter=True)
        if typed is None:
            return
        (dir_, _, _, km_srt), (app, _) = typed
        banner(d, h, "^Could not save the translation")
        try:
            answer = d.async_script(RESTART)
        except WebDriverError:
            answer = "the studio ended"
        h.check("a restart whose save is refused does not restart", "did not restart" in str(answer) and alive(*app), answer)
        h.check("the refused restart leaves no second studio", studios_in(h.REAL_APP, home, app[0]) == [], studios_in(h.REAL_APP, home, app[0]))

        refuse_saves(dir_, refused=False)
        d.script("window.__VARNELLE__.invoke('plugin:process|restart'); return 1")
        h.check("the restart ends this studio", ends_within(app, 20))
        h.check("the restart writes the line first", khmer_of(km_srt, 2) == TYPED, dub_e2e.read(km_srt))
        comes_true(lambda: studios_in(h.REAL_APP, home, app[0]), 20)
        again = studios_in(h.REAL_APP, home, app[0])
        h.check("the studio starts again", len(again) == 1, again)
    finally:
        d.quit()
        # The studio a restart started belongs to no driver.
        for pid in studios_in(h.REAL_APP, home, 0):
            os.kill(pid, 9)


def check_close_bound(h, home):
    d = open_studio(h, home)
    try:
        # A page that never answers the close (its answer kept reachable, or WebKit drops the call).
        d.script("window.__neverAnswered = new Promise(() => {});"
                 "window.__VARNELLE__.listen('window://close', () => window.__neverAnswered); return 1")
        studio = studio_of(d, h)
        if studio is None:
            return
        close_window(studio[1])
        time.sleep(2)
        h.check("a close waits for a page that has not answered", alive(*studio[0]))
        h.check("a page that never answers is ended by the close's bound", ends_within(studio[0], 20))
    finally:
        d.quit()


def check_close_while_held(h, home, folder):
    talk = os.path.join(folder, "Pier Song.mp4")
    h.make_talk(talk)
    replay = os.path.join(folder, "held-replay.json")
    with open(replay, "w") as f:
        json.dump(h.REPLAY, f)
    d = Driver(h.fresh_env(home, VARNELLE_TRANSCRIBE_FIXTURE=replay))
    d.start(h.REAL_APP)
    try:
        h.wait_for(d, "return window.__VARNELLE__ && document.querySelector('.film-select-btn') ? true : null;")
        made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]})"
                        ".then(f => [f.dir, f.title], e => e.message)", talk)
        h.check("the core makes a film to transcribe on a full disk", isinstance(made, list), made)
        if not isinstance(made, list):
            return
        film, title = made
        shelf = os.path.join(film, ".work", "paid")
        os.makedirs(os.path.dirname(shelf), exist_ok=True)
        with open(shelf, "w") as f:
            f.write("not a folder\n")
        d.s("POST", "/refresh", {})
        wait_listed(d, h, title)
        d.click(d.find(".film-select-btn"))
        d.click(d.find_xpath(f"//*[@role='option'][contains(., '{title}')]"))
        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Transcribe')]"))
        h.wait_text(d, ".ready-card .facts", "Test replay")
        d.click(d.find(".strip .btn-primary"))
        failed = h.wait_text(d, ".strip-failed", "held until a resume saves it")
        h.check("a transcript the disk refuses fails its job saying it is held", failed is not None,
                d.script("return document.querySelector('.strip-status')?.textContent"))
        studio = studio_of(d, h)
        if studio is None:
            return
        app, window = studio
        named = f"Held only in memory, and lost if Varnelle closes now: {title}: the engine's reply."
        told = refused_close(d, h, window, "Held only in memory")
        h.check("the close keeps the window open, naming what the core holds", told is not None and named in told, told)
        if told is None:
            return
        time.sleep(1)
        h.check("the studio is still running after the refused close", alive(*app))

        # Room is made, and the job resumed to its end: nothing is held. Later a
        # second transcription of the film meets a full disk, and its answer
        # has the same words: the close tells of it again.
        os.remove(shelf)
        job = d.script("return window.__VARNELLE__.invoke('list_jobs')"
                       ".then(js => js.find(j => j.dir === arguments[0] && j.tool === 'transcribe').id)", film)
        resumed = h.invoke(d, "resume_job", {"dir": film, "id": job})
        h.check("with room, the transcription resumes", resumed[0], resumed)
        h.check("and is done", comes_true(lambda: state_of(d, job) == "done", 60), state_of(d, job))
        d.click(d.find(".app-error button[aria-label=Dismiss]"))
        if os.path.isdir(shelf):
            shutil.rmtree(shelf)
        with open(shelf, "w") as f:
            f.write("not a folder\n")
        again = h.invoke(d, "start_transcribe", {"req": {
            "dir": film, "language": "en", "speakers": 2, "max_chars": 40, "max_secs": 6, "engine": "scribe",
            "strip_music": False, "confirmed_usd": None}})
        h.check("a second transcription of the film starts", again[0], again)
        failed = h.wait_text(d, ".strip-failed", "held until a resume saves it")
        h.check("a second transcription on a full disk fails saying its answer is held", failed is not None,
                d.script("return document.querySelector('.strip-status')?.textContent"))
        told = refused_close(d, h, window, "Held only in memory")
        h.check("the close keeps the window open again for the answer held in the same words",
                told is not None and named in told, told)
        if told is None:
            return

        os.remove(shelf)
        close_window(window)
        h.check("the next close, with room, ends the studio", ends_within(app, 20))
        kept = [n for root, _, names in os.walk(shelf) for n in names if n.startswith("reply-")]
        h.check("the next close writes the transcript onto the film's shelf", len(kept) == 1, kept)
    finally:
        d.quit()


def answer_json(handler, body):
    """Answers the request `handler` (an http.server handler) serves with `body` as JSON."""
    data = json.dumps(body).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class HeldTranscripts:
    """A stand-in for AssemblyAI on 127.0.0.1 whose transcript request, the
    billed call, is answered only once `release` is set: a call under way
    that the quit waits for."""

    WORDS = [{"text": t, "start": s, "end": e, "speaker": "A", "confidence": 0.9}
             for t, s, e in [("Where", 200, 500), ("is", 500, 700), ("the", 700, 900), ("boat?", 900, 1300)]]

    def __init__(self):
        self.asked = threading.Event()
        self.release = threading.Event()
        held = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            answer = answer_json

            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.path.endswith("/upload"):
                    self.answer({"upload_url": f"http://127.0.0.1:{self.server.server_port}/audio/1"})
                elif self.path.endswith("/transcript"):
                    held.asked.set()
                    held.release.wait(150)
                    self.answer({"id": "held-1", "status": "queued"})
                else:
                    self.send_error(404)

            def do_GET(self):
                if self.path.endswith("/transcript/held-1"):
                    self.answer({"status": "completed", "language_code": "en", "words": HeldTranscripts.WORDS})
                else:
                    self.send_error(404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


CLOSING = "const d = document.querySelector('dialog.closing'); return d && d.open ? d.textContent : null;"
ENTERED = "ផែថ្មីចាស់"
LATE = "បន្ទាប់ពីបិទ"


def double_click(d, element):
    """A real double click at the middle of `element`."""
    press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    d.s("POST", "/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "origin": {d.ELEMENT: element}, "x": 0, "y": 0}] + press + press}]})
    d.s("DELETE", "/actions")


def try_user(what):
    """Does `what` as a user would; a window that takes nothing refuses it, which is what is checked after."""
    try:
        what()
    except WebDriverError:
        pass


def transcribing_beside(d, h, folder, held, what):
    """Two films of new talks named after `what`: the first transcribed by the
    AssemblyAI stand-in `held`, its billed call under way; the second with a
    .km.srt to type in. (the first as dub_e2e.film_with_source makes it, the
    second as film_with_khmer does, the transcription's job id), or None."""
    h.wait_for(d, "return window.__VARNELLE__ && document.querySelector('.film-select-btn') ? true : null;")
    talks = [os.path.join(folder, f"{what} {x}.mp4") for x in ("Harbour", "Wharf")]
    for talk in talks:
        h.make_talk(talk)
    key = h.invoke(d, "set_key", {"id": "assemblyai", "key": "a-test-key"})
    paid = dub_e2e.film_with_source(d, h, talks[0], f"the core makes a film to transcribe ({what})")
    film = film_with_khmer(d, h, talks[1], f"to type in while the close waits ({what})")
    if not key[0] or paid is None or film is None:
        h.check(f"the key is saved ({what})", key[0], key)
        return None
    started = h.invoke(d, "start_transcribe", {"req": {
        "dir": paid[0], "language": "en", "speakers": None, "max_chars": 42, "max_secs": 7, "engine": "assemblyai",
        "strip_music": False, "confirmed_usd": 1}})
    h.check(f"the transcription starts ({what})", started[0], started)
    h.check(f"the billed call is under way ({what})", held.asked.wait(90))
    return (paid, film, started[1]["id"]) if started[0] else None


def check_typing_while_the_close_waits(h, home, folder, screen):
    """On `screen` (Translate or Voice): lines typed before the close, and typing
    during the close's wait for a billed transcription under way."""
    held = HeldTranscripts()
    d = Driver(h.fresh_env(home, VARNELLE_ASSEMBLYAI_URL=held.url, VARNELLE_VOICE_FIXTURE="1"))
    d.start(h.REAL_APP)
    try:
        made = transcribing_beside(d, h, folder, held, screen)
        if made is None:
            return
        paid, film, _ = made
        km_srt = film[3]

        if screen == "Translate":
            pick_on_translate(d, h, film, refresh=True)
            type_in_row(d, h, 1, ENTERED, enter=True)
            type_in_row(d, h, 2, TYPED, enter=False)
            rows = ["#tr-%d .tr-km" % n for n in (1, 2, 3)]
        else:
            d.s("POST", "/refresh", {})
            h.wait_for(d, "return document.querySelector('.film-select-btn') ? true : null;")
            d.click(d.find(".film-select-btn"))
            d.click(d.find_xpath(f"//*[@role='option'][contains(., '{film[2]}')]"))
            d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Voice')]"))
            h.wait_for(d, "return document.querySelector('#vcue-3') ? true : null;")
            for n, text, enter in ((1, ENTERED, True), (2, VOICE_TYPED, False)):
                d.click(d.find(f"#vcue-{n}"))
                h.wait_for(d, f"return document.querySelector('#vcue-{n}[aria-selected=true]')"
                              " && document.querySelector('textarea.vtext') ? true : null;")
                d.script(dub_e2e.TYPE_THEN_PRESS, "textarea.vtext")
                d.type(d.find("textarea.vtext"), text + ("\ue007" if enter else ""))
            rows = ["#vcue-%d .vcue-km" % n for n in (1, 2, 3)]
        studio = studio_of(d, h)
        if studio is None:
            return
        app, window = studio
        close_window(window)

        told = h.wait_for(d, CLOSING.replace("? d.textContent", "&& /waits for the work under way/.test(d.textContent) ? d.textContent"))
        h.check(f"once the close is agreed the window says the studio is closing ({screen})",
                told is not None and "Varnelle is closing" in told, d.script(CLOSING))
        h.check(f"and what the close waits for ({screen})", told is not None and f"Transcribe for {paid[2]}" in told, told)

        # Typing during the wait, as a user would: a click on another line, keys into it and into the field left open.
        if screen == "Translate":
            try_user(lambda: double_click(d, d.find("#tr-3 .tr-km-cell")))
            try_user(lambda: d.type(d.find("textarea.tr-edit"), LATE + "\ue007"))
        else:
            try_user(lambda: d.click(d.find("#vcue-3")))
            try_user(lambda: d.type(d.find("textarea.vtext"), LATE + "\ue007"))
        close_window(window)
        again = h.wait_for(d, CLOSING.replace("? d.textContent", "&& /already closing/.test(d.textContent) ? d.textContent"))
        h.check(f"a second close shows that the studio is already closing ({screen})", again is not None, again)
        shown = d.script("return arguments[0].map((s) => document.querySelector(s)?.textContent ?? null)", rows)
        h.check(f"the window took nothing typed while the close waits ({screen})", not any(LATE in (t or "") for t in shown), shown)
        h.check(f"the studio waits for the billed call under way ({screen})", alive(*app))

        held.release.set()
        h.check(f"the studio ends once the call has answered ({screen})", ends_within(app, 60))
        lines = [khmer_of(km_srt, n) for n in (1, 2, 3)]
        h.check(f"the line committed with Enter and the line left open are in the .km.srt ({screen})",
                lines[:2] == [ENTERED, TYPED if screen == "Translate" else VOICE_TYPED], dub_e2e.read(km_srt))
        h.check(f"the .km.srt holds what the window showed ({screen})", lines == shown, [lines, shown])
    finally:
        d.quit()
        held.close()


def web_processes_of(pid):
    """The page's processes (WebKit's web process, inside its sandbox) of the studio `pid`."""
    def below(p):
        for _ in range(8):
            stat = stat_of(p)
            if stat is None or stat[1] <= 1:
                return False
            if stat[1] == pid:
                return True
            p = stat[1]
        return False
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces") and below(int(entry)):
            found.append(int(entry))
    return found


SILENT = "the page did not answer the close in time"


def check_slow_page_while_held(h, home, folder, wakes):
    """A transcript lands on a full disk while the window closes, a line left
    open on Translate, and the page's process paused (as a starved one is).
    `wakes`: "past the bound", it runs again once the close's bound has passed
    for the ask that names the answer, and for a later close's; "when asked
    again", as soon as the close asks it again naming the answer, while it
    still writes the line for the first ask."""
    held = HeldTranscripts()
    log_path = os.path.join(home, f"slow-page {wakes}.log")
    with open(log_path, "w") as log:
        d = Driver(h.fresh_env(home, VARNELLE_ASSEMBLYAI_URL=held.url), log=log)
    said = lambda: dub_e2e.read(log_path)  # noqa: E731
    logged = lambda words, times=1: comes_true(lambda: said().count(words) >= times, 90)  # noqa: E731
    paused = []
    try:
        d.start(h.REAL_APP)
        made = transcribing_beside(d, h, folder, held, f"Slow {wakes}")
        if made is None:
            return
        (_, _, title), film, job = made
        pick_on_translate(d, h, film, refresh=True)
        type_in_row(d, h, 2, TYPED, enter=False)
        # The disk refuses the answer once it lands: a file stands where the job's shelf must be.
        shelf = os.path.join(made[0][0], ".work", "paid", job)
        aside = shelf + ".aside"
        os.rename(shelf, aside)
        with open(shelf, "w") as f:
            f.write("not a folder\n")
        studio = studio_of(d, h)
        if studio is None:
            return
        app, window = studio
        paused = web_processes_of(app[0])
        h.check(f"the page's process is found ({wakes})", len(paused) > 0, paused)
        for pid in paused:
            os.kill(pid, signal.SIGSTOP)

        close_window(window)
        # Nothing is held yet: the bound ends the wait for the page, and the quit waits for the billed call.
        h.check(f"a silent page, with nothing held, is ended by the close's bound ({wakes})",
                logged(SILENT + "; closing"), said())
        held.release.set()
        if wakes == "past the bound":
            stays = SILENT + "; the studio stays open"
            stayed = logged(stays) and alive(*app)
            h.check("the answer that lands on a full disk during the close keeps the studio, the page silent past the bound",
                    stayed, said())
            if not stayed:
                return
            close_window(window)
            stayed = logged(stays, 2) and alive(*app)
            h.check("a later close asks the silent page again, and the studio stays", stayed, said())
            if not stayed:
                return
        else:
            h.check("the close asks the page again for the answer that lands on a full disk",
                    logged("the page is asked again"), said())
        for pid in paused:
            os.kill(pid, signal.SIGCONT)
        paused = []

        try:
            told = banner(d, h, "Held only in memory")
        except WebDriverError:
            told = None  # the studio ended
        h.check(f"once the page runs again, it names the answer held ({wakes})", told is not None and title in told,
                [told, said()])
        h.check(f"the studio is still running once the page has answered ({wakes})", alive(*app), said())
        if told is None:
            return
        h.check(f"the line left open is in the .km.srt ({wakes})", khmer_of(film[3], 2) == TYPED, dub_e2e.read(film[3]))
        os.remove(shelf)
        os.rename(aside, shelf)
        close_window(window)
        h.check(f"the next close, with room, ends the studio ({wakes})", ends_within(app, 60), said())
        kept = [n for n in os.listdir(shelf) if not n.startswith(".") and not n.endswith(".asked")]
        h.check(f"the answer held through the slow page's close is on the shelf ({wakes})", len(kept) == 1, os.listdir(shelf))
        h.check(f"nothing is lost at the quit ({wakes})", "lost at the quit" not in said(), said())
    finally:
        for pid in paused:
            os.kill(pid, signal.SIGCONT)
        d.quit()
        held.close()


def check_every_end(h, home, folder):
    check_close_keeps_typing(h, home, folder)
    check_close_bound(h, home)
    check_panel_and_save_lines(h, home, folder)
    check_close_refused(h, home, folder)
    check_restart(h, home, folder)
    check_refused_line_meets_voice(h, home, folder)
    check_close_while_held(h, home, folder)
    check_typing_while_the_close_waits(h, home, folder, "Translate")
    check_typing_while_the_close_waits(h, home, folder, "Voice")
    check_slow_page_while_held(h, home, folder, "past the bound")
    check_slow_page_while_held(h, home, folder, "when asked again")
