#!/usr/bin/python3
"""Runs a job on the real Linux Bluetooth stack inside a QEMU guest.

The guest is Debian's own kernel booted from a small initramfs (busybox and the virtio and 9p
modules); it mounts this machine's root read-only over virtio-9p, puts tmpfs over the places
that must be writable (sharing back, read-only, the folders of the project and the job that
they would hide, so a checkout in /tmp or /root works), and runs guest_init.sh as PID 1, which
loads hci_vhci, starts a system bus, btvirt's two emulated LE controllers, bluetoothd and the
job (guest_main.py). One more 9p share, read-write, carries the job in and the results out.

Exit status: 0 when the guest wrote its results, 77 when this machine cannot run the guest
(the reason is printed), 1 otherwise. QEMU is killed on every way out and dies with this
process.

Usage: rig.py --work DIR --bridge PATH --doctor PATH --extension-id ID --manifest PATH
              [--parts scenario,calibration,doctor,bench]
              [--time-limit S] [--icount N]
       rig.py --work DIR --job JSON     (any job, for trying things by hand)
"""

import argparse
import glob
import gzip
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support'))
from child_lifetime import die_with_parent  # noqa: E402

GUEST_INIT = os.path.join(HERE, 'guest_init.sh')
# The guest reads the project's scripts from here, on the host's root.
PROJECT = os.path.dirname(os.path.dirname(HERE))
# Where the guest writes, tmpfs hides the host's files.
GUEST_TMPFS = ('/run', '/tmp', '/var/lib/bluetooth', '/var/log', '/root')
SKIP = 77
# Enough for the kernel, dbus-daemon, bluetoothd, two Python programs and the bridge.
GUEST_MEMORY_MB = 384
INITRAMFS_MODULES = ['virtio_pci', '9pnet_virtio', '9p']
NEEDED_PROGRAMS = ['qemu-system-x86_64', 'busybox', 'btvirt', 'dbus-daemon', 'hcitool', 'btmon']
BLUETOOTHD = '/usr/libexec/bluetooth/bluetoothd'

INIT_SCRIPT = r'''#!/bin/busybox sh
# PID 1 of the initramfs: the host's root, read-only, becomes the guest's root.
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t sysfs sys /sys
$bb mount -t devtmpfs dev /dev
for module in $($bb cat /modules/order); do $bb insmod /modules/$module; done
init=
for word in $($bb cat /proc/cmdline); do
  case $word in rig.init=*) init=${word#rig.init=} ;; esac
done
if ! $bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /newroot; then
  echo "rig: cannot mount the host's root"
  echo o > /proc/sysrq-trigger
fi
for dir in @GUEST_TMPFS@; do
  $bb mount -t tmpfs -o mode=0755 tmpfs /newroot$dir
done
$bb mkdir -p /newroot/run/results
$bb mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /newroot/run/results
# Folders of the job that tmpfs hid (a checkout in /tmp or /root) come back read-only, each
# from a share of its own.
while read -r tag path; do
  $bb mkdir -p "/newroot$path"
  $bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose "$tag" "/newroot$path"
done < /newroot/run/results/hidden-shares
for dir in dev proc sys; do $bb mount --move /$dir /newroot/$dir; done
exec $bb switch_root /newroot /bin/sh "$init"
'''.replace('@GUEST_TMPFS@', ' '.join(GUEST_TMPFS))


def _kernel():
    """Debian's kernel image with its modules, or None."""
    for image in sorted(glob.glob('/boot/vmlinuz-*'), reverse=True):
        version = os.path.basename(image)[len('vmlinuz-'):]
        if os.path.isdir(f'/lib/modules/{version}/kernel/drivers/bluetooth'):
            return image, version
    return None


def why_not_runnable():
    """The reason this machine cannot run the guest, or None."""
    for program in NEEDED_PROGRAMS:
        if shutil.which(program) is None:
            return f'{program} is not installed (scripts/install-deps installs it)'
    if not os.access(BLUETOOTHD, os.X_OK):
        return f'{BLUETOOTHD} is not installed'
    if _kernel() is None:
        return 'no kernel image with Bluetooth modules in /boot (package linux-image-amd64)'
    busybox = shutil.which('busybox')
    with open(busybox, 'rb') as f:
        if b'ld-linux' in f.read(1 << 16):
            return 'busybox is not the static one (package busybox-static)'
    return None


def _module_files(version):
    listing = subprocess.run(['modprobe', '--show-depends', '-S', version, '-a'] + INITRAMFS_MODULES,
                             check=True, capture_output=True, text=True).stdout
    files = []
    for line in listing.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == 'insmod' and words[1] not in files:
            files.append(words[1])
    return files


def _cpio_entry(inode, name, data, mode):
    header = '070701' + ''.join(f'{field:08x}' for field in (
        inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)) + name + '\0'
    header = header.encode()
    header += b'\0' * (-len(header) % 4)
    return header + data + b'\0' * (-len(data) % 4)


def build_initramfs(work, version):
    """A gzipped newc archive with busybox, the modules and the init script; rebuilt only when
    one of them changes."""
    modules = _module_files(version)
    busybox = shutil.which('busybox')
    digest = hashlib.sha256(INIT_SCRIPT.encode())
    for path in [busybox] + modules:
        digest.update(path.encode())
        digest.update(str(os.stat(path).st_mtime_ns).encode())
    target = os.path.join(work, f'initramfs-{digest.hexdigest()[:16]}.gz')
    if os.path.exists(target):
        return target
    files = [(directory, b'', 0o040755) for directory in ('bin', 'dev', 'proc', 'sys', 'newroot', 'modules')]
    with open(busybox, 'rb') as f:
        files.append(('bin/busybox', f.read(), 0o100755))
    for path in modules:
        with open(path, 'rb') as f:
            files.append(('modules/' + os.path.basename(path), f.read(), 0o100644))
    order = ''.join(os.path.basename(path) + '\n' for path in modules).encode()
    files.append(('modules/order', order, 0o100644))
    files.append(('init', INIT_SCRIPT.encode(), 0o100755))
    entries = [_cpio_entry(inode + 1, *entry) for inode, entry in enumerate(files)]
    entries.append(_cpio_entry(0, 'TRAILER!!!', b'', 0))
    partial = target + '.partial'
    with gzip.open(partial, 'wb', compresslevel=1) as f:
        f.write(b''.join(entries))
    os.replace(partial, target)
    return target


def hidden_folders(job):
    """The host folders the guest needs that its tmpfs would hide: for each path of the job and
    the project, the folder just below the tmpfs that holds it."""
    paths = [PROJECT] + [value for value in job.values() if isinstance(value, str) and os.path.isabs(value)]
    folders = set()
    for path in map(os.path.realpath, paths):
        for place in GUEST_TMPFS:
            if os.path.commonpath([path, place]) != place or path == place:
                continue
            folder = os.path.join(place, os.path.relpath(path, place).split(os.sep)[0])
            if not os.path.isdir(folder):
                raise SystemExit(f'rig: {path} lies directly in {place}, which the guest replaces; '
                                 'move it into a folder')
            folders.add(folder)
    return sorted(folders)


def run_guest(work, job, time_limit, icount=None):
    """Boots the guest for `job` and waits for it; returns (finished, seconds). With `icount`,
    the guest's clock counts instructions (2**icount ns each) while it runs."""
    image, version = _kernel()
    initramfs = build_initramfs(work, version)
    results = os.path.join(work, 'results')
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    with open(os.path.join(results, 'job.json'), 'w', encoding='utf-8') as f:
        json.dump(job, f)
    hidden = hidden_folders(job)
    with open(os.path.join(results, 'hidden-shares'), 'w', encoding='utf-8') as f:
        f.writelines(f'hidden{index} {folder}\n' for index, folder in enumerate(hidden))
    console = os.path.join(work, 'console.log')
    command = [
        'qemu-system-x86_64', '-machine', 'q35', '-m', str(GUEST_MEMORY_MB), '-smp', '1',
        '-nographic', '-no-reboot', '-nic', 'none', '-vga', 'none',
        '-kernel', image, '-initrd', initramfs,
        '-append', f'console=ttyS0 quiet panic=-1 rig.init={GUEST_INIT}',
        '-virtfs', 'local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap',
        '-virtfs', f'local,path={results},mount_tag=results,security_model=none,multidevs=remap',
    ]
    if icount is not None:
        # While the guest runs, its clocks advance by the instructions it executes, not by the
        # host's time: what the host's other work does to the emulator's speed leaves every
        # time and CPU figure inside the guest alone. Idle, the guest's time passes as the host's.
        command += ['-icount', f'shift={icount},sleep=on']
    for index, folder in enumerate(hidden):
        command += ['-virtfs', f'local,path={folder},mount_tag=hidden{index},security_model=none,readonly=on,'
                    'multidevs=remap']
    started = time.monotonic()
    with open(console, 'wb') as log:
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_parent)
        try:
            qemu.wait(timeout=time_limit)
        except subprocess.TimeoutExpired:
            print(f'rig: the guest ran out of its {time_limit} s', file=sys.stderr)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    elapsed = time.monotonic() - started
    finished = os.path.exists(os.path.join(results, 'results.json'))
    return finished, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--work', required=True, help='folder for the initramfs, the console log and the results')
    parser.add_argument('--bridge')
    parser.add_argument('--doctor')
    parser.add_argument('--extension-id')
    parser.add_argument('--manifest', help="the build's host manifest, for registering the bridge in the guest")
    parser.add_argument('--parts', default='scenario', help='what the guest runs, comma-separated')
    parser.add_argument('--job', help='the whole job for guest_main.py, as JSON, instead of the above')
    parser.add_argument('--time-limit', type=float, default=240)
    parser.add_argument('--icount', type=int, help="the guest's clock counts instructions, 2**N ns each (benchmarks)")
    arguments = parser.parse_args()
    if arguments.job is not None:
        job = json.loads(arguments.job)
    else:
        job = {'bridge': arguments.bridge, 'doctor': arguments.doctor, 'extension_id': arguments.extension_id,
               'manifest': arguments.manifest, 'parts': arguments.parts.split(',')}

    os.makedirs(arguments.work, exist_ok=True)
    skipped = os.path.join(arguments.work, 'skipped')
    if os.path.exists(skipped):
        os.remove(skipped)
    reason = why_not_runnable()
    if reason is not None:
        print(f'rig: skipped: {reason}')
        with open(skipped, 'w', encoding='utf-8') as f:
            f.write(reason + '\n')
        return SKIP

    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)

    finished, elapsed = run_guest(arguments.work, job, arguments.time_limit, arguments.icount)
    print(f'rig: the guest ran {elapsed:.1f} s; console log {os.path.join(arguments.work, "console.log")}')
    if not finished:
        with open(os.path.join(arguments.work, 'console.log'), encoding='utf-8', errors='replace') as log:
            print('rig: no results; the end of the console log:\n' + ''.join(log.readlines()[-40:]))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
