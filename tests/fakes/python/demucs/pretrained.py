from stub_log import log


def get_model(name):
    log("get_model", name=name)
    return object()
