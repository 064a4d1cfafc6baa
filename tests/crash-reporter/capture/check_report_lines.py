#!/usr/bin/env python3
"""Reads a report file the way an independent consumer would: every line must be one JSON object with
a single key (python's json module, strict). Prints the parsed lines as one JSON array (ASCII only).

With a cases file (one hex-encoded original byte string per line), line i must be a "case" section
whose strings carry case i: "plain" the whole original, "cstring" and "hex" the original up to its
first NUL byte, and "array" the pair [cstring, hex]. Plain strings must decode to the original bytes
read as UTF-8 with every byte that is not part of valid UTF-8 taken as the code point of its number;
hex strings must decode to the bytes themselves.
"""
import codecs
import json
import sys


def byte_as_code_point(error):
    return ''.join(chr(b) for b in error.object[error.start:error.end]), error.end


codecs.register_error('byte_as_code_point', byte_as_code_point)


def expected_text(raw):
    return raw.decode('utf-8', errors='byte_as_code_point')


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    if data and not data.endswith(b'\n'):
        fail('the file does not end with a line feed')
    lines = []
    for number, raw in enumerate(data.split(b'\n')[:-1], 1):
        try:
            parsed = json.loads(raw.decode('utf-8'))
        except (UnicodeDecodeError, ValueError) as error:
            fail(f'line {number} is not JSON: {error}: {raw[:200]!r}')
        if not isinstance(parsed, dict) or len(parsed) != 1:
            fail(f'line {number} is not an object with one key: {raw[:200]!r}')
        lines.append(parsed)

    if len(sys.argv) > 2:
        with open(sys.argv[2]) as f:
            cases = [bytes.fromhex(line.strip()) for line in f if line.strip() or line == '\n']
        if len(cases) != len(lines):
            fail(f'{len(lines)} lines for {len(cases)} cases')
        for number, (line, original) in enumerate(zip(lines, cases), 1):
            body = line.get('case')
            if body is None:
                fail(f'line {number} is not a case')
            cstring = original.split(b'\0')[0]
            checks = [
                ('plain', body.get('plain'), expected_text(original)),
                ('cstring', body.get('cstring'), expected_text(cstring)),
                ('hex', bytes.fromhex(body.get('hex')), cstring),
                ('array', body.get('array'), [expected_text(cstring), cstring.hex()]),
            ]
            for name, got, want in checks:
                if got != want:
                    fail(f'case {number} {name}: got {got!r:.200} want {want!r:.200}')
    print(json.dumps(lines, ensure_ascii=True))


main()
