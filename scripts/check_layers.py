#!/usr/bin/env python3
"""Fails when a layer reaches above itself: by a link, an include, a declaration or a symbol.

Reads the map the build writes (layers.map, cmake/zlv_layer_checks.cmake): each layer with its
folder, level and built archive, each program (the client, the worker, tests, benchmarks, test
fixtures) with its folder, each group (an interface library of ours that a checked target links;
linking it links what it links), each target's link properties as CMake holds them (direct and
interface links, generator expressions and all) and its files.

Links: a layer links only layers below it. Generator expressions are read as widely as they could
expand (every branch of a condition); one the check cannot read is refused when it names a
checked target. Includes: a file may include headers of its own target and of every target its
target links, directly or through those; a program's headers belong to that program like a
layer's to the layer, so no layer reaches up into the client or the worker. Both include forms
are read, "..." and <...>. Declarations: no layer declares a class (or enum) that only a higher
layer or a program defines. Every source and header under src/ must belong to a target, so that
no file escapes the check.

Parts: a layer may name its sub-folders as parts, lowest first (PARTS of zlv_add_layer). Each of
its files lies in one part and includes headers of its own part and of those before it only, so
the includes among its parts form no circle.

With --symbols, reads the built archives instead: no layer may leave undefined a symbol that
only a higher layer defines, which catches a call through a declaration written locally.

Usage: check_layers.py <build>/layers.map <repository>/src
       check_layers.py --symbols [--nm NM] <build>/layers.map
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp')


def read_map(path):
    kinds, dirs, levels, link_lists, sources, archives, aliases, parts = {}, {}, {}, {}, {}, {}, {}, {}
    with open(path, encoding='utf-8') as map_file:
        for line in map_file:
            kind, target, value = line.rstrip('\n').split(' ', 2)
            if kind in ('layer', 'program'):
                kinds[target] = kind
                dirs[target] = os.path.normpath(value)
            elif kind == 'group':
                kinds[target] = kind
            elif kind == 'level':
                levels[target] = int(value)
            elif kind == 'links':
                link_lists.setdefault(target, []).append(value.split(' ', 1))
            elif kind == 'archive':
                archives[target] = value
            elif kind == 'alias':
                aliases[target] = value
            elif kind == 'source':
                sources.setdefault(target, []).append(os.path.normpath(value))
            elif kind == 'part':
                parts.setdefault(target, []).append(os.path.normpath(value))
    return kinds, dirs, levels, link_lists, sources, archives, aliases, parts


class Unreadable(Exception):
    """A link the check cannot tell the targets of."""


def parse_genex(text, pos=0, stops=''):
    """Splits text into literal pieces and generator expressions ('$<head:arg,arg>' becomes
    (head parts, [arg parts, ...])). Returns the parts and the position after them."""
    parts, literal = [], ''
    while pos < len(text):
        if text.startswith('$<', pos):
            if literal:
                parts.append(literal)
                literal = ''
            head, pos = parse_genex(text, pos + 2, ':>')
            args = []
            if pos < len(text) and text[pos] == ':':
                pos += 1
                while True:
                    arg, pos = parse_genex(text, pos, ',>')
                    args.append(arg)
                    if pos >= len(text) or text[pos] == '>':
                        break
                    pos += 1
            if pos >= len(text):
                raise Unreadable('an unclosed generator expression')
            parts.append((head, args))
            pos += 1
        elif text[pos] in stops:
            break
        else:
            literal += text[pos]
            pos += 1
    if literal:
        parts.append(literal)
    return parts, pos


def text_of(parts):
    return ''.join(p if isinstance(p, str) else '$<' + text_of(p[0]) + (
        ':' + ','.join(text_of(a) for a in p[1]) if p[1] else '') + '>' for p in parts)


# Expressions whose value is their argument, for a link.
PASS_THROUGH = {'BUILD_INTERFACE', 'BUILD_LOCAL_INTERFACE', 'INSTALL_INTERFACE', 'LINK_ONLY', 'COMPILE_ONLY',
                'DEVICE_LINK', 'HOST_LINK', 'TARGET_NAME', 'TARGET_NAME_IF_EXISTS'}
# Expressions whose value may come from anywhere: never in a checked target's links.
UNBOUNDED = {'TARGET_PROPERTY', 'GENEX_EVAL', 'TARGET_GENEX_EVAL'}
MAX_VALUES = 256


def values(parts, names):
    """Every text the parts could expand to. An expression the check cannot read is refused
    when it names one of names."""
    out = ['']
    for part in parts:
        if isinstance(part, str):
            options = [part]
        else:
            options = genex_values(part, names)
        out = [a + b for a in out for b in options]
        if len(out) > MAX_VALUES:
            raise Unreadable('too many ways to expand')
    return out


def genex_values(genex, names):
    head_parts, args = genex
    joined = [[*a, ','] for a in args]
    content = [p for a in joined for p in a][:-1] if args else []
    if any(not isinstance(p, str) for p in head_parts):
        return values(content, names) + ['']  # $<condition:value>
    head = text_of(head_parts)
    if head == '0':
        return ['']
    if head in PASS_THROUGH or head == '1':
        return values(content, names)
    if head in ('LINK_LIBRARY', 'LINK_GROUP') and args:
        return [';'.join(v) for v in product([values(a, names) for a in args[1:]])]
    if head == 'IF' and len(args) == 3:
        return values(args[1], names) + values(args[2], names)
    if head in UNBOUNDED:
        raise Unreadable(f'{head} may expand to any target')
    whole = text_of([genex])
    named = [n for n in sorted(names) if re.search(r'(?<![\w.+-])' + re.escape(n) + r'(?![\w.+-])', whole)]
    if named:
        raise Unreadable(f'it names {", ".join(named)} under {head}')
    return ['']


def product(lists):
    out = [[]]
    for options in lists:
        out = [a + [b] for a in out for b in options]
        if len(out) > MAX_VALUES:
            raise Unreadable('too many ways to expand')
    return out


def split_list(text):
    """A CMake list, split at the semicolons outside generator expressions."""
    items, depth, item, pos = [], 0, '', 0
    while pos < len(text):
        if text.startswith('$<', pos):
            depth += 1
            item += '$<'
            pos += 2
            continue
        char = text[pos]
        if char == '>' and depth:
            depth -= 1
        if char == ';' and not depth:
            items.append(item)
            item = ''
        else:
            item += char
        pos += 1
    items.append(item)
    return [i for i in items if i]


def resolve_links(kinds, link_lists, aliases):
    """The checked targets each target links, directly or through its interface."""
    links, errors = {}, []
    names = set(kinds) | set(aliases)
    for target, lists in link_lists.items():
        for prop, text in lists:
            for item in split_list(text):
                if item.startswith('::@'):
                    continue  # the folder a later target_link_libraries was called from
                try:
                    expanded = values(parse_genex(item)[0], names) if '$<' in item else [item]
                except Unreadable as why:
                    errors.append(f'{target} {prop}: cannot read {item} ({why}): name the target plainly')
                    continue
                for value in expanded:
                    for name in split_list(value):
                        name = aliases.get(name, name)
                        if name in kinds and name != target:
                            links.setdefault(target, set()).add(name)
    # Linking a group links what the group links.
    for target in links:
        linked, todo = set(), list(links[target])
        while todo:
            dep = todo.pop()
            if kinds.get(dep) == 'group':
                todo += [d for d in links.get(dep, ()) if d not in linked and d != target]
            linked.add(dep)
        links[target] = {d for d in linked if kinds.get(d) != 'group'}
    return links, errors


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


STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)
# A definition's name, the last part of a qualified one (a pimpl's "struct Owner::State {").
DEFINITION = re.compile(r'\b(?:class|struct|union|enum\s+class|enum\s+struct|enum)\s+(?:alignas\s*\([^)]*\)\s*)?'
                        r'(?:\w+::)*(\w+)\s*(?:final\s*)?(?::(?!:)[^;{()]*)?\{')
# A declaration or an elaborated type; a friend (a test's class) only names it.
DECLARATION = re.compile(r'(?<!friend )\b(?:class|struct)\s+(\w+)\s*[;*&]')


def code_of(path):
    with open(path, encoding='utf-8') as source:
        return STRIP.sub(' ', source.read())


def declaration_errors(kinds, levels, sources):
    """A layer's file that declares a class (or enum) defined only above the layer or in a program."""
    code = {}
    defined_in = {}
    for target, files in sources.items():
        for path in files:
            if path.endswith(SOURCE_SUFFIXES) and os.path.isfile(path):
                code[path] = code_of(path)
                for name in DEFINITION.findall(code[path]):
                    defined_in.setdefault(name, set()).add(target)
    errors = []
    for target, files in sources.items():
        if kinds.get(target) != 'layer':
            continue
        for path in files:
            for name in set(DECLARATION.findall(code.get(path, ''))):
                owners_of = defined_in.get(name, set())
                below = {o for o in owners_of if kinds.get(o) == 'layer' and levels[o] <= levels[target]}
                if owners_of and not below:
                    where = ', '.join(sorted(owners_of))
                    errors.append(f'{path}: declares {name}, which only {where} defines: pass a type '
                                  f'of {target} or below, or an interface {target} defines')
    return errors


def read_symbols(nm, archive):
    """The archive's undefined and defined external symbols, mangled."""
    done = subprocess.run([nm, '-P', '-g', archive], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f'{nm} {archive}: {done.stderr.strip()}')
    undefined, defined = set(), set()
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[0].endswith(':'):
            continue
        name, kind = fields[0], fields[1]
        if kind == 'U':
            undefined.add(name)
        elif kind not in ('w', 'v') and (kind.isupper() or kind == 'u'):
            defined.add(name)
    return undefined, defined


def demangled(names):
    filt = shutil.which('c++filt')
    if not filt or not names:
        return {n: n for n in names}
    done = subprocess.run([filt], input='\n'.join(names) + '\n', capture_output=True, text=True)
    out = done.stdout.splitlines()
    return dict(zip(names, out)) if done.returncode == 0 and len(out) == len(names) else {n: n for n in names}


def symbol_errors(levels, archives, nm):
    layers = sorted(archives, key=lambda t: levels[t])
    with ThreadPoolExecutor(max_workers=4) as pool:
        symbols = dict(zip(layers, pool.map(lambda t: read_symbols(nm, archives[t]), layers)))
    found = []
    for target in layers:
        undefined, _ = symbols[target]
        at_or_below = set().union(*(symbols[t][1] for t in layers if levels[t] <= levels[target]))
        for name in sorted(undefined - at_or_below):
            above = [t for t in layers if levels[t] > levels[target] and name in symbols[t][1]]
            if above:
                found.append((target, name, above))
    readable = demangled(sorted({name for _, name, _ in found}))
    return [f'{target} (level {levels[target]}) uses {readable[name]}, which only {", ".join(above)} '
            f'defines: go through the page factory, the event bus or an interface of {target} or below'
            for target, name, above in found]


def part_of(path, folders):
    """The index of the part whose folder holds the file, or None."""
    for index, folder in enumerate(folders):
        if path.startswith(folder + os.sep):
            return index
    return None


def part_errors(parts, sources, src_root):
    """A layer's file outside its parts, or one that includes a header of a later part."""
    errors = []
    for target, folders in parts.items():
        names = [os.path.basename(f) for f in folders]
        for path in sources.get(target, ()):
            if not path.endswith(SOURCE_SUFFIXES):
                continue
            own = part_of(path, folders)
            if own is None:
                errors.append(f'{path} lies in no part of {target}: put it in one of {", ".join(names)}')
                continue
            if not os.path.isfile(path):
                continue
            with open(path, encoding='utf-8') as source:
                text = source.read()
            for form, include in INCLUDE.findall(text):
                header = resolve(form, include, path, src_root)
                other = part_of(header, folders) if header else None
                if other is not None and other > own:
                    errors.append(f'{path}: includes "{include}" of {target}\'s {names[other]}, which comes after '
                                  f'{names[own]}: its parts ({" < ".join(names)}) include only their own and '
                                  'earlier ones, so that they form no circle')
    return errors


def report(errors):
    for error in sorted(set(errors)):
        print(f'layer check: {error}', file=sys.stderr)
    return 1 if errors else 0


def main():
    parser = argparse.ArgumentParser(description='The layer check.')
    parser.add_argument('--symbols', action='store_true', help='check the built archives\' symbols')
    parser.add_argument('--nm', default='nm')
    parser.add_argument('map')
    parser.add_argument('src', nargs='?')
    args = parser.parse_args()
    kinds, dirs, levels, link_lists, sources, archives, aliases, parts = read_map(args.map)
    if args.symbols:
        try:
            return report(symbol_errors(levels, archives, args.nm))
        except (OSError, RuntimeError) as why:
            return report([f'cannot read the layers\' symbols: {why}'])
    if not args.src:
        parser.error('the src folder is needed')
    src_root = os.path.abspath(args.src)
    links, errors = resolve_links(kinds, link_lists, aliases)
    errors += level_errors(kinds, levels, links)
    errors += declaration_errors(kinds, levels, sources)
    errors += part_errors(parts, sources, src_root)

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
    return report(errors)


if __name__ == '__main__':
    sys.exit(main())
