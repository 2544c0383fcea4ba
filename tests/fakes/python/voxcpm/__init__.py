"""Stand-in for the VoxCPM2 package: a 16 kHz tone per line, calls logged.
STUB_VOXCPM_FAIL_LOAD makes loading fail; a text holding "#fail" fails."""
import math
import os
import sys

from stub_log import log


class VoxCPM:
    sample_rate = 16000

    @classmethod
    def from_pretrained(cls, name, load_denoiser=True):
        log("load", name=name, load_denoiser=load_denoiser,
            hf_home=os.environ.get("HF_HOME"), offline=os.environ.get("HF_HUB_OFFLINE"))
        print("loading the stub model", file=sys.stderr)
        if os.environ.get("STUB_VOXCPM_FAIL_LOAD"):
            raise RuntimeError("no weights in the cache")
        return cls()

    def generate(self, text, reference_wav_path=None, cfg_value=None, inference_timesteps=None):
        log("generate", text=text, clip=reference_wav_path, cfg=cfg_value, steps=inference_timesteps)
        if "#fail" in text:
            raise RuntimeError("the stub was told to fail")
        print("this goes to the log, not the answers")
        return [0.5 * math.sin(2 * math.pi * 200 * i / 16000) for i in range(4000)]
