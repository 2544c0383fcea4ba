"""Stub of Demucs's command line: writes the two stems where Demucs would."""
import os

from stub_log import log


def main(args):
    log("demucs", args=args)
    out = args[args.index("-o") + 1]
    model = args[args.index("-n") + 1]
    track = os.path.basename(args[-1]).rsplit(".", 1)[0]
    folder = os.path.join(out, model, track)
    os.makedirs(folder, exist_ok=True)
    for stem in ("vocals.wav", "no_vocals.wav"):
        with open(os.path.join(folder, stem), "wb") as f:
            f.write(b"RIFF")
