#!/usr/bin/env python3
"""Reads an uploaded crash report (the gunzipped request body on stdin) as an independent consumer
would: walks the protobuf wire format, finds the report's files, and prints what a test checks, one
fact a line:
  file <name>                       every file of the report
  record <name>                     the crash record (signal.dzrecord or exception.dzrecord)
  signal <number>                   the signal section's number
  exception <name>                  the exception section's name (hex-decoded)
  crashed <index> <capture>         the crashed thread's place in the thread list and its capture
  frame <symbol> | <library>        the crashed thread's frames from the symbolicated file, in order
  threads <count> <ok> <partial>    how many threads, and how many were captured whole or in part
  label <text>                      the crashed thread's dispatch queue label
  name <text>                       the crashed thread's name
"""
import json
import sys


def varint(data, at):
    value = shift = 0
    while True:
        if at >= len(data):
            raise ValueError('truncated varint')
        byte = data[at]
        at += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def fields(data):
    at, out = 0, []
    while at < len(data):
        key, at = varint(data, at)
        number, kind = key >> 3, key & 7
        if number == 0:
            raise ValueError('field 0')
        if kind == 0:
            value, at = varint(data, at)
        elif kind == 1:
            value, at = data[at:at + 8], at + 8
        elif kind == 5:
            value, at = data[at:at + 4], at + 4
        elif kind == 2:
            length, at = varint(data, at)
            if at + length > len(data):
                raise ValueError('truncated bytes')
            value, at = data[at:at + length], at + length
        else:
            raise ValueError('wire type %d' % kind)
        out.append((number, kind, value))
    return out


def find_files(data, found, depth=0):
    try:
        parsed = fields(data)
    except ValueError:
        return
    names = [v for n, k, v in parsed if n == 1 and k == 2]
    contents = [v for n, k, v in parsed if n == 2 and k == 2]
    if len(names) == 1 and len(contents) == 1 and (names[0].endswith(b'.dzrecord') or
                                                   names[0].endswith(b'.symbolicated')):
        found[names[0].decode()] = contents[0]
        return
    if depth < 12:
        for _, kind, value in parsed:
            if kind == 2 and value:
                find_files(value, found, depth + 1)


def sections(text):
    out = {}
    for line in text.decode('utf-8', 'replace').split('\n'):
        if line.strip():
            entry = json.loads(line)
            for key, value in entry.items():
                out.setdefault(key, value)
    return out


def main():
    found = {}
    find_files(sys.stdin.buffer.read(), found)
    for name in sorted(found):
        print('file', name)
    for record in ('signal.dzrecord', 'exception.dzrecord'):
        if record not in found:
            continue
        parsed = sections(found[record])
        if 'threads' not in parsed:
            continue
        print('record', record)
        if 'signal' in parsed:
            print('signal', parsed['signal'].get('number'))
        if 'exception' in parsed:
            print('exception', bytes.fromhex(parsed['exception'].get('name', '')).decode('utf-8', 'replace'))
        threads = parsed['threads']
        captures = [t.get('capture') for t in threads]
        print('threads', len(threads), captures.count('ok'), captures.count('partial'))
        crashed = [i for i, t in enumerate(threads) if t.get('crashed')]
        if len(crashed) != 1:
            print('crashed none')
            continue
        index = crashed[0]
        print('crashed', index, threads[index].get('capture'))
        labels = parsed.get('dispatch_queue_names', [])
        if index < len(labels):
            print('label', labels[index])
        names = parsed.get('thread_names', [])
        if index < len(names):
            print('name', names[index])
        symbolicated = found.get(record + '.symbolicated')
        if symbolicated is None:
            continue
        frames = json.loads(symbolicated.decode('utf-8'))['threads'][index]
        for frame in frames:
            print('frame', frame.get('symbol'), '|', frame.get('library'))


main()
