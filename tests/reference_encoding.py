"""What the feed writer's body stands for: each field json.dumps'd (with the
fallback for what it has no encoding for, or refuses as a whole), the form
urlencode'd, as requests.post(url, data=form) would send it."""
import json
import operator
import urllib.parse

import numpy as np

KINDS = ["risk_feeds", "account_feeds", "position_feeds", "plot_feeds", "log_feeds",
         "trade_feeds", "portfolio_feeds"]


def fallback_text(o):
    for convert in (str, repr):
        try:
            text = convert(o)
            if isinstance(text, str):
                return text
        except Exception:
            pass
    return "<unprintable {} object>".format(type(o).__name__)


def default(o):
    try:
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.integer):
            return operator.index(o)
        if isinstance(o, np.floating):
            return float(o)
    except Exception:
        pass
    return fallback_text(o)


def dumps_field(field):
    try:
        return json.dumps(field, default=default)
    except Exception:
        return json.dumps(fallback_text(field))


def dumps_records(records):
    return "[" + ", ".join(
        "[" + ", ".join(dumps_field(f) for f in r) + "]" if type(r) in (tuple, list)
        else dumps_field(r) for r in records) + "]"


def reference_body(fields):
    return urllib.parse.urlencode(
        {k: dumps_records(fields[k]) for k in KINDS if fields.get(k)}).encode()
