"""The studio's VoxCPM2 server: one line of speech per request.

Requests arrive on standard input, one JSON object per line:
{"clip", "description", "id", "out", "text"}. Answers go to standard output,
one JSON object per line: {"type": "ready"} once the model is loaded, then
{"type": "done", "id": n} or {"type": "error", "id": n, "message": text} per
request. Whatever the libraries print goes to standard error.
"""

import json
import sys
import wave

ANSWERS = sys.stdout
sys.stdout = sys.stderr


def send(line):
    ANSWERS.write(json.dumps(line) + "\n")
    ANSWERS.flush()


def write_wav(path, samples, rate):
    frames = bytearray()
    for s in samples:
        v = int(max(-1.0, min(1.0, float(s))) * 32767)
        frames += v.to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(int(rate))
        w.writeframes(bytes(frames))


def main():
    try:
        from voxcpm import VoxCPM

        model = VoxCPM.from_pretrained("openbmb/VoxCPM2", load_denoiser=False)
    except Exception as e:
        send({"type": "error", "message": "VoxCPM2 could not start: %s" % e})
        sys.exit(1)
    send({"type": "ready"})
    for raw in sys.stdin:
        rid = None
        try:
            req = json.loads(raw)
            if not isinstance(req, dict):
                raise ValueError("the request is not a JSON object")
            rid = req.get("id")
            text = req.get("text") or ""
            desc = req.get("description")
            if desc:
                text = "(" + desc + ")" + text
            samples = model.generate(
                text=text,
                reference_wav_path=req.get("clip"),
                cfg_value=2.0,
                inference_timesteps=10,
            )
            write_wav(req["out"], samples, model.sample_rate)
            send({"type": "done", "id": rid})
        except Exception as e:
            send({"type": "error", "id": rid, "message": str(e)})


main()
