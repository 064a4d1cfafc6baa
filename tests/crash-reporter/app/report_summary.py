#!/usr/bin/env python3
"""Reads the files of an uploaded crash report (a folder holding each file of the report under its own
name, as the test took them out of the upload by its schema) as an independent consumer would, and prints
what a test checks, one fact a line:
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
import os
import sys


def sections(text):
    out = {}
    for line in text.decode('utf-8', 'replace').split('\n'):
        if line.strip():
            entry = json.loads(line)
            for key, value in entry.items():
                out.setdefault(key, value)
    return out


def main():
    folder = sys.argv[1]
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), 'rb') as file:
            found[name] = file.read()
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
