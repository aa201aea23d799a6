#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets that read their input through FuzzedDataProvider take integers
and booleans from the end of the input and strings from the front, a string
ending at a backslash followed by any other character. The seeds below are
laid out that way, so that each starts on a meaningful path.
Run from anywhere: python3 fuzz/make-seeds.py
"""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "VERSION"), encoding="utf-8") as version_file:
    VERSION = version_file.readline().strip()   # the service's own version


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def provider_string(text):
    """A text as ConsumeRandomLengthString reads it: backslashes doubled,
    ended by a backslash and one more character."""
    return text.replace("\\", "\\\\") + "\\n"


ECHO = '{"FunctionName": "TolvarineEcho", "PathID": "14E60165306CFE50400986198004F29C"}'
FLAGS = ('{"FunctionName": "Arg", "arg": "a*b", "arg_TolvarineFlag": "true", '
         '"pin": "1234", "text": "x==TolvarineSlash==y", "text_TolvarineSlashFlag": "TRUE", '
         '"b": "aGVsbG8=", "b_TolvarineBase64Flag": "true", "n": "-42", "t": "true", '
         '"e": "00112233445566778899aabbccddeeff", "e_TolvarineEncryptFlag": "true", '
         '"Tolvarine_share_secret": "0123456789abcdef0123456789abcdef", "esc": "a\\"b\\\\n\\u001b"}')
VALUE = ('{"FunctionName": "setTolvarineValue", "SessionId": "X", "channel": "c1", '
         '"domain_list": "localhost;.example.com", "timeout": "5", "value": "secret"}')

# request: the "Parameter" field as pages send it, and the JSON text itself.
write("request", "echo.b64", base64.b64encode(ECHO.encode()))
write("request", "flags.b64", base64.b64encode(FLAGS.encode()))
write("request", "value-urlencoded.b64",
      base64.b64encode(VALUE.encode()).replace(b"+", b"%2B").replace(b"/", b"%2F").replace(b"=", b"%3D"))
write("request", "nested.json", '{"a": {"b": [1, 2, {"c": "d"}]}, "k": "v", "k": "w"}')

# codec: pattern, substitute, then the text.
write("codec", "repairs", provider_string("%2B") + provider_string("+") + "QUJD%2B%2F%3D==\\r\\n\\t\\u000f\\\"")
write("codec", "hex", provider_string("**") + provider_string("\\") + "00ff7Fa*b**c")

# aes: key, IV, message (length taken from the end), then the pieces.
key = bytes(range(32))
iv = bytes(range(100, 116))
message = b"TolvarineAESCBC" + b"the sealed value"
write("aes", "blocks", key + iv + message + bytes([3, 7, 11, 1, 0, 5, 0, 0, 31, 2]))

# ini: section, key, then the profile; the output size is the last bytes.
profile = ("; the service's log profile\n[KTTolvarine]\nLog File=/nonexistent/x.log\n"
           "Log MaxSize = 1024\nLog Level=\"5\"\n[Other]\nLog Level=1\n")
write("ini", "profile", provider_string("KTTolvarine") + provider_string("Log Level") + profile + "\x40\x00")
write("ini", "crlf", provider_string("other") + provider_string("Log Level") +
      profile.replace("\n", "\r\n") + "\x08\x00")

# checkurl: the domain list, then origins, each after one boolean byte.
write("checkurl", "list", provider_string(" localhost ; .example.com;127.0.0.1;a*b*c.") +
      provider_string("localhost:56306") + provider_string("HTTPS://www.Example.com/") +
      provider_string("http://a-x-b-y-c.org") + "\x01\x00\x01")

# pathtable: the name bytes, a path id, a folder and a component; the sizes
# and choices are the last bytes.
write("pathtable", "names", "..\\/KT<>:|?*;&$" + provider_string("14e60165306cfe50400986198004f29c") +
      provider_string("K/T") + provider_string("KTTest\\Adapter") + "\x00\x01\x10")

# pathregistry: a drop-in file: comments, good rows, clashes with a built-in
# and with an earlier row, rows out of form.
write("pathregistry", "dropin",
      "# the maker's adapters\n"
      "C0FFEE00000000000000000000000001\tMine\tKTMineAdapter\n"
      "  C0FFEE00000000000000000000000002 Mine KTOtherAdapter # second\r\n"
      "B9A2A7E26A8B8ECD659F271C9E2C88BC Other KTThirdAdapter\n"
      "C0FFEE00000000000000000000000003 mine ktmineAdapter\n"
      "c0ffee00000000000000000000000004 Mine KTFourthAdapter\n"
      "C0FFEE00000000000000000000000005 .. KTFifthAdapter extra\n"
      "\n")

# version: two versions.
write("version", "equal", provider_string(VERSION) + ", ".join(str(int(f)) for f in VERSION.split(".")))
write("version", "strings", provider_string("1.0.a.3") + "1.0.b.3")
write("version", "empty-field", provider_string("1..2") + "1.1.2")

# dispatch: requests separated by zero bytes; the first byte of each picks
# the origin (written as a digit, since a zero byte would end the request).
def request(origin_choice, text):
    return str(origin_choice).encode() + text.encode()

MAP = "14E60165306CFE50400986198004F29C"
TEXT = "EDAD8E5F2FDE233758B0DEE5AFCF57FD"
NO_ENTRY = "70C5899C8B1EB240997F524A250BD0D5"
write("dispatch", "echo-call-release", b"\0".join([
    request(0, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0", '
               '"InstallerName": "KTInstaller", "TolvarineMode": "1"}' % MAP),
    request(0, '{"FunctionName": "Count", "SessionId": "@SID@", "hide_result": "true"}'),
    request(0, '{"FunctionName": "Lines", "SessionId": "@SID@"}'),
    request(0, '{"FunctionName": "TolvarineRelease", "SessionId": "@SID@"}'),
    request(0, '{"FunctionName": "TolvarineForceRelease", "SessionId": "@SID@"}'),
]))
write("dispatch", "value-store", b"\0".join([
    request(0, '{"FunctionName": "Echo", "LibDir": "KT", "ComName": "KTTestTextAdapter", '
               '"minServerVersion": "%s"}' % VERSION),
    request(0, '{"FunctionName": "setTolvarineValue", "SessionId": "@SID@", "channel": "c", '
               '"domain_list": "localhost", "timeout": "1", "value": "v"}'),
    request(0, '{"FunctionName": "getTolvarineValue", "SessionId": "@SID@", "channel": "C"}'),
    request(0, '{"FunctionName": "LastUnlock", "SessionId": "@SID@"}'),
]))
write("dispatch", "refusals", b"\0".join([
    request(3, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0"}' % MAP),
    request(4, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0"}' % MAP),
    request(5, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0"}' % MAP),
    request(0, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0"}' % NO_ENTRY),
    request(0, '{"FunctionName": "TolvarineEcho", "PathID": "%s", "minServerVersion": "1.0.0.0", '
               '"minLibVersion": "9.0.0.0"}' % TEXT),
    request(0, '{"FunctionName": "x", "LibDir": "../KT", "ComName": "KTTestAdapter", "minServerVersion": "2"}'),
    request(7, 'https://other.example\n{"FunctionName": "TolvarineClose", "SessionId": "@SID@"}'),
]))


# frame: what arrives on an adapter host's channel: frames of a 4-byte
# little-endian length and a payload (session/AdapterFrame.h).
def frame(payload):
    return len(payload).to_bytes(4, "little") + payload


def text(value):
    data = value.encode() + b"\0"
    return len(data).to_bytes(4, "little") + data


def optional(value):
    return b"\0" if value is None else b"\1" + text(value)


def call(function, kind, own, units, json_text):
    body = b"C" + optional(function) + bytes([kind])
    if kind == 2:
        body += text(own)
    body += len(units).to_bytes(4, "little")
    for key, value in units:
        body += text(key) + optional(value) + b"\0"
    return body + optional(json_text)


SERVICE_CALL = [("AdapterJsonKeyCheck", "true"), ("functionname", "Tolvarine_Unlock"),
                ("TolvarineFunctionIndex", "-2"), ("url", "https://localhost")]
write("frame", "load-call-quit",
      frame(b"L" + text("/tmp/KTTolvarine/KTTestAdapter-A.so")) +
      frame(call("Tolvarine_Unlock", 0, None, SERVICE_CALL, None)) +
      frame(call("Count", 1, None, [("FunctionName", "Count"), ("x", None)], '{"FunctionName": "Count"}')) +
      frame(b"Q"))
write("frame", "answers",
      frame(b"l\1" + text("") + b"\1" + text("") + b"\0" + text("undefined symbol")) +
      frame(b"a\0\0" + text("0")) + frame(b"a\1\0" + text("")) + frame(b"q\1"))
write("frame", "own-text-and-too-long",
      frame(call("Other", 2, '{"functionname": "x"}', [("k", "v")], None)) +
      (5000).to_bytes(4, "little") + b"C")
