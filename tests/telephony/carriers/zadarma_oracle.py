#!/usr/bin/python3
"""Zadarma's request signature, computed on its own from the documented rule, for the tests.

Reads one JSON case per line ({"path": ..., "params": [[name, value], ...], "secret": ...}) and
answers one JSON line {"params": P, "signature": S}: P is the parameters sorted by name (a stable
sort), each name and value URL-encoded as PHP's http_build_query does (RFC 1738: a blank as "+",
"~" encoded), joined with "&"; S is base64 of the hexadecimal HMAC-SHA1, keyed with the secret, of
path + P + hexadecimal MD5 of P.
"""
import base64
import hashlib
import hmac
import json
import sys
import urllib.parse


def php_encode(text):
    # quote_plus keeps "~" (RFC 3986); PHP's urlencode does not.
    return urllib.parse.quote_plus(text, safe="").replace("~", "%7E")


for line in sys.stdin:
    case = json.loads(line)
    pairs = sorted(case["params"], key=lambda p: p[0].encode("utf-8"))
    text = "&".join(php_encode(k) + "=" + php_encode(v) for k, v in pairs)
    digest = hashlib.md5(text.encode("utf-8")).hexdigest()
    mac = hmac.new(case["secret"].encode("utf-8"), (case["path"] + text + digest).encode("utf-8"), hashlib.sha1)
    signature = base64.b64encode(mac.hexdigest().encode("ascii")).decode("ascii")
    print(json.dumps({"params": text, "signature": signature}), flush=True)
