#!/usr/bin/env python3
"""Fails when a source includes a header it may not, or a layer links one at or above its level.

Reads the map the build writes (layers.map): each layer with its folder and level, each program
(the client, the worker, tests, benchmarks, test fixtures) with its folder, the checked targets
each one links directly (under any keyword) and its files. A file may include headers of its own
target and of every target its target links, directly or through those; a program's headers
belong to that program like a layer's to the layer, so no layer reaches up into the client or
the worker. Both include forms are read, "..." and <...>. Every source and header under src/
must belong to a target, so that no file escapes the check.

Usage: check_layers.py <build>/layers.map <repository>/src
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp')


def read_map(path):
    kinds, dirs, levels, links, sources = {}, {}, {}, {}, {}
    with open(path, encoding='utf-8') as map_file:
        for line in map_file:
            kind, target, value = line.rstrip('\n').split(' ', 2)
            if kind in ('layer', 'program'):
                kinds[target] = kind
                dirs[target] = os.path.normpath(value)
            elif kind == 'level':
                levels[target] = int(value)
            elif kind == 'link':
                links.setdefault(target, set()).add(value)
            elif kind == 'source':
                sources.setdefault(target, []).append(os.path.normpath(value))
    return kinds, dirs, levels, links, sources


def reachable(target, links):
    seen, todo = set(), [target]
    while todo:
        for dep in links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def owners(path, dirs):
    """The targets whose folder holds the file, the deepest folder winning; several programs
    may share a folder (tests)."""
    best, best_len = set(), -1
    for target, folder in dirs.items():
        if path == folder or path.startswith(folder + os.sep):
            if len(folder) > best_len:
                best, best_len = {target}, len(folder)
            elif len(folder) == best_len:
                best.add(target)
    return best


def resolve(form, include, including_file, src_root):
    candidates = [os.path.join(src_root, include)]
    if form == '"':
        candidates.insert(0, os.path.join(os.path.dirname(including_file), include))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(candidate):
            return candidate
    return None  # a system, library or generated header


def level_errors(kinds, levels, links):
    errors = []
    for target, linked in links.items():
        if kinds.get(target) != 'layer':
            continue
        for dep in linked:
            if kinds.get(dep) == 'program':
                errors.append(f'layer {target} links the program {dep}')
            elif kinds.get(dep) == 'layer' and levels[dep] >= levels[target]:
                errors.append(f'{target} (level {levels[target]}) links {dep} (level {levels[dep]}): '
                              'layers link only downwards')
    return errors


def main():
    map_path, src_root = sys.argv[1], os.path.abspath(sys.argv[2])
    kinds, dirs, levels, links, sources = read_map(map_path)
    errors = level_errors(kinds, levels, links)

    listed = {f for files in sources.values() for f in files}
    for folder, _, names in os.walk(src_root):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(SOURCE_SUFFIXES) and path not in listed:
                errors.append(f'{os.path.relpath(path, src_root)} belongs to no target: list it in its '
                              'folder\'s CMakeLists.txt')

    for target, files in sources.items():
        allowed = reachable(target, links) | {target}
        # A test may compile a program's file itself, and then include that program's headers.
        source_dirs = {os.path.dirname(f) for f in files}
        for path in files:
            if not path.endswith(SOURCE_SUFFIXES) or not os.path.isfile(path):
                continue
            with open(path, encoding='utf-8') as source:
                text = source.read()
            for form, include in INCLUDE.findall(text):
                header = resolve(form, include, path, src_root)
                if not header:
                    continue
                header_owners = owners(header, dirs)
                if not header_owners or header_owners & allowed:
                    continue
                programs_only = all(kinds.get(o) == 'program' for o in header_owners)
                if programs_only and os.path.dirname(header) in source_dirs:
                    continue
                names = ', '.join(sorted(header_owners))
                errors.append(f'{path}: includes "{include}" of {names}, which {target} does not link')

    for error in sorted(set(errors)):
        print(f'layer check: {error}', file=sys.stderr)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
