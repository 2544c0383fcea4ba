from stub_log import log


class DiarizationPipeline:
    def __init__(self, token=None, device="cpu"):
        log("DiarizationPipeline", token=token, device=device)

    def __call__(self, audio, min_speakers=None, max_speakers=None):
        log("diarize", audio=audio, min_speakers=min_speakers, max_speakers=max_speakers)
        return "TURNS"
