"""Stub of torch: only what the add-on asks. STUB_CUDA=1 pretends a CUDA device."""
import os


class cuda:
    @staticmethod
    def is_available():
        return os.environ.get("STUB_CUDA") == "1"

    @staticmethod
    def empty_cache():
        pass
