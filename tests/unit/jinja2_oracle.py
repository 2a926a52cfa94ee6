#!/usr/bin/python3
"""Renders templates written in the inja dialect with Jinja2, as a reference for the C++ renderer.

Reads a JSON array of {"template": text, "data": object} from argv[1] and writes a JSON array of
{"ok": true, "text": ...} or {"ok": false, "error": ...} to argv[2], one per case, in order.

The inja dialect differs from Jinja2 in a few spellings, which are translated first:
"else if" is "elif", loop.index is 0-based (Jinja2's loop.index0) and loop.index1 is 1-based,
loop.is_first/is_last are loop.first/last, and "for key, value in object" walks the object in
key order.
"""
import json
import re
import sys

import jinja2

LOOP_NAMES = {
    "loop.index1": "loop.index",
    "loop.index": "loop.index0",
    "loop.is_first": "loop.first",
    "loop.is_last": "loop.last",
}


def translate(text):
    text = re.sub(r"\{%(-?)\s*else\s+if\b", r"{%\1 elif", text)
    text = re.sub(r"\bloop\.(index1|index|is_first|is_last)\b",
                  lambda m: LOOP_NAMES[m.group(0)], text)
    text = re.sub(r"\{%(-?)\s*for\s+(\w+)\s*,\s*(\w+)\s+in\s+(.+?)\s*(-?)%\}",
                  r"{%\1 for \2, \3 in (\4)|dictsort(true) \5%}", text)
    return text


class Undefined(jinja2.ChainableUndefined, jinja2.StrictUndefined):
    """Fails on use like inja's missing variables, but lets default() see through a chain."""


def html_encode(value):
    if not isinstance(value, str):
        raise TypeError("type must be string")
    return (value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def is_http_url(value):
    """The status page's callback: the scheme before the first colon is http or https."""
    if not isinstance(value, str):
        raise TypeError("type must be string")
    scheme, colon, _ = value.partition(":")
    # bytes.lower() changes ASCII letters only, as the server does.
    return bool(colon) and scheme.encode().lower() in (b"http", b"https")


def make_env(data):
    env = jinja2.Environment(undefined=Undefined, keep_trailing_newline=True, autoescape=False)

    def exists(name):
        value = data
        for part in name.split("."):
            if isinstance(value, dict) and part in value:
                value = value[part]
            elif isinstance(value, list) and part.isdigit() and int(part) < len(value):
                value = value[int(part)]
            else:
                return False
        return True

    env.globals.update(
        html_encode=html_encode,
        length=len,
        upper=lambda s: s.upper(),
        lower=lambda s: s.lower(),
        default=lambda v, d: d if isinstance(v, jinja2.Undefined) else v,
        exists=exists,
        existsIn=lambda obj, key: isinstance(obj, dict) and key in obj,
        at=lambda obj, key: obj[key],
        is_http_url=is_http_url,
    )
    env.filters["html_encode"] = html_encode
    return env


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for case in cases:
        try:
            env = make_env(case["data"])
            text = env.from_string(translate(case["template"])).render(case["data"])
            results.append({"ok": True, "text": text})
        except Exception as e:  # every failure is an answer here
            results.append({"ok": False, "error": f"{type(e).__name__}: {e}"})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
