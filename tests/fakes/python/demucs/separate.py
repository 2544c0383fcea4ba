"""Stub of Demucs's command line: writes the two stems where Demucs would."""
import os
import shutil

from stub_log import log


def main(args):
    log("demucs", args=args)
    out = args[args.index("-o") + 1]
    model = args[args.index("-n") + 1]
    track = os.path.basename(args[-1]).rsplit(".", 1)[0]
    folder = os.path.join(out, model, track)
    os.makedirs(folder, exist_ok=True)
    source = args[-1]
    for stem in ("vocals.wav", "no_vocals.wav"):
        # A real input comes back whole in each stem, so what follows can play it.
        if os.path.isfile(source):
            shutil.copyfile(source, os.path.join(folder, stem))
        else:
            with open(os.path.join(folder, stem), "wb") as f:
                f.write(b"RIFF")
