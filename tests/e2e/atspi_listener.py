"""Listens on the accessibility bus as a screen reader does and writes every
event it hears to standard output, one JSON object a line. It prints "ready"
once its listener is registered, so a program started after that line hears
that someone listens from its first moment. Arguments: the event types."""

import json
import sys

import pyatspi

# What a screen reader reads of an object, as far as it still exists.
TEXT_LIMIT = 400


def attributes(accessible):
    try:
        return dict(item.split(":", 1) for item in accessible.getAttributes() if ":" in item)
    except Exception:  # the object may be gone by now
        return {}


def text_of(accessible):
    try:
        text = accessible.queryText()
        return text.getText(0, min(text.characterCount, TEXT_LIMIT))
    except Exception:
        return None


def describe(accessible):
    if accessible is None:
        return None
    try:
        return {"name": accessible.name, "role": accessible.getRoleName(),
                "attributes": attributes(accessible), "text": text_of(accessible),
                "path": accessible.path}
    except Exception:
        return {"gone": True}


def record(event):
    data = event.any_data
    if isinstance(data, pyatspi.Accessible):
        data = describe(data)
    elif data is not None and not isinstance(data, (str, int, float, bool)):
        data = str(data)
    line = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2,
            "source": describe(event.source), "any_data": data}
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


def main(types):
    pyatspi.Registry.registerEventListener(record, *types)
    print("ready", flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    main(sys.argv[1:])
