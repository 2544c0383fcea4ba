"""Stub of WhisperX with the calls the add-on makes. An audio path containing
"broken" fails to load, as a damaged file would."""
from stub_log import log


def load_audio(path):
    print("loading audio (library chatter on standard output)")
    log("load_audio", path=path)
    if "broken" in path:
        raise RuntimeError("cannot decode " + path)
    return "AUDIO"


class _Model:
    def __init__(self, language):
        self.language = language

    def transcribe(self, audio, batch_size):
        log("transcribe", audio=audio, batch_size=batch_size)
        return {"language": self.language or "en",
                "segments": [{"start": 0.0, "end": 1.5, "text": " Hello there"}]}


def load_model(name, device, compute_type=None, language=None):
    log("load_model", name=name, device=device, compute_type=compute_type, language=language)
    return _Model(language)


def load_align_model(language_code, device):
    log("load_align_model", language_code=language_code, device=device)
    return "ALIGN", {"language": language_code}


def align(segments, model, metadata, audio, device, return_char_alignments=True):
    log("align", model=model, audio=audio, device=device, return_char_alignments=return_char_alignments)
    words = [{"word": "Hello", "start": 0.0, "end": 0.5, "score": 0.9},
             {"word": "there", "start": 0.6, "end": 1.5, "score": 0.8}]
    return {"segments": [dict(s, words=words) for s in segments]}


def assign_word_speakers(turns, result, fill_nearest=False):
    log("assign_word_speakers", turns=turns, fill_nearest=fill_nearest)
    for segment in result["segments"]:
        segment["speaker"] = "SPEAKER_00"
        for word in segment["words"]:
            word["speaker"] = "SPEAKER_00"
    return result
