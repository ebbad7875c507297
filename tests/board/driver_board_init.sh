#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the driver board: an ARM kernel, the stand-in motor driver module
# and the static programs, nothing else. It runs every case, prints what it
# saw between @@ markers on the console (the host judges it), and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
ip link set lo up
D=/sys/class/mydriver/my_device
ATTRIBUTES="value pwm1_speed pwm2_speed pwm3_speed pwm4_speed"
. /etc/rover-programs
echo "@@board $(uname -r) $(uname -m)"

hex() { od -An -v -tx1 "$@" | tr -d ' \n'; }

# A fresh driver for every case: an empty store log, empty attributes.
load() {
	rmmod rover_motor_sim 2>/dev/null
	[ "$1" = absent ] || insmod /lib/rover_motor_sim.ko "$@"
}

# Gives uid 1000's group write access, as the board's udev rule does.
grant() {
	local a
	for a in $ATTRIBUTES; do [ -e $D/$a ] && chgrp 1000 $D/$a && chmod g+w $D/$a; done
}

report() {
	local a
	echo "@@status $1"
	echo "@@stdout $(hex /tmp/out)"
	echo "@@log"
	[ -e $D/store_log ] && cat $D/store_log
	echo "@@attrs"
	for a in $ATTRIBUTES; do
		if [ -e $D/$a ]; then echo "$a $(hex $D/$a)"; else echo "$a -"; fi
	done
	echo "@@end"
}

# case NAME USER PROGRAM [MODULE PARAMETERS | absent | granted]
case_() {
	name=$1 user=$2 program=$3
	shift 3
	if [ "$1" = granted ]; then load; grant; else load "$@"; fi
	echo "@@case $name"
	if [ "$user" = root ]; then
		/rover/$program >/tmp/out
	else
		su -s /bin/sh -c /rover/$program car >/tmp/out
	fi
	report $?
}

for p in $commands; do
	case_ "$p as root" root $p
	case_ "$p as a user granted the attributes" user $p granted
done
case_ "rover_ahead as a user not granted them" user rover_ahead
case_ "module not loaded" root rover_ahead absent
case_ "module not loaded, spin" root rover_sunwise absent
for a in $ATTRIBUTES; do
	case_ "$a missing" root rover_ahead missing=$a
	case_ "$a read-only, as root" root rover_sunwise readonly=$a
	case_ "$a store fails" root rover_portside failing=$a
done

# The pilot against a store asleep in the driver past the run limit: the
# killed motion's store lands late, and the halt that holds comes after it.
# The pilot's own halt as it starts is stores 0-4; the motion's value is 5,
# its pwm2_speed 6.
load slow_at=6 slow_ms=1500
echo "@@case late store"
/rover/rover_pilot --socket /tmp/pilot.sock --programs /rover --run-limit 300 2>/tmp/pilot.err &
pilot=$!
i=0
while [ ! -S /tmp/pilot.sock ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
/rover/pilot_line /tmp/pilot.sock rover_ahead "car rover_halt failed" >/tmp/out
kill -TERM $pilot
wait $pilot
report $?

# Where sysfs is not a file.
load
printf 123456789 >$D/value
printf 123456789 >/tmp/plain
printf ab | dd of=$D/value conv=notrunc 2>/dev/null
printf ab | dd of=/tmp/plain conv=notrunc 2>/dev/null
echo "@@fact notrunc $(hex $D/value) $(hex /tmp/plain)"
: >$D/value
: >/tmp/plain
echo "@@fact trunc $(hex $D/value) $(hex /tmp/plain)"
load
printf abcdef | dd of=$D/value bs=3 2>/dev/null
echo "@@fact split $(grep -c . $D/store_log) $(hex $D/value)"
printf 0x00 >/tmp/plain
echo "@@fact size $(stat -c %s $D/value) $(stat -c %s /tmp/plain)"

# The pages through the board's web server.
mkdir -p /www/cgi-bin
for p in $pages; do cp /rover/$p /www/cgi-bin/; done
httpd -p 127.0.0.1:8080 -h /www
for state in 7 0 38 39 none; do
	rm -f /www/cgi-bin/state.txt
	[ $state = none ] || echo $state >/www/cgi-bin/state.txt
	echo "@@page specimen_page $state $(wget -q -O - http://127.0.0.1:8080/cgi-bin/specimen_page | hex)"
done
for p in $pages; do
	[ $p = specimen_page ] || echo "@@page $p - $(wget -q -O - http://127.0.0.1:8080/cgi-bin/$p | hex)"
done

# What each program costs per run, against an empty program.
load
cd /www/cgi-bin
echo 7 >state.txt
for p in floor floor_cgi $commands $pages; do
	[ -x /rover/$p ] || continue
	t0=$(cut -d' ' -f1 /proc/uptime)
	i=0
	while [ $i -lt 100 ]; do /rover/$p >/dev/null; i=$((i + 1)); done
	echo "@@cost $p 100 $t0 $(cut -d' ' -f1 /proc/uptime)"
done
echo "@@done"
poweroff -f
