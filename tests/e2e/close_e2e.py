"""End-to-end check of the window's close by the window manager: a Khmer line
being typed in the Translate editor, with no Enter pressed, reaches the film's
.km.srt before the studio ends, and the studio ends by itself within the
close's bound. The close is the window manager's own message
(WM_PROTOCOLS / WM_DELETE_WINDOW, what the title bar's close sends), sent
with Xlib. shell_e2e.py runs this with its own helpers, handed in as `h`."""
import ctypes
import os
import subprocess
import time

from webdriver import Driver, alive, children_of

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
    d = Driver(h.fresh_env(home))
    try:
        d.start(h.REAL_APP)
        h.wait_for(d, "return window.__VARNELLE__ && document.querySelector('.film-select-btn') ? true : null;")
        made = dub_e2e.film_with_source(d, h, talk, "the core makes a film to close on")
        if made is None:
            return
        dir_, stem, title = made
        km_srt = os.path.join(dir_, f"{stem}.km.srt")
        with open(km_srt, "w", encoding="utf-8") as f:
            f.write(KHMER_SRT)
        d.s("POST", "/refresh", {})
        h.wait_for(d, "return document.querySelector('.film-select-btn') ? true : null;")
        d.click(d.find(".film-select-btn"))
        d.click(d.find_xpath(f"//*[@role='option'][contains(., '{title}')]"))
        d.click(d.find_xpath("//nav[@aria-label='Tools']/button[contains(., 'Translate')]"))
        h.wait_for(d, "return document.querySelector('#tr-2 .tr-km-cell') ? true : null;")
        d.script("document.querySelector('#tr-2 .tr-km-cell').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return 1")
        h.wait_for(d, "return document.querySelector('textarea.tr-edit') ? true : null;")
        d.script(dub_e2e.TYPE_THEN_PRESS, "textarea.tr-edit")
        d.type(d.find("textarea.tr-edit"), TYPED)

        apps = children_of(d.proc.pid)
        window = studio_window(apps[0][0], "Varnelle") if len(apps) == 1 else None
        h.check("the studio's window is found", window is not None, apps)
        if window is None:
            return
        close_window(window)
        # The close waits for the page at most 5 s; the quit itself is quick with no job running.
        deadline = time.time() + 20
        while alive(*apps[0]) and time.time() < deadline:
            time.sleep(0.05)
        h.check("the window manager's close ends the studio", not alive(*apps[0]))
        h.check("a line being typed when the window closed is in the .km.srt", TYPED in dub_e2e.read(km_srt),
                dub_e2e.read(km_srt))
    finally:
        d.quit()
