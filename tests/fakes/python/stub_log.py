"""Shared by the stub modules: each call is appended as one JSON line to the
file that STUB_LOG names, so a test can see how the add-on called them."""
import json
import os


def log(call, **args):
    path = os.environ.get("STUB_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"call": call, **args}, sort_keys=True) + "\n")
