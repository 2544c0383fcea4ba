"""End-to-end checks of Translate and Voice in the real window: a film's
small .en.srt translated by the core's test replay, Undo off while it is
translated again and while it is voiced, an edit sent on to Voice at once
(the .km.srt holds it), a cue edited and voiced at once with test tones
(after the run the cue is ready, not waiting), a cue's clip played through
the local-media server, the source video heard from the cue panel, a
speaker's next line watched while the one before still plays, and Watch
pressed as the screen opens, while the source video is still loading; and a
long film's run again paused, one cue translated again meanwhile, then the
run resumed without sending an answered batch again.
shell_e2e.py runs these with its own helpers, handed in as `h`."""
import json
import os
import re
import time

# Three cues of the generated film, two speakers.
SOURCE_SRT = """1
00:00:00,200 --> 00:00:01,300
[S1] Where is the boat?

2
00:00:01,800 --> 00:00:02,800
[S2] At the harbour.

3
00:00:03,100 --> 00:00:03,800
[S1] Thank you.
"""

# What the test replay translator answers, by cue number.
KHMER = {"1": "តើទូកនៅឯណា?", "2": "នៅកំពង់ផែ", "3": "អរគុណ"}


def replay_file(folder):
    path = os.path.join(folder, "translate-replay.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(KHMER, f, ensure_ascii=False)
    return path


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


# Types into a text area the way a user does, then leaves it by pressing a button:
# the commit (on leaving) and the press come in one go, as with a quick hand.
TYPE_THEN_PRESS = """
const area = document.querySelector(arguments[0]);
area.focus();
area.select();
return 1;
"""


def open_row_edit(d, h, n):
    """Double-clicks cue `n`'s Khmer once it can be edited, then focuses and
    selects the field that opens, ready to be typed over. After a run the
    strip already says Finished over the lines shown before it, and editing
    starts when the run's file has opened."""
    editable = h.wait_for(d, "const c = document.querySelector('#tr-%d .tr-km-cell');"
                             "return c && c.title === 'Double-click to edit' ? true : null;" % n)
    h.check(f"cue {n} can be edited", editable is True,
            d.script("return document.querySelector('#tr-%d .tr-km-cell')?.title" % n))
    d.script("document.querySelector('#tr-%d .tr-km-cell').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return 1" % n)
    h.wait_for(d, "return document.querySelector('textarea.tr-edit') ? true : null;")
    d.script(TYPE_THEN_PRESS, "textarea.tr-edit")


# Notes, on every change of the page, whether the header's Undo is disabled
# while the strip shows a job at work (found by `busy`, a selector).
WATCH_UNDO = """
window.__undo = [];
const busy = arguments[0];
window.__undoWatch = new MutationObserver(() => {
  if (!document.querySelector(busy)) return;
  const undo = document.querySelector('.header [aria-label=Undo]');
  window.__undo.push(undo ? undo.disabled : null);
});
window.__undoWatch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
return 1;
"""

UNDO_SEEN = "window.__undoWatch.disconnect(); return window.__undo;"


def check_undo_off(h, name, seen):
    h.check(name, len(seen) > 0 and all(off is True for off in seen), seen[:20])


def film_with_source(d, h, talk, name, source_srt=SOURCE_SRT):
    """Makes a film of `talk` and writes `source_srt` as its .en.srt: (folder, stem, title), or None (checked as `name`)."""
    made = d.script("return window.__VARNELLE__.invoke('create_film', {path: arguments[0]})"
                    ".then(f => [f.dir, f.stem, f.title], e => e.message)", talk)
    h.check(name, isinstance(made, list), made)
    if not isinstance(made, list):
        return None
    folder, stem, _ = made
    with open(os.path.join(folder, f"{stem}.en.srt"), "w", encoding="utf-8") as f:
        f.write(source_srt)
    return made


def film_on_translate(d, h, talk, source_srt, what):
    """Makes a film of `talk` with `source_srt` as its .en.srt, picks it and
    opens Translate: its folder, stem and title, or None."""
    made = film_with_source(d, h, talk, f"the core makes a film {what}", source_srt)
    if made is None:
        return None
    title = made[2]
    d.s("POST", "/refresh", {})
    listed = h.wait_for(d, "return [...document.querySelectorAll('.film-title')].some((t) => t.textContent === %s) ? true : null;"
                        % json.dumps(title))
    h.check(f"Home lists the film {what}", listed is True,
            [made, d.script("return [...document.querySelectorAll('.film-title')].map((t) => t.textContent)")])

    d.click(d.find(".film-select-btn"))
    d.click(d.find_xpath(f"//*[@role='option'][contains(., '{title}')]"))
    d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Translate')]"))
    return made


def check_translate_and_voice(d, h, talk, library):
    made = film_on_translate(d, h, talk, SOURCE_SRT, "to dub")
    if made is None:
        return
    folder, stem, title = made
    km_srt = os.path.join(folder, f"{stem}.km.srt")
    ready = h.wait_text(d, ".ready-card h2")
    h.check("Translate is ready for the film's .en.srt", ready == "Ready to translate", ready)
    engine = h.wait_text(d, ".ready-card .facts", "Test replay")
    h.check("the translation quote names the test replay", engine is not None, engine)
    d.click(d.find(".strip .btn-primary"))
    finished = h.wait_text(d, ".strip-status", "^Finished")
    h.check("the translation ends in the editor", finished is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    h.check("the .km.srt is written", "នៅកំពង់ផែ" in read(km_srt), read(km_srt))
    if finished is None:
        return

    # An edit, then a whole run again: while it runs, Undo is off on the header.
    open_row_edit(d, h, 1)
    d.type(d.find("textarea.tr-edit"), "សួស្តី\ue007")
    undo = h.wait_for(d, "const b = document.querySelector('.header [aria-label=Undo]'); return b && !b.disabled ? true : null;")
    h.check("an edit can be undone", undo is True, undo)
    d.script(WATCH_UNDO, ".tr-live-head, .run-card")
    d.click(d.find_xpath("//div[contains(@class,'strip')]//button[normalize-space()='Run again']"))
    started = h.wait_for(d, "return document.querySelector('.tr-live-head, .run-card') ? true : null;")
    h.check("the translation runs again", started is True,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    again = h.wait_text(d, ".strip-status", "^Finished")
    h.check("the run again finishes", again is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    check_undo_off(h, "Undo is off while the translation runs", d.script(UNDO_SEEN))

    # Edit cue 2 in place and press "Send to 4 Voice" at once: the save must land first.
    open_row_edit(d, h, 2)
    d.type(d.find("textarea.tr-edit"), "នៅផែចាស់")
    d.click(d.find(".strip .btn-primary"))
    on_voice = h.wait_for(d, "const tab = document.querySelector('.tab[aria-current=page]');"
                             "return tab && /Voice/.test(tab.textContent) ? true : null;")
    h.check("Send to 4 Voice opens Voice", on_voice is True, on_voice)
    h.check("the .km.srt holds the edit made just before leaving", "នៅផែចាស់" in read(km_srt), read(km_srt))

    # Voice: edit cue 3 and press "Voice all 3 cues" at once.
    primary = h.wait_text(d, ".strip .btn-primary", "^Voice all 3 cues$")
    h.check("Voice offers to voice every cue", primary is not None,
            d.script("return document.querySelector('.strip')?.textContent"))
    d.click(d.find("#vcue-3"))
    h.wait_for(d, "return document.querySelector('textarea.vtext') ? true : null;")
    d.script(TYPE_THEN_PRESS, "textarea.vtext")
    d.type(d.find("textarea.vtext"), "សូមអរគុណ")
    d.script(WATCH_UNDO, ".strip [aria-label=Voicing]")
    d.click(d.find(".strip .btn-primary"))
    h.wait_for(d, "return document.querySelector('.strip [aria-label=Voicing]') ? true : null;")
    done = h.wait_text(d, ".strip-status", "^Finished")
    h.check("the voicing run finishes", done is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    check_undo_off(h, "Undo is off while the voicing runs", d.script(UNDO_SEEN))
    state = h.wait_for(d, "const c = document.querySelector('#vcue-3'); return c && c.dataset.state !== 'waiting' ? c.dataset.state : null;")
    h.check("the cue edited just before the run is voiced, not waiting", state not in (None, "waiting"), state)
    h.check("the .km.srt holds the cue's new text", "សូមអរគុណ" in read(km_srt), read(km_srt))
    h.check("the voice track is written", os.path.exists(os.path.join(folder, f"{stem}.km.wav")), os.listdir(folder))

    # A cue's clip plays through the media server: a click on the cue plays it,
    # and the clock follows the audio's own time from the cue's start (1.8 s).
    before = h.wait_text(d, ".transport-clock")
    d.click(d.find("#vcue-2 .vcue-km"))
    moved = h.wait_for(d, "const t = document.querySelector('.transport-clock').textContent;"
                          "return t > '00:00:01.9' && t < '00:00:03.0' ? t : null;", 10)
    h.check("a cue's clip plays through the local-media server", moved is not None, [before, moved])

    # "Hear the original" plays the source video from the cue's start.
    d.click(d.find_xpath("//section[contains(@class,'vsel')]//button[normalize-space()='Hear the original']"))
    heard = h.wait_for(d, "const v = document.querySelector('video.source-video');"
                          "return v && v.currentTime > 1.85 && !v.error ? v.currentTime : null;", 10)
    h.check("Hear the original plays the source video", heard is not None,
            d.script("const v = document.querySelector('video.source-video');"
                     "return v ? [v.currentTime, v.error && v.error.code, v.src] : null"))

    # Watch pressed again while S1's longer line plays: the shorter, later line plays whole.
    h.wait_for(d, "const v = document.querySelector('video.source-video'); return v && v.paused ? true : null;", 10)
    watch = d.find_xpath("(//li[contains(@class,'cast-row')])[1]//button[normalize-space()='Watch']")
    d.click(watch)
    first = h.wait_for(d, "const v = document.querySelector('video.source-video');"
                          "return !v.paused && v.currentTime > 0.4 ? v.currentTime : null;", 10)
    d.click(watch)
    ended = h.wait_for(d, "const v = document.querySelector('video.source-video');"
                          "return v.paused && v.currentTime > 3 ? v.currentTime : null;", 10)
    h.check("Watch pressed again plays the next line whole", first is not None and ended is not None and ended >= 3.7,
            [first, ended, d.script("const v = document.querySelector('video.source-video'); return [v.currentTime, v.paused]")])
    check_watch_while_loading(d, h)


# Presses S1's Watch at the moment the screen's source video starts to load
# its file: it has asked for the file and knows nothing of it yet. The
# video and the cast appear in one drawing of the screen, and its loadstart
# comes after that drawing, so the press always finds the video knowing
# nothing, however quickly the file is served.
PRESS_WHILE_LOADING = """
window.__early = null;
const watch = "(//li[contains(@class,'cast-row')])[1]//button[normalize-space()='Watch']";
const seen = new MutationObserver(() => {
  const video = document.querySelector('video.source-video');
  const button = document.evaluate(watch, document, null, 9, null).singleNodeValue;
  if (!video || !button) return;
  seen.disconnect();
  video.addEventListener('loadstart', () => {
    window.__early = video.readyState;
    button.click();
  }, {once: true});
});
seen.observe(document.body, {subtree: true, childList: true});
return 1;
"""


def check_watch_while_loading(d, h):
    # WebKitGTK left such a video at the line's start, playing but never
    # moving, in most tries but not all: a few tries make a miss plain.
    seen = []
    for _ in range(4):
        d.click(d.find("button.logo"))
        h.wait_for(d, "return document.querySelector('video.source-video') ? null : true;")
        d.script(PRESS_WHILE_LOADING)
        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Voice')]"))
        # S1's first line to watch is its longest, cue 1: 0.2 s to 1.3 s.
        ended = h.wait_for(d, "const v = document.querySelector('video.source-video');"
                              "return v && v.paused && v.currentTime >= 1.3 ? v.currentTime : null;", 10)
        seen.append([d.script("return window.__early"), ended,
                     d.script("const v = document.querySelector('video.source-video'); return v && [v.currentTime, v.paused]")])
    h.check("Watch pressed while the source video loads plays the line and pauses at its end",
            all(early == 0 and ended is not None and ended < 1.8 for early, ended, _ in seen), seen)


# The cues of the long film: six batches of 50.
CUES = 300


def long_srt(count):
    """`count` cues of 2 s, 0.1 s apart: batches of 50 and the rest."""
    cues = []
    for i in range(count):
        start = i * 2100
        cues.append(f"{i + 1}\n{stamp(start)} --> {stamp(start + 2000)}\n[S1] Line {i + 1}\n")
    return "\n".join(cues)


def stamp(ms):
    return f"{ms // 3600000:02}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02},{ms % 1000:03}"


def replies(shelf, batch):
    """The replies kept for batch `batch` on a job's shelf, with the time each was written."""
    try:
        names = os.listdir(shelf)
    except OSError:
        return {}
    return {n: os.stat(os.path.join(shelf, n)).st_mtime_ns for n in names
            if n.startswith(f"batch-{batch:03}-reply-") or n.startswith(f"batch-{batch:03}-again-")}


# Presses the strip's Pause once the first batch is answered: the strip then
# names the second batch or a later one as the one being sent.
PAUSE_AFTER_BATCH_ONE = """
window.__pauseWatch = new MutationObserver(() => {
  const status = document.querySelector('.strip-status');
  const at = status && /\\(batch (\\d+) of/.exec(status.textContent);
  if (!at || Number(at[1]) < 2) return;
  const pause = [...document.querySelectorAll('.strip button')].find((b) => b.textContent.trim() === 'Pause');
  if (!pause) return;
  window.__pauseWatch.disconnect();
  pause.click();
});
window.__pauseWatch.observe(document.body, {subtree: true, childList: true, characterData: true});
return 1;
"""


def check_cue_over_paused_run(d, h, talk):
    """A whole run paused once its first batch is answered, one cue translated
    again meanwhile, then the whole run resumed: no answered batch is sent again."""
    # The test replay answers every cue of it (the one file env_for() named).
    with open(os.path.join(os.path.dirname(talk), "translate-replay.json"), "w", encoding="utf-8") as f:
        json.dump({**{str(n): "ក" for n in range(1, CUES + 1)}, **KHMER}, f, ensure_ascii=False)
    made = film_on_translate(d, h, talk, long_srt(CUES), "with a long subtitle file")
    if made is None:
        return
    folder, stem, _ = made
    h.wait_text(d, ".ready-card h2", "^Ready to translate$")
    d.click(d.find(".strip .btn-primary"))
    finished = h.wait_text(d, ".strip-status", "^Finished")
    h.check("the long file is translated", finished is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    if finished is None:
        return

    d.script(PAUSE_AFTER_BATCH_ONE)
    d.click(d.find_xpath("//div[contains(@class,'strip')]//button[normalize-space()='Run again']"))
    paused = h.wait_text(d, ".strip-status", "^Paused at")
    h.check("the run again pauses", paused is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    if paused is None:
        return
    jobs = d.script("return window.__VARNELLE__.invoke('list_jobs').then(js => js.filter(j => j.dir === arguments[0]"
                    " && j.tool === 'translate' && j.state === 'paused').map(j => [j.id, j.parts_done]))", folder)
    h.check("the paused run has batches answered and batches to go",
            len(jobs) == 1 and 1 <= jobs[0][1] < CUES // 50, jobs)
    if len(jobs) != 1:
        return
    shelf = os.path.join(folder, ".work", "paid", jobs[0][0])
    paid = {b: replies(shelf, b) for b in range(jobs[0][1])}
    h.check("each answered batch's reply is saved", all(len(r) == 1 for r in paid.values()), paid)

    # Centred first: a row left under the table's sticky heading by the run's scrolling is covered by it.
    d.script("document.querySelector('#tr-3').scrollIntoView({block: 'center'}); return 1")
    d.click(d.find("#tr-3"))
    ready = h.wait_for(d, "const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() ==="
                          " 'Retranslate this cue'); return b && !b.disabled ? true : null;")
    h.check("the paused run leaves the cue free to translate again", ready is True, ready)
    d.click(d.find_xpath("//button[normalize-space()='Retranslate this cue']"))
    # The cue's run ends, and the whole run still stands paused beside it.
    after = None
    for _ in range(200):
        after = d.script("return window.__VARNELLE__.invoke('list_jobs').then(js => js.filter(j => j.dir === arguments[0])"
                         ".map(j => [j.state, j.settings.only]))", folder)
        if ["done", [3]] in after:
            break
        time.sleep(0.1)
    h.check("the cue is translated again", ["done", [3]] in after and ["paused", None] in after, after)
    still = h.wait_text(d, ".strip-status", "^Paused at")
    h.check("the strip still offers the paused run", still is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    h.check("the paused run's replies are kept", {b: replies(shelf, b) for b in paid} == paid, paid)

    go_on = "Resume" if still is not None else "Run again"
    d.click(d.find_xpath(f"//div[contains(@class,'strip')]//button[normalize-space()='{go_on}']"))
    done = h.wait_text(d, ".strip-status", "^Finished")
    h.check("the whole run goes on to the end", done is not None,
            d.script("return document.querySelector('.strip-status')?.textContent"))
    h.check("no answered batch is sent again", {b: replies(shelf, b) for b in paid} == paid,
            [paid, {b: replies(shelf, b) for b in paid}])
    km = read(os.path.join(folder, f"{stem}.km.srt"))
    h.check("every cue has its Khmer", len(re.findall(r"^\[S1\] \S", km, re.M)) == CUES, km[-300:])


def env_for(folder):
    """The variables that make the run offline: the replay translator and test tones,
    each answering after a moment, so a job at work shows on the screen."""
    return {"VARNELLE_TRANSLATE_FIXTURE": replay_file(folder), "VARNELLE_VOICE_FIXTURE": "1",
            "VARNELLE_FIXTURE_DELAY_MS": "800"}

