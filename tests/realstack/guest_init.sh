#!/bin/sh
# PID 1 of the guest, on the host's root (read-only, with tmpfs over /run, /tmp, /var/lib/bluetooth,
# /var/log and /root): loads the Bluetooth modules, runs the job, and powers off whatever happens.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
mount -t debugfs debugfs /sys/kernel/debug
mount -t devpts devpts /dev/pts 2>/dev/null
# One call: every lazy module load over 9p costs about a second under emulation.
modprobe -a hci_vhci cmac ecb af_alg algif_hash algif_skcipher
/usr/bin/python3 "$(dirname "$0")/guest_main.py" /run/results/job.json > /run/results/guest.log 2>&1
echo "rig: guest_main.py ended with status $?"
sync
echo o > /proc/sysrq-trigger
