#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# On the Debian board: holds a motion through the pilot's socket as a
# browser holding a button does (the command, then alive every 100 ms) and,
# once the driver's store log shows the motion, sends SIGNAL to PID (none:
# closes the connection instead). Prints how long after that the log showed
# the halt's stores, in ms, over how many ms they came (from the first to
# the last, each seen within 5 ms), and when it sent the signal
# (/proc/uptime: to 10 ms).
# COMMAND -: no connection, no motion (MOTION_STORES 0): only the signal.
# ASLEEP: before the signal, waits for a process of that name asleep in
# the driver (state D); for rover_halt it lets go first, so that what
# sleeps is the pilot's own halt. HALT_STORES 0: waits for none.
# usage: hold.pl COMMAND MOTION_STORES HALT_STORES SIGNAL PID [ASLEEP]
use strict;
use warnings;
use IO::Socket::UNIX;
use Socket;

my ($command, $motion, $halt, $signal, $pid, $asleep) = @ARGV;
my $log = "/sys/class/mydriver/my_device/store_log";
$SIG{PIPE} = 'IGNORE';

# How many stores the driver has had: the log shows only the newest (a
# page's worth), each numbered from the first since the module was loaded.
sub stores {
	open(my $f, '<', $log) or die "$log: $!\n";
	my @lines = <$f>;
	return @lines ? (split ' ', $lines[-1])[0] + 1 : 0;
}

sub now {
	open(my $f, '<', '/proc/uptime') or die "/proc/uptime: $!\n";
	return (split ' ', <$f>)[0];
}

my $base = stores();
my $c;
if ($command ne '-') {
	$c = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => "/run/leaf-rover/pilot.sock")
		or die "cannot connect to the pilot: $!\n";
	$c->autoflush(1);
	print $c "$command\n";
}
my $alive = now() + 0.1;

sub keep_alive {
	if ($c && now() >= $alive) {
		print $c "alive\n";
		$alive += 0.1;
	}
	select(undef, undef, undef, 0.005);
}

# When the log first held more than the motion's stores.
my $first;

# Until the log holds $want stores more than at the start, or $seconds pass.
sub until_stores {
	my ($want, $seconds) = @_;
	my $end = now() + $seconds;
	while (1) {
		my $n = stores();
		$first = now() if !defined($first) && $n > $base + $motion;
		last if $n >= $base + $want;
		die "the driver never had $want stores\n" if now() > $end;
		keep_alive();
	}
}

# Whether a process named $name sleeps uninterruptibly.
sub sleeping {
	my ($name) = @_;
	for my $stat (glob("/proc/[0-9]*/stat")) {
		open(my $f, '<', $stat) or next;
		my $line = <$f>;
		return 1 if defined($line) && $line =~ /^\d+ \(\Q$name\E\) D /;
	}
	return 0;
}

until_stores($motion, 20);
if ($asleep) {
	if ($asleep eq 'rover_halt') {
		close($c);
		undef $c;
	}
	my $end = now() + 20;
	until (sleeping($asleep)) {
		die "no $asleep ever slept in the driver\n" if now() > $end;
		keep_alive();
	}
}
undef $first;
my $sent = now();
if ($signal eq 'none') {
	close($c) if $c;
	undef $c;
} else {
	kill($signal, $pid) or die "kill $signal $pid: $!\n";
}
if ($halt == 0) {
	printf "sent %s at %s\n", $signal, $sent;
	exit 0;
}
until_stores($motion + $halt, 30);
my $last = now();
printf "halted %d ms after %s at %s, its stores over %d ms\n", ($last - $sent) * 1000 + 0.5, $signal, $sent,
	($last - $first) * 1000 + 0.5;
