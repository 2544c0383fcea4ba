"""The studio's offline add-on: WhisperX transcription and Demucs separation.

One request per process: a single JSON line on standard input, such as
{"method": "separate", "params": {...}, "type": "request"}. Answers go to
standard output, one JSON object per line: any number of
{"type": "progress", "fraction": f, "note": text}, then exactly one
{"type": "result", "value": v} or {"type": "error", "message": text}.
Whatever the libraries print goes to standard error.
"""

import inspect
import json
import os
import sys

WHISPER = "large-v3-turbo"
DEMUCS = "htdemucs"

# Standard output carries answer lines only: keep it for them, and send
# everything else the libraries print to standard error.
ANSWERS = sys.stdout
sys.stdout = sys.stderr


def send(kind, **fields):
    line = {"type": kind}
    line.update(fields)
    ANSWERS.write(json.dumps(line) + "\n")
    ANSWERS.flush()


def progress(fraction, note):
    send("progress", fraction=fraction, note=note)


def device():
    import torch

    return "cuda" if torch.cuda.is_available() else "cpu"


def release(dev):
    import gc

    gc.collect()
    if dev == "cuda":
        import torch

        torch.cuda.empty_cache()


def prepare(params):
    """Fetches the two models that need no account into the add-on's caches."""
    progress(0.1, "Downloading the WhisperX model")
    import whisperx

    whisperx.load_model(WHISPER, "cpu", compute_type="int8")
    progress(0.8, "Downloading the Demucs model")
    from demucs.pretrained import get_model

    get_model(DEMUCS)
    return {}


def diarization_pipeline(whisperx, token, dev):
    try:
        from whisperx.diarize import DiarizationPipeline
    except ImportError:
        DiarizationPipeline = whisperx.DiarizationPipeline
    # Newer releases call the Hugging Face token `token`, older ones `use_auth_token`.
    accepted = inspect.signature(DiarizationPipeline).parameters
    key = "token" if "token" in accepted else "use_auth_token"
    return DiarizationPipeline(**{key: token, "device": dev})


def transcribe(params):
    """Speech to text with word timing, and speaker labels when a token is given."""
    dev = device()
    progress(0.02, "Loading WhisperX")
    import whisperx

    audio = whisperx.load_audio(params["audio"])
    compute_type = "float16" if dev == "cuda" else "int8"
    model = whisperx.load_model(WHISPER, dev, compute_type=compute_type, language=params.get("language"))

    progress(0.1, "Transcribing on this computer")
    result = model.transcribe(audio, batch_size=8)
    language = result["language"]
    del model
    release(dev)

    progress(0.6, "Lining up each word with the sound")
    align_model, metadata = whisperx.load_align_model(language_code=language, device=dev)
    result = whisperx.align(result["segments"], align_model, metadata, audio, dev, return_char_alignments=False)
    del align_model
    release(dev)

    token = params.get("hf_token")
    if token:
        progress(0.75, "Telling the speakers apart")
        speakers = params.get("speakers")
        pipeline = diarization_pipeline(whisperx, token, dev)
        turns = pipeline(audio, min_speakers=speakers, max_speakers=speakers)
        result = whisperx.assign_word_speakers(turns, result, fill_nearest=True)

    return {"language": language, "segments": result["segments"]}


def separate(params):
    """Two stems: the speech, and everything else."""
    progress(0.05, "Separating speech from music. This takes a while on a CPU")
    import demucs.separate

    source, out = params["input"], params["out"]
    demucs.separate.main(["--two-stems=vocals", "-n", DEMUCS, "-d", device(), "-o", out, source])
    # Demucs names the track's folder after the file name without its last extension.
    folder = os.path.join(out, DEMUCS, os.path.basename(source).rsplit(".", 1)[0])
    return {"vocals": os.path.join(folder, "vocals.wav"), "rest": os.path.join(folder, "no_vocals.wav")}


METHODS = {"prepare": prepare, "transcribe": transcribe, "separate": separate}


def main():
    request = json.loads(sys.stdin.readline())
    method = request.get("method")
    run = METHODS.get(method) if isinstance(method, str) else None
    if run is None:
        send("error", message="The add-on has no method {!r}.".format(method))
        return
    params = request.get("params") or {}
    try:
        send("result", value=run(params))
    except Exception as e:  # an ordinary failure becomes the request's answer
        send("error", message="{}: {}".format(type(e).__name__, e))


if __name__ == "__main__":
    main()
