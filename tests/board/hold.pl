#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# On the Debian board: holds a motion through the pilot's socket as a
# browser holding a button does (the command, then alive every 100 ms) and,
# once the driver's store log shows the motion, sends SIGNAL to PID (none:
# closes the connection instead). Prints how long after that the log showed
# the halt's stores, in ms, and when it sent the signal (/proc/uptime: to
# 10 ms).
# COMMAND -: no connection, no motion (MOTION_STORES 0): only the signal.
# usage: hold.pl COMMAND MOTION_STORES HALT_STORES SIGNAL PID
use strict;
use warnings;
use IO::Socket::UNIX;
use Socket;

my ($command, $motion, $halt, $signal, $pid) = @ARGV;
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

# Until the log holds $want stores more than at the start, or $seconds pass.
sub until_stores {
	my ($want, $seconds) = @_;
	my $end = now() + $seconds;
	while (stores() < $base + $want) {
		die "the driver never had $want stores\n" if now() > $end;
		if ($c && now() >= $alive) {
			print $c "alive\n";
			$alive += 0.1;
		}
		select(undef, undef, undef, 0.005);
	}
}

until_stores($motion, 20);
my $sent = now();
if ($signal eq 'none') {
	close($c) if $c;
	undef $c;
} else {
	kill($signal, $pid) or die "kill $signal $pid: $!\n";
}
until_stores($motion + $halt, 30);
printf "halted %d ms after %s at %s\n", (now() - $sent) * 1000 + 0.5, $signal, $sent;
