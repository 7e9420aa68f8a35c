#!/usr/bin/python3
"""Checks the universal macOS executable that scripts/build-macos made, reading its Mach-O
structures directly: what a Mac would load, show and judge.

    check_macos_build.py CHECK --build-dir DIR [--deployment-target 10.15] [--bundle-id ID]
                         [--version 0.4.0]

CHECK is one of: slices, minos, libraries, plist, signature, hardening, glue. Exit status 0 when
it holds, 1 when it does not, 77 (skipped) when there is no macOS SDK to build with.
"""

import argparse
import hashlib
import json
import os
import plistlib
import shlex
import struct
import subprocess
import sys
import tempfile

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_MACOS = os.path.join(HERE, "..", "..", "scripts", "build-macos")
GLUE = "apple_corebluetooth_port.mm"

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
MH_PIE = 0x200000
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
# Apple silicon Macs start at macOS 11.
FIRST_MACOS = {"x86_64": (10, 0), "arm64": (11, 0)}

LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_BUILD_VERSION = 0x32
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LOAD_UPWARD_DYLIB = 0x80000023
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LAZY_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LOAD_UPWARD_DYLIB}
PLATFORM_MACOS = 1

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_HASHTYPE_SHA256 = 2
CS_INFO_SLOT = 1

# The property list the executable carries: keys in this order, and these values.
PLIST_KEYS = ["CFBundleIdentifier", "CFBundleName", "CFBundleShortVersionString", "NSBluetoothAlwaysUsageDescription"]
BRIDGE_NAME = "quorvin-ble-bridge"
USAGE_TEXT = ("Quorvin connects to your phone over Bluetooth to sign you in to websites in this browser. "
              "It reads nothing else.")
ALLOWED_LIBRARY_FOLDERS = ("/System/Library/", "/usr/lib/")


class Failed(Exception):
    pass


def c_string(raw):
    return raw.split(b"\0", 1)[0].decode()


def version_text(packed):
    """xxxx.yy.zz nibbles of a Mach-O version, as macOS writes it."""
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}.{patch}" if patch else f"{major}.{minor}"


class Slice:
    """One architecture's Mach-O image inside the universal file."""

    def __init__(self, data, arch):
        self.data = data
        self.arch = arch
        magic, cputype, _, self.filetype, ncmds, _, self.flags, _ = struct.unpack_from("<IiiIIIII", data)
        if magic != MH_MAGIC_64:
            raise Failed(f"{arch}: not a 64-bit Mach-O image (magic {magic:#x})")
        if CPU_NAMES.get(cputype) != arch:
            raise Failed(f"{arch}: the fat header says {arch}, the image's header says cputype {cputype:#x}")
        self.commands = []
        at = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, at)
            self.commands.append((cmd, at, size))
            at += size

    def each(self, wanted):
        return [(at, size) for cmd, at, size in self.commands if cmd == wanted]

    def build_version(self):
        found = self.each(LC_BUILD_VERSION)
        if len(found) != 1:
            raise Failed(f"{self.arch}: {len(found)} LC_BUILD_VERSION commands, not one")
        platform, minos, sdk = struct.unpack_from("<III", self.data, found[0][0] + 8)
        return platform, minos, sdk

    def libraries(self):
        names = []
        for cmd, at, size in self.commands:
            if cmd in DYLIB_COMMANDS:
                (name_offset,) = struct.unpack_from("<I", self.data, at + 8)
                names.append(c_string(self.data[at + name_offset:at + size]))
        return names

    def section(self, segment, section):
        for at, _ in self.each(LC_SEGMENT_64):
            (nsects,) = struct.unpack_from("<I", self.data, at + 64)
            for k in range(nsects):
                header = at + 72 + 80 * k
                sectname = c_string(self.data[header:header + 16])
                segname = c_string(self.data[header + 16:header + 32])
                if (segname, sectname) == (segment, section):
                    size, offset = struct.unpack_from("<QI", self.data, header + 40)
                    return self.data[offset:offset + size]
        return None

    def undefined_symbols(self):
        found = self.each(LC_SYMTAB)
        if not found:
            return set()
        symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", self.data, found[0][0] + 8)
        names = set()
        for k in range(nsyms):
            strx, n_type = struct.unpack_from("<IB", self.data, symoff + 16 * k)
            # External and undefined: what the executable takes from a library.
            if n_type & 0x01 and n_type & 0x0E == 0:
                names.add(c_string(self.data[stroff + strx:stroff + strx + 256]))
        return names

    def code_directory(self):
        """The signature's CodeDirectory as a dict, or None when the image carries no signature."""
        found = self.each(LC_CODE_SIGNATURE)
        if not found:
            return None
        dataoff, datasize = struct.unpack_from("<II", self.data, found[0][0] + 8)
        blob = self.data[dataoff:dataoff + datasize]
        magic, _, count = struct.unpack_from(">III", blob)
        if magic != CSMAGIC_EMBEDDED_SIGNATURE:
            raise Failed(f"{self.arch}: the signature is no embedded signature (magic {magic:#x})")
        for k in range(count):
            _, offset = struct.unpack_from(">II", blob, 12 + 8 * k)
            (magic,) = struct.unpack_from(">I", blob, offset)
            if magic == CSMAGIC_CODEDIRECTORY:
                return self._parse_code_directory(blob, offset, dataoff)
        raise Failed(f"{self.arch}: the signature has no CodeDirectory")

    def _parse_code_directory(self, blob, at, signature_offset):
        (_, _, version, flags, hash_offset, ident_offset, special_slots, code_slots, code_limit, hash_size, hash_type,
         _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", blob, at)
        directory = {
            "version": version, "flags": flags, "identifier": c_string(blob[at + ident_offset:at + ident_offset + 256]),
            "code_limit": code_limit, "hash_type": hash_type, "page_size": 1 << page_shift,
            "signature_offset": signature_offset,
        }
        hash_at = at + hash_offset
        directory["code_hashes"] = [blob[hash_at + k * hash_size:hash_at + (k + 1) * hash_size]
                                    for k in range(code_slots)]
        directory["special_hashes"] = {slot: blob[hash_at - slot * hash_size:hash_at - (slot - 1) * hash_size]
                                       for slot in range(1, special_slots + 1)}
        return directory


def read_universal(path):
    if not os.path.isfile(path):
        raise Failed(f"{path} was not built")
    with open(path, "rb") as f:
        data = f.read()
    magic, count = struct.unpack_from(">II", data)
    if magic != FAT_MAGIC:
        raise Failed(f"{path} is no universal executable (magic {magic:#x})")
    slices = {}
    for k in range(count):
        cputype, _, offset, size, align = struct.unpack_from(">iiIII", data, 8 + 20 * k)
        arch = CPU_NAMES.get(cputype, f"cputype {cputype:#x}")
        if offset % (1 << align):
            raise Failed(f"{arch} slice at {offset} is not aligned to 2^{align}")
        slices[arch] = Slice(data[offset:offset + size], arch)
    return slices


def check_slices(slices, args):
    if sorted(slices) != ["arm64", "x86_64"]:
        raise Failed(f"the universal executable holds {sorted(slices)}, not arm64 and x86_64")
    for arch, image in slices.items():
        if image.filetype != MH_EXECUTE:
            raise Failed(f"{arch}: file type {image.filetype}, not an executable")
    return ", ".join(f"{arch} {len(image.data):,} bytes" for arch, image in sorted(slices.items()))


def check_minos(slices, args):
    stated = tuple(int(part) for part in args.deployment_target.split("."))
    shown = []
    for arch, image in sorted(slices.items()):
        platform, minos, sdk = image.build_version()
        if platform != PLATFORM_MACOS:
            raise Failed(f"{arch}: built for platform {platform}, not macOS")
        expected = max(stated, FIRST_MACOS[arch])
        if (minos >> 16, (minos >> 8) & 0xFF) != expected or minos & 0xFF:
            raise Failed(f"{arch}: minos {version_text(minos)}, not {'.'.join(map(str, expected))} "
                         f"(the deployment target {args.deployment_target})")
        shown.append(f"{arch} minos {version_text(minos)} (SDK {version_text(sdk)})")
    return "; ".join(shown)


def check_libraries(slices, args):
    shown = []
    for arch, image in sorted(slices.items()):
        libraries = image.libraries()
        foreign = [name for name in libraries if not name.startswith(ALLOWED_LIBRARY_FOLDERS)]
        if foreign:
            raise Failed(f"{arch} links libraries outside /System/Library and /usr/lib, which a Mac may not have: "
                         f"{', '.join(foreign)}")
        shown.append(f"{arch}: " + ", ".join(os.path.basename(name) for name in libraries))
    return "; ".join(shown)


def check_plist(slices, args):
    expected = dict(zip(PLIST_KEYS, [args.bundle_id, BRIDGE_NAME, args.version, USAGE_TEXT]))
    texts = set()
    for arch, image in sorted(slices.items()):
        raw = image.section("__TEXT", "__info_plist")
        if raw is None:
            raise Failed(f"{arch}: no __TEXT,__info_plist section")
        if b'<plist version="1.0">' not in raw:
            raise Failed(f"{arch}: the property list is no XML property list of version 1.0")
        try:
            found = plistlib.loads(raw, fmt=plistlib.FMT_XML)
        except Exception as error:  # plistlib raises several kinds for a malformed list
            raise Failed(f"{arch}: the property list does not parse: {error}")
        if list(found) != PLIST_KEYS:
            raise Failed(f"{arch}: keys {list(found)}, not {PLIST_KEYS} in that order")
        for key, value in expected.items():
            if found[key] != value:
                raise Failed(f"{arch}: {key} is {found[key]!r}, not {value!r}")
        texts.add(raw)
    if len(texts) != 1:
        raise Failed("the slices carry different property lists")
    return f"{len(texts.pop())} bytes, keys in order, {args.bundle_id}"


def verify_code_hashes(image, directory):
    if directory["hash_type"] != CS_HASHTYPE_SHA256:
        raise Failed(f"{image.arch}: the signature hashes with type {directory['hash_type']}, not SHA-256")
    limit = directory["code_limit"]
    if limit != directory["signature_offset"]:
        raise Failed(f"{image.arch}: the signature covers {limit} bytes, "
                     f"not all {directory['signature_offset']} before it")
    page = directory["page_size"]
    for k, stored in enumerate(directory["code_hashes"]):
        if hashlib.sha256(image.data[k * page:min((k + 1) * page, limit)]).digest() != stored:
            raise Failed(f"{image.arch}: page {k} no longer matches its signed hash")
    if len(directory["code_hashes"]) * page < limit:
        raise Failed(f"{image.arch}: the signature hashes fewer pages than it covers")


def check_signature(slices, args):
    image = slices.get("arm64")
    if image is None:
        raise Failed("no arm64 slice")
    directory = image.code_directory()
    if directory is None:
        raise Failed("the arm64 slice carries no code signature: macOS refuses to run it")
    verify_code_hashes(image, directory)
    identifier, flags = directory["identifier"], directory["flags"]
    info_hash = directory["special_hashes"].get(CS_INFO_SLOT)
    if identifier == args.bundle_id:
        # codesign binds the embedded property list: its hash sits in the Info.plist slot.
        plist = image.section("__TEXT", "__info_plist")
        if info_hash != hashlib.sha256(plist).digest():
            raise Failed(f"arm64 signed as {identifier}, but the signature does not bind the embedded property list")
        kind = "ad hoc" if flags & CS_ADHOC else "with an identity"
        pages = len(directory["code_hashes"])
        return f"arm64 signed {kind} as {identifier}, property list bound, {pages} pages verified"
    if flags & CS_LINKER_SIGNED:
        return (f"arm64 carries the linker's ad hoc signature (identifier {identifier}; no codesign here, so no "
                f"bundle identifier and no bound property list), {len(directory['code_hashes'])} pages verified")
    raise Failed(f"arm64 signed as {identifier}, neither the bundle identifier {args.bundle_id} nor by the linker")


def check_hardening(slices, args):
    for arch, image in sorted(slices.items()):
        if not image.flags & MH_PIE:
            raise Failed(f"{arch}: not position-independent (no MH_PIE): no address space layout randomisation")
        if "___stack_chk_fail" not in image.undefined_symbols():
            raise Failed(f"{arch}: no function is stack-protected (___stack_chk_fail is not imported)")
    return "PIE and stack protector in both slices"


def check_glue(slices_unused, args):
    """The glue compiles with the build's own command for each architecture, -Werror added."""
    shown = []
    for arch in ("x86_64", "arm64"):
        with open(os.path.join(args.build_dir, arch, "compile_commands.json")) as f:
            entries = [entry for entry in json.load(f) if entry["file"].endswith(GLUE)]
        if len(entries) != 1:
            raise Failed(f"{arch}: the build compiles {len(entries)} copies of {GLUE}, not one")
        command = shlex.split(entries[0]["command"])
        if "-fobjc-arc" not in command:
            raise Failed(f"{arch}: {GLUE} is compiled without -fobjc-arc")
        with tempfile.TemporaryDirectory() as scratch:
            output = command.index("-o")
            command[output + 1] = os.path.join(scratch, "glue.o")
            command += ["-Werror", "-Wall", "-Wextra"]
            result = subprocess.run(command, cwd=entries[0]["directory"], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True)
            if result.returncode != 0:
                raise Failed(f"{arch}: {GLUE} does not compile with -fobjc-arc -Werror:\n{result.stderr}")
            # Without ARC it would leak what it holds: it refuses to compile.
            without_arc = [argument for argument in command if argument != "-fobjc-arc"] + ["-fno-objc-arc"]
            refused = subprocess.run(without_arc, cwd=entries[0]["directory"], stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True)
        if refused.returncode == 0 or "must be compiled with -fobjc-arc" not in refused.stderr:
            raise Failed(f"{arch}: {GLUE} compiles without ARC:\n{refused.stderr}")
        shown.append(arch)
    return (f"{GLUE} compiles with -fobjc-arc -Werror -Wall -Wextra for {' and '.join(shown)}, "
            "and refuses to without ARC")


CHECKS = {
    "slices": check_slices,
    "minos": check_minos,
    "libraries": check_libraries,
    "plist": check_plist,
    "signature": check_signature,
    "hardening": check_hardening,
    "glue": check_glue,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--deployment-target", default="10.15")
    parser.add_argument("--bundle-id", default="app.quorvin.ble-bridge")
    parser.add_argument("--version", default="0.4.0")
    args = parser.parse_args()

    sdk = subprocess.run([BUILD_MACOS, "--sdk"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if sdk.returncode == SKIPPED:
        sys.stderr.write(sdk.stderr)
        print(f"skipped: {args.check} needs the macOS build, and there is no macOS SDK to build it with")
        return SKIPPED
    try:
        slices = {} if args.check == "glue" else read_universal(os.path.join(args.build_dir, BRIDGE_NAME))
        print(f"{args.check}: {CHECKS[args.check](slices, args)}")
    except Failed as failure:
        print(f"{args.check} FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
